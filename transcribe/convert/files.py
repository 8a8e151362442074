"""Reading the small files of a checkpoint folder."""
import json
from pathlib import Path

from .errors import ConvertError

# What a clone without Git LFS leaves in place of each large file.
_LFS_POINTER = b"version https://git-lfs.github.com/spec/"


def check_not_lfs_pointer(path: Path) -> None:
    with open(path, "rb") as f:
        head = f.read(len(_LFS_POINTER))
    if head == _LFS_POINTER:
        raise ConvertError(f"{path} is a Git LFS pointer, not the file itself (run 'git lfs pull' in its folder)")


def read_json(path: Path) -> dict:
    check_not_lfs_pointer(path)
    try:
        with open(path, encoding="utf-8") as f:
            value = json.load(f)
    except (json.JSONDecodeError, UnicodeDecodeError) as e:
        raise ConvertError(f"{path} is not valid JSON: {e}") from None
    if not isinstance(value, dict):
        raise ConvertError(f"{path} does not hold a JSON object")
    return value


def read_optional_json(path: Path) -> dict:
    return read_json(path) if path.is_file() else {}


_REQUIRED = object()


class Config:
    """A JSON object whose missing or mistyped entries are named in the error."""

    def __init__(self, values: dict, where: str):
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
            value, ok = float(value), True
        if not ok:
            raise ConvertError(f"{self.where}: \"{key}\" is {value!r}, not a {kind.__name__}")
        return value

    def positive(self, key: str, default=_REQUIRED) -> int:
        value = self.get(key, int, default)
        if value <= 0:
            raise ConvertError(f"{self.where}: \"{key}\" must be positive, not {value}")
        return value

    def section(self, key: str) -> "Config":
        return Config(self.get(key, dict), f"{self.where} \"{key}\"")
