"""Writing a model file: metadata and tensors through gguf's writer, each tensor in the type
its role allows, into a file beside the target that is renamed over it only when complete."""
import enum
import errno
import fcntl
import os
import re
import stat
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

import numpy as np
from gguf import GGML_QUANT_SIZES, GGMLQuantizationType as T, GGUFValueType as V, GGUFWriter, quants
from tqdm import tqdm

from . import stops
from .errors import ConvertError

TYPES = {"f32": T.F32, "f16": T.F16, "bf16": T.BF16, "q8_0": T.Q8_0, "q5_0": T.Q5_0, "q4_0": T.Q4_0}


class Kind(enum.Enum):
    """What a tensor is, which decides the types its loader accepts."""

    F32 = "f32"  # norms, biases, position tables, front-end tables: always F32
    CONV = "conv"  # convolution kernels: F32 or F16, never quantised
    MATRIX = "matrix"  # weights of matrix products: any of the types


def tensor_type(kind: Kind, shape: tuple[int, ...], target: T) -> T:
    if kind is Kind.F32 or target is T.F32:
        return T.F32
    if kind is Kind.CONV:
        return T.F16
    block, _ = GGML_QUANT_SIZES[target]
    # Blocks run along the rows (the last numpy axis); rows that do not fill whole blocks stay F16.
    if shape[-1] % block != 0:
        return T.F16
    return target


@dataclass
class Tensor:
    name: str
    kind: Kind
    shape: tuple[int, ...]  # numpy order: the reverse of ggml's ne
    load: Callable[[], np.ndarray]


@dataclass
class Model:
    arch: str
    metadata: list[tuple[str, object, V, V | None]] = field(default_factory=list)
    tensors: list[Tensor] = field(default_factory=list)
    # Weights of the engine's own products (a decoder step's, an encoder block's): at Q8_0 they are
    # stored in groups of eight rows (GROUPED_KEY lists those that are), the layout those products
    # read, so that a load maps them as they are and no product lays them out anew.
    grouped: set[str] = field(default_factory=set)

    def u32(self, key: str, value: int) -> None:
        self.metadata.append((key, _fits(key, value, 0, (1 << 32) - 1), V.UINT32, None))

    def i32(self, key: str, value: int) -> None:
        self.metadata.append((key, _fits(key, value, -(1 << 31), (1 << 31) - 1), V.INT32, None))

    def f32(self, key: str, value: float) -> None:
        if not abs(value) <= float(np.finfo(np.float32).max):  # NaN fails too, and 10^400 before float() fails
            raise ConvertError(f"{key} would be {repr(value)[:40]}, which is not a 32-bit floating-point number")
        value = float(value)
        self.metadata.append((key, value, V.FLOAT32, None))

    def bool(self, key: str, value: bool) -> None:
        self.metadata.append((key, bool(value), V.BOOL, None))

    def str(self, key: str, value: str) -> None:
        self.metadata.append((key, _text(key, value), V.STRING, None))

    def strs(self, key: str, values: list[str]) -> None:
        if values:  # GGUF has no empty arrays; an absent key reads as empty
            self.metadata.append((key, [_text(key, v) for v in values], V.ARRAY, V.STRING))

    def f32s(self, key: str, values: list[float]) -> None:
        if values:
            self.metadata.append((key, [float(v) for v in values], V.ARRAY, V.FLOAT32))

    def i32s(self, key: str, values: list[int]) -> None:
        if values:
            self.metadata.append((key, [_fits(key, v, -(1 << 31), (1 << 31) - 1) for v in values], V.ARRAY, V.INT32))

    def tensor(self, name: str, kind: Kind, shape: tuple[int, ...], load: Callable[[], np.ndarray]) -> None:
        self.tensors.append(Tensor(name, kind, tuple(shape), load))


