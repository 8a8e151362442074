"""The records of a torch.save file, a zip holding <prefix>/data.pkl and the raw storages
<prefix>/data/<key>: names checked, stored uncompressed as torch writes them, and read in place
(from a span of a larger file too, such as a member of a tar), never extracted."""
import struct
import zipfile
from pathlib import Path

import numpy as np

from .errors import ConvertError
from .files import brief

# data.pkl describes the tensors, not their values: about 200 bytes a tensor, so well under 1 MB for
# the largest models; the bound keeps a hostile one's opcode scan to seconds.
MAX_PICKLE_BYTES = 16 << 20
MAX_RECORDS = 1 << 20
_LOCAL_HEADER = struct.Struct("<4s22xHH")


class _Span:
    """Bytes [start, start + size) of an open file, as a file of their own (for zipfile)."""

    def __init__(self, f, start: int, size: int):
        self._f, self._start, self._size, self._pos = f, start, size, 0

    def seekable(self) -> bool:
        return True

    def tell(self) -> int:
        return self._pos

    def seek(self, pos: int, whence: int = 0) -> int:
        base = (0, self._pos, self._size)[whence]
        self._pos = min(max(base + pos, 0), self._size)
        return self._pos

    def read(self, n: int = -1) -> bytes:
        left = self._size - self._pos
        n = left if n is None or n < 0 else min(n, left)
        self._f.seek(self._start + self._pos)
        data = self._f.read(n)
        self._pos += len(data)
        return data


def _safe_name(name: str) -> bool:
    parts = name.split("/")
    return not (name.startswith("/") or "\\" in name or "\0" in name or any(p in ("", ".", "..") for p in parts))


class Records:
    """The zip's records by name below its one top folder, each a (place in the file, size)."""

    def __init__(self, path: Path, where: str, start: int = 0, size: int | None = None):
        self.where = where
        self._file = open(path, "rb")
        try:
            self._start = start
            self._size = self._file.seek(0, 2) - start if size is None else size
            self._records = self._read_directory()
            if "data.pkl" not in self._records:
                raise ConvertError(f"{where} has no data.pkl, so it is not a torch.save checkpoint")
            order = self._records.get("byteorder")
            if order is not None and self.read_bytes("byteorder", 16) != b"little":
                raise ConvertError(f"{where} was saved in {brief(self.read_bytes('byteorder', 16))} byte order; "
                                   "only little-endian checkpoints are read")
        except BaseException:
            self.close()
            raise

    def _read_directory(self) -> dict[str, tuple[int, int]]:
        try:
            with zipfile.ZipFile(_Span(self._file, self._start, self._size)) as z:
                infos = z.infolist()
        except (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, OSError, ValueError, EOFError,
                struct.error) as e:
            raise ConvertError(f"{self.where} is not a torch.save checkpoint (a zip): {e}") from None
        if len(infos) > MAX_RECORDS:
            raise ConvertError(f"{self.where} holds {len(infos)} records, more than the {MAX_RECORDS} read")
        records: dict[str, tuple[int, int]] = {}
        prefix = None
        for info in infos:
            name = info.filename
            if not _safe_name(name) or "/" not in name:
                raise ConvertError(f"{self.where} holds a record named {brief(name)}, a path out of its folder")
            top, rest = name.split("/", 1)
            prefix = top if prefix is None else prefix
            if top != prefix:
                raise ConvertError(f"{self.where} holds records in both {brief(prefix)} and {brief(top)}")
            if rest in records:
                raise ConvertError(f"{self.where} holds record {brief(name)} twice")
            if info.flag_bits & 1 or info.compress_type != zipfile.ZIP_STORED:
                raise ConvertError(f"{self.where}: record {brief(name)} is compressed or encrypted; torch.save "
                                   "stores its records as they are")
            records[rest] = (self._data_offset(info), info.file_size)
        return records

    def _data_offset(self, info: zipfile.ZipInfo) -> int:
        head = b""
        if 0 <= info.header_offset <= self._size - _LOCAL_HEADER.size:
            self._file.seek(self._start + info.header_offset)
            head = self._file.read(_LOCAL_HEADER.size)
        if len(head) < _LOCAL_HEADER.size or _LOCAL_HEADER.unpack(head)[0] != b"PK\x03\x04":
            raise ConvertError(f"{self.where}: record {brief(info.filename)} has no entry where the zip says")
        _, name_len, extra_len = _LOCAL_HEADER.unpack(head)
        offset = info.header_offset + _LOCAL_HEADER.size + name_len + extra_len
        if offset + info.file_size > self._size:
            raise ConvertError(f"{self.where}: record {brief(info.filename)} declares {info.file_size} bytes, "
                               f"past the end of the file ({self._size} bytes)")
        return offset

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        self._file.close()

    def size(self, name: str) -> int | None:
        """The record's size in bytes, or None when there is no such record."""
        record = self._records.get(name)
        return None if record is None else record[1]

    def read_bytes(self, name: str, limit: int) -> bytes:
        offset, size = self._records[name]
        if size > limit:
            raise ConvertError(f"{self.where}: record {brief(name)} holds {size} bytes, more than the {limit} read")
        self._file.seek(self._start + offset)
        return self._file.read(size)

    def read_array(self, name: str, dtype: np.dtype, first: int, count: int) -> np.ndarray:
        """`count` elements of `dtype` from element `first` of a record the caller has sized."""
        offset, _ = self._records[name]
        self._file.seek(self._start + offset + first * dtype.itemsize)
        data = np.fromfile(self._file, dtype=dtype, count=count)
        if data.size != count:
            raise ConvertError(f"{self.where}: record {brief(name)} ends early")
        return data
