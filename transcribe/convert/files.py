"""Reading the small files of a checkpoint folder: only files inside the folder, JSON of a sane size
and depth, and entries checked for their type and size before anything is made from them."""
import json
import math
import os
import reprlib
from pathlib import Path

from .errors import ConvertError

# What a clone without Git LFS leaves in place of each large file.
_LFS_POINTER = b"version https://git-lfs.github.com/spec/"

# The largest JSON file read: tokenizer.json and tekken.json of the largest vocabularies are tens of MB.
MAX_JSON_BYTES = 128 << 20
# Integers of a configuration become 32-bit metadata of the model file.
MAX_INT = (1 << 31) - 1
# Layer counts: more than any published model has, and never more than the checkpoint has tensors.
MAX_LAYERS = 1024

_brief = reprlib.Repr()
_brief.maxstring = _brief.maxother = 60
_brief.maxlist = _brief.maxtuple = _brief.maxdict = _brief.maxset = 6
_brief.maxlevel = 3


# The most values a table that the converter computes itself (a filter bank, a window, a position
# table) may hold: 16 M, 64 MiB of float32, far more than any front end or position table has.
MAX_TABLE = 1 << 24


def check_table(what: str, *dims: int) -> None:
    """Refuses a computed table of `dims` (from the checkpoint's configuration) past MAX_TABLE values."""
    size = 1
    for d in dims:
        size *= max(int(d), 0)
    if size > MAX_TABLE:
        raise ConvertError(f"the {what} would hold {size} values ({' x '.join(str(d) for d in dims)}), more than the "
                           f"{MAX_TABLE} a front end or position table may")


def brief(value) -> str:
    """A value for an error line: its repr, shortened."""
    return _brief.repr(value)


def _hub_blob(folder: Path, target: Path) -> bool:
    # huggingface_hub's cache: models--ORG--NAME/snapshots/REV/file -> ../../blobs/HASH.
    return folder.parent.name == "snapshots" and target.parent == folder.parent.parent / "blobs"


def inside(path: Path, folder: Path | None = None) -> Path:
    """`path`, a file of the checkpoint `folder` (by default its parent folder), refused when it or a
    link on the way leads out of the folder. A hub snapshot's links into the hub's own blob store
    are the folder's files."""
    folder = Path(folder if folder is not None else path.parent)
    try:
        os.fsencode(path)
    except UnicodeError:  # a lone surrogate, which JSON can spell
        shown = path.relative_to(folder) if path.is_relative_to(folder) else path
        raise ConvertError(f"{folder}: {brief(str(shown))} is no name a file system can hold") from None
    real_folder = Path(os.path.realpath(folder))
    real = Path(os.path.realpath(path))
    if real == real_folder or real_folder in real.parents or _hub_blob(real_folder, real):
        return path
    try:
        shown = path.relative_to(folder)
    except ValueError:
        shown = path
    raise ConvertError(f"{folder}: {shown} leads to {real}, outside the folder; only the folder's own files "
                       "are converted")


def check_not_lfs_pointer(path: Path) -> None:
    with open(path, "rb") as f:
        head = f.read(len(_LFS_POINTER))
    if head == _LFS_POINTER:
        raise ConvertError(f"{path} is a Git LFS pointer, not the file itself (run 'git lfs pull' in its folder)")


def read_json(path: Path, folder: Path | None = None) -> dict:
    inside(path, folder)
    try:
        check_not_lfs_pointer(path)
        size = path.stat().st_size
        if size > MAX_JSON_BYTES:
            raise ConvertError(f"{path} holds {size} bytes, more than the {MAX_JSON_BYTES} a checkpoint's JSON file "
                               "may")
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except OSError as e:
        raise ConvertError(f"{path}: {e.strerror or e}") from None
    except RecursionError:
        raise ConvertError(f"{path} nests its JSON deeper than Python reads") from None
    except (ValueError, UnicodeDecodeError) as e:  # JSONDecodeError, and integers of too many digits
        raise ConvertError(f"{path} is not valid JSON: {e}") from None
    if not isinstance(value, dict):
        raise ConvertError(f"{path} does not hold a JSON object")
    return value


def added_tokens(doc: dict, path: Path) -> list[dict]:
    """tokenizer.json's "added_tokens": a list of objects, or none."""
    added = doc.get("added_tokens") or []
    if not isinstance(added, list) or not all(isinstance(a, dict) for a in added):
        raise ConvertError(f"{path}: \"added_tokens\" is not a list of objects")
    return added


def read_optional_json(path: Path) -> dict:
    return read_json(path) if path.is_file() else {}


# The number of tensors of the checkpoint being converted, which bounds its layer counts (Checkpoint sets it).
_tensors_present: int | None = None


def set_tensors_present(count: int | None) -> None:
    global _tensors_present
    _tensors_present = count


def _layer_limit() -> int:
    return MAX_LAYERS if _tensors_present is None else min(MAX_LAYERS, _tensors_present)


_REQUIRED = object()
_KINDS = {int: "a whole number", float: "a number", str: "a string", bool: "true or false", list: "a list",
          dict: "an object"}


class Config:
    """A JSON object whose missing or mistyped entries are named in the error."""

    def __init__(self, values: dict, where: str):
        if not isinstance(values, dict):
            raise ConvertError(f"{where} is {brief(values)}, not a JSON object")
        self.values = values
        self.where = where

    def get(self, key: str, kind: type, default=_REQUIRED):
        if key not in self.values or self.values[key] is None:
            if default is _REQUIRED:
                raise ConvertError(f"{self.where} lacks \"{key}\"")
            return default
        value = self.values[key]
        ok = isinstance(value, kind) and not (kind is int and isinstance(value, bool))
        if kind is float and isinstance(value, int) and not isinstance(value, bool):
            if abs(value) > 1e300:
                raise ConvertError(f"{self.where}: \"{key}\" is {brief(value)}, too large a number")
            value, ok = float(value), True
        if not ok:
            wanted = _KINDS.get(kind, f"a {kind.__name__}")
            raise ConvertError(f"{self.where}: \"{key}\" is {brief(value)}, not {wanted}")
        if kind is float and not math.isfinite(value):
            raise ConvertError(f"{self.where}: \"{key}\" is {value}, not a finite number")
        if kind is int:
            if abs(value) > MAX_INT:
                raise ConvertError(f"{self.where}: \"{key}\" is {brief(value)}, larger than {MAX_INT}")
            if "layers" in key and value > _layer_limit():
                held = "" if _tensors_present is None else f" and the checkpoint's {_tensors_present} tensors"
                raise ConvertError(f"{self.where}: \"{key}\" is {value}, more layers than {MAX_LAYERS}{held} allow")
        return value

    def positive(self, key: str, default=_REQUIRED) -> int:
        value = self.get(key, int, default)
        if value <= 0:
            raise ConvertError(f"{self.where}: \"{key}\" must be positive, not {value}")
        return value

    def section(self, key: str) -> "Config":
        return Config(self.get(key, dict), f"{self.where} \"{key}\"")