def _fits(key: str, value, low: int, high: int) -> int:
    """A whole number for a 32-bit key of the model file, which the checkpoint's files gave."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not low <= value <= high:
        shown = repr(value) if len(repr(value)) <= 40 else repr(value)[:40] + "..."
        raise ConvertError(f"{key} would be {shown}, which is not a whole number from {low} to {high}")
    return int(value)


def _text(key: str, value) -> str:
    """Text for a string key of the model file, which is UTF-8: JSON can spell a lone surrogate, UTF-8 cannot."""
    if not isinstance(value, str):
        raise ConvertError(f"{key} would be {repr(value)[:40]}, not text")
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        raise ConvertError(f"{key} would hold {repr(value)[:40]}, which is not Unicode text "
                           "(a lone surrogate)") from None
    return value


GROUPED_KEY = "stt.q8_grouped_rows"
GROUP_ROWS = 8
_Q8_BLOCK, _Q8_BYTES = GGML_QUANT_SIZES[T.Q8_0]


def _groupable(model: Model, t: Tensor, ggml_type: T) -> bool:
    return t.name in model.grouped and ggml_type is T.Q8_0 and len(t.shape) == 2 and t.shape[0] >= GROUP_ROWS


def group_q8_rows(q: np.ndarray, rows: int) -> np.ndarray:
    """Q8_0 bytes of `rows` rows in groups of eight: per block of a group, the eight rows' scales,
    then their bytes four at a time (row 0's first four, row 1's first four, ...). Rows past the
    last whole group stay as they were."""
    flat = q.reshape(rows, -1)
    nb = flat.shape[1] // _Q8_BYTES
    whole = rows // GROUP_ROWS * GROUP_ROWS
    blocks = flat[:whole].reshape(-1, GROUP_ROWS, nb, _Q8_BYTES).transpose(0, 2, 1, 3)
    scales = blocks[..., :2].reshape(-1, nb, GROUP_ROWS * 2)
    chunks = blocks[..., 2:].reshape(-1, nb, GROUP_ROWS, _Q8_BLOCK // 4, 4).transpose(0, 1, 3, 2, 4)
    grouped = np.concatenate([scales, chunks.reshape(-1, nb, GROUP_ROWS * _Q8_BLOCK)], axis=2)
    return np.concatenate([grouped.reshape(-1), flat[whole:].reshape(-1)])


def _encode(t: Tensor, ggml_type: T, grouped: bool) -> np.ndarray:
    data = np.ascontiguousarray(t.load(), dtype=np.float32)
    if data.shape != t.shape:
        raise ConvertError(f"tensor \"{t.name}\" came out as {list(data.shape)}, expected {list(t.shape)}")
    q = quants.quantize(data, ggml_type)
    return group_q8_rows(q, t.shape[0]) if grouped else q


def _nbytes(shape: tuple[int, ...], ggml_type: T) -> int:
    block, size = GGML_QUANT_SIZES[ggml_type]
    return int(np.prod(shape)) // block * size


def _write_error(e: OSError, out: Path) -> ConvertError:
    if e.errno == errno.ENOSPC:
        return ConvertError(f"no space left on the disk while writing {out}")
    if e.errno == errno.EFBIG:
        return ConvertError(f"{out} would exceed the file size limit")
    return ConvertError(f"cannot write {out}: {e.strerror or e}")


def part_of(out: Path, pid: int) -> Path:
    """The file that a converter of process `pid` writes beside `out` before it renames it over `out`."""
    return out.with_name(f".{out.name}.{pid}.part")


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True  # another user's process
    return True


def sweep_parts(out: Path) -> None:
    """Removes what a converter killed outright (SIGKILL, a power cut) left beside `out`: parts of
    `out` whose process is gone and which no process holds locked. Nothing else is touched."""
    pattern = re.compile(re.escape(f".{out.name}.") + r"([0-9]+)\.part")
    try:
        names = os.listdir(out.parent)
    except OSError:
        return
    for name in names:
        match = pattern.fullmatch(name)
        pid = int(match.group(1)) if match is not None and len(match.group(1)) <= 10 else 0
        if not 0 < pid < 1 << 31 or pid == os.getpid() or _alive(pid):
            continue  # not a process id, ours, or a converter still writing
        path = out.parent / name
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        except OSError:
            continue  # gone already, a link, or not ours to open
        try:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                continue
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # a writer holds it while it writes
            os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(fd)


def write(model: Model, out: Path, target: T) -> None:
    """Writes the whole model beside `out` and renames it over `out` at the end; a stop before the
    rename removes what was written."""
    types = [tensor_type(t.kind, t.shape, target) for t in model.tensors]
    tmp = part_of(out, os.getpid())
    writer = GGUFWriter(path=None, arch=model.arch)
    with stops.removing(tmp):
        _write(writer, model, types, tmp, out)


def _write(writer: GGUFWriter, model: Model, types: list[T], tmp: Path, out: Path) -> None:
    grouped = [_groupable(model, t, ggml_type) for t, ggml_type in zip(model.tensors, types)]
    try:
        for key, value, vtype, sub in model.metadata:
            writer.add_key_value(key, value, vtype, sub)
        names = [t.name for t, g in zip(model.tensors, grouped) if g]
        if names:
            writer.add_key_value(GROUPED_KEY, names, V.ARRAY, V.STRING)
        for t, ggml_type in zip(model.tensors, types):
            writer.add_tensor_info(t.name, t.shape, np.dtype(np.float32), _nbytes(t.shape, ggml_type), raw_dtype=ggml_type)
        writer.write_header_to_file(path=tmp)
        fcntl.flock(writer.fout[0].fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)  # for sweep_parts of other runs
        writer.write_kv_data_to_file()
        writer.write_ti_data_to_file()
        # One tensor in memory at a time; the bar shows on a terminal only.
        bar = tqdm(total=len(model.tensors), desc="converting", unit="tensor", disable=None, file=sys.stderr)
        fout = writer.fout[0]
        for t, ggml_type, g in zip(model.tensors, types, grouped):
            data = _encode(t, ggml_type, g)
            assert data.nbytes == _nbytes(t.shape, ggml_type), t.name
            # Through the file object, not numpy's tofile: a full disk then fails with its errno.
            writer.write_padding(fout, fout.tell())
            fout.write(data.tobytes())
            writer.write_padding(fout, data.nbytes)
            bar.update(1)
        bar.close()
        writer.flush()
        os.fsync(writer.fout[0].fileno())
        writer.close()
        stops.made()
        os.replace(tmp, out)
        _sync_folder(out.parent)
    except OSError as e:
        raise _write_error(e, out) from None
    finally:
        try:
            writer.close()
        except OSError:
            pass  # a full disk fails the close too; the partial file goes either way
        if tmp.exists():
            tmp.unlink()


def _sync_folder(folder: Path) -> None:
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)
