"""The weights of a checkpoint folder: every tensor of its safetensors files, read one at a time."""
import json
import struct
from contextlib import ExitStack
from pathlib import Path

import numpy as np
from safetensors import SafetensorError, safe_open

from .errors import ConvertError
from .files import check_not_lfs_pointer, read_json


def shard_names(index: Path) -> list[str]:
    weight_map = read_json(index).get("weight_map")
    if not isinstance(weight_map, dict) or not weight_map:
        raise ConvertError(f"{index} has no \"weight_map\"")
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
        if not f.is_file():
            raise ConvertError(f"{index} names {f.name}, which is not in the folder")
    return files


def _bf16_payload(path: Path, name: str, count: int) -> np.ndarray:
    # numpy has no bfloat16: read the raw halves and widen them to float32.
    with open(path, "rb") as f:
        (n,) = struct.unpack("<Q", f.read(8))
        begin, _ = json.loads(f.read(n))[name]["data_offsets"]
        halves = np.fromfile(f, dtype="<u2", count=count, offset=begin)
    return (halves.astype(np.uint32) << 16).view(np.float32)


class Checkpoint:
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

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self) -> None:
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
