"""The weights of a checkpoint folder: every tensor of its safetensors files, read one at a time."""
import json
import struct
from contextlib import ExitStack
from pathlib import Path

import numpy as np
from safetensors import SafetensorError, safe_open

from .errors import ConvertError
from .files import brief, check_not_lfs_pointer, inside, read_json, set_tensors_present


def shard_names(index: Path) -> list[str]:
    """The weight files an index names: relative names of files in its own folder, never a path
    out of it (absolute, or through "..")."""
    weight_map = read_json(index).get("weight_map")
    if not isinstance(weight_map, dict) or not weight_map:
        raise ConvertError(f"{index} has no \"weight_map\"")
    for name in weight_map.values():
        if not isinstance(name, str) or not name.endswith(".safetensors"):
            raise ConvertError(f"{index} names {brief(name)} as a weight file, not a *.safetensors name")
        parts = name.split("/")
        if name.startswith("/") or "\\" in name or "\0" in name or any(p in ("", ".", "..") for p in parts):
            raise ConvertError(f"{index} names {brief(name)}, which is not a file of its own folder")
    return sorted(set(weight_map.values()))


def weight_names(names: list[str], shards_of_index) -> list[str]:
    """The weight files to read among a folder's (or repository's) file names. One whole copy:
    some repositories also keep the weights again in another precision beside it."""
    if "model.safetensors" in names:
        return ["model.safetensors"]
    if "model.safetensors.index.json" in names:
        return ["model.safetensors.index.json", *shards_of_index()]
    return sorted(n for n in names if n.endswith(".safetensors") and "/" not in n)


def _weight_files(folder: Path) -> list[Path]:
    index = folder / "model.safetensors.index.json"
    chosen = weight_names(sorted(p.name for p in folder.iterdir()), lambda: shard_names(index))
    files = [folder / n for n in chosen if n.endswith(".safetensors")]
    if not files:
        raise ConvertError(f"{folder} has no *.safetensors weights")
    for f in files:
        inside(f, folder)
        try:
            present = f.is_file()
        except OSError as e:  # a name too long, say
            raise ConvertError(f"{index} names {brief(str(f.relative_to(folder)))}: {e.strerror}") from None
        if not present:
            raise ConvertError(f"{index} names {f.relative_to(folder)}, which is not in the folder")
    return files


def _bf16_payload(path: Path, name: str, count: int) -> np.ndarray:
    # numpy has no bfloat16: read the raw halves and widen them to float32.
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        begin, _ = json.loads(f.read(n))[name]["data_offsets"]
        halves = np.fromfile(f, dtype="<u2", count=count, offset=begin)
    return (halves.astype(np.uint32) << 16).view(np.float32)


class Tensors:
    """What every checkpoint reader shares: used in a with block, its close releases the files it
    holds open (`_release`) and the count of tensors present that errors quote."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
        set_tensors_present(None)
        self._release()


class Checkpoint(Tensors):
    """Tensor names, shapes and data of a folder's safetensors files."""

    def __init__(self, folder: Path):
        self._stack = ExitStack()
        self._where: dict[str, tuple[Path, object]] = {}
        for path in _weight_files(folder):
            check_not_lfs_pointer(path)
            try:
                handle = self._stack.enter_context(safe_open(str(path), framework="numpy"))
            except (SafetensorError, OSError) as e:
                self.close()
                raise ConvertError(f"{path} is not a readable safetensors file: {e}") from None
            for name in handle.keys():
                if name in self._where:
                    self.close()
                    raise ConvertError(f"tensor \"{name}\" is in both {self._where[name][0].name} and {path.name}")
                self._where[name] = (path, handle)
        set_tensors_present(len(self._where))

    def _release(self) -> None:
        self._stack.close()

    def names(self) -> set[str]:
        return set(self._where)

    def shape(self, name: str) -> tuple[int, ...]:
        return tuple(self._where[name][1].get_slice(name).get_shape())

    def array(self, name: str) -> np.ndarray:
        """The tensor as float32, in its stored (row-major) layout."""
        path, handle = self._where[name]
        dtype = handle.get_slice(name).get_dtype()
        try:
            if dtype == "BF16":
                shape = self.shape(name)
                return _bf16_payload(path, name, int(np.prod(shape))).reshape(shape)
            data = handle.get_tensor(name)
        except (SafetensorError, OSError, ValueError) as e:
            raise ConvertError(f"{path}: tensor \"{name}\" cannot be read: {e}") from None
        if data.dtype.kind != "f":
            raise ConvertError(f"{path}: tensor \"{name}\" holds {dtype}, not floating-point values")
        return data.astype(np.float32, copy=False)
