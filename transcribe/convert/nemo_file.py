"""A NeMo .nemo file: an uncompressed tar of model_config.yaml, model_weights.ckpt (a torch.save
state_dict) and the files the configuration names, such as tokenizers. Its members are read where
they lie in the tar, never extracted: only regular files, no links, no names leading out of it, and
every size within the file."""
import tarfile
from pathlib import Path

from .errors import ConvertError
from .files import brief
from .torch_checkpoint import TorchCheckpoint
from .torch_pickle import open_file
from .yaml_config import MAX_YAML_BYTES, parse_yaml

CONFIG = "model_config.yaml"
WEIGHTS = "model_weights.ckpt"
MAX_MEMBERS = 1 << 16


def _name(member: tarfile.TarInfo, where: str) -> str:
    name = member.name
    while name.startswith("./"):
        name = name[2:]
    parts = name.split("/")
    if member.name.startswith("/") or "\\" in name or "\0" in name or ".." in parts:
        raise ConvertError(f"{where} holds {brief(member.name)}, a path out of the archive")
    return "/".join(p for p in parts if p not in ("", "."))


class NemoFile:
    """The members of a .nemo by name ("./" dropped), each a (place in the file, size)."""

    def __init__(self, path: Path):
        self.path = path
        where = str(path)
        try:
            with open(path, "rb") as f:
                if f.read(2) == b"\x1f\x8b":
                    raise ConvertError(f"{where} is a gzip-compressed .nemo (NeMo before 1.7); unpack it with tar "
                                       "and pack it again without compression")
                size = f.seek(0, 2)
            self._members = self._read(path, where, size)
        except (tarfile.TarError, OSError, EOFError) as e:
            raise ConvertError(f"{where} is not a .nemo file (a tar): {e}") from None
        for needed in (CONFIG, WEIGHTS):
            if needed not in self._members:
                raise ConvertError(f"{where} has no {needed}")
        self.config = parse_yaml(self.read(CONFIG, MAX_YAML_BYTES), f"{where}: {CONFIG}")

    @staticmethod
    def _read(path: Path, where: str, size: int) -> dict[str, tuple[int, int]]:
        members: dict[str, tuple[int, int]] = {}
        with tarfile.open(path, "r:") as tar:
            for count, m in enumerate(tar, 1):
                if count > MAX_MEMBERS:
                    raise ConvertError(f"{where} holds more than {MAX_MEMBERS} members")
                name = _name(m, where)
                if m.isdir():
                    continue
                if not m.isfile() or m.issparse():
                    kind = ("a symbolic link" if m.issym() else "a hard link" if m.islnk() else
                            "a sparse file" if m.issparse() else "not a regular file")
                    raise ConvertError(f"{where}: member {brief(m.name)} is {kind}; a .nemo holds only files")
                if name in members:
                    raise ConvertError(f"{where} holds {brief(name)} twice")
                if m.offset_data + m.size > size:
                    raise ConvertError(f"{where}: member {brief(m.name)} declares {m.size} bytes, past the end of "
                                       f"the file ({size} bytes)")
                members[name] = (m.offset_data, m.size)
        return members

    def names(self) -> list[str]:
        return sorted(self._members)

    def read(self, name: str, limit: int) -> bytes:
        """A small member's bytes (a configuration, a tokenizer)."""
        offset, size = self._members[name]
        if size > limit:
            raise ConvertError(f"{self.path}: {brief(name)} holds {size} bytes, more than the {limit} read")
        with open(self.path, "rb") as f:
            f.seek(offset)
            return f.read(size)

    def checkpoint(self) -> TorchCheckpoint:
        offset, size = self._members[WEIGHTS]
        tensors, records = open_file(self.path, f"{self.path}: {WEIGHTS}", offset, size)
        return TorchCheckpoint(tensors, records)

