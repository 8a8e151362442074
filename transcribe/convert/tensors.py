"""The tensors a family expects in a checkpoint, checked against what the checkpoint holds."""
from dataclasses import dataclass
from typing import Callable

import numpy as np

from .checkpoint import Checkpoint
from .errors import ConvertError
from .gguf_out import Kind, Model


@dataclass
class Entry:
    source: str  # the checkpoint's name
    target: str  # the model file's name
    kind: Kind
    shape: tuple[int, ...]  # as stored in the checkpoint, which is also the model file's numpy order
    plus: tuple[str, ...] = ()  # further checkpoint tensors of the same shape, summed into this one


def check(ckpt: Checkpoint, entries: list[Entry], ignored: Callable[[str], bool] = lambda name: False,
          config_name: str = "config.json") -> None:
    """Every expected tensor present in its expected shape, and no tensor left unexplained."""
    have = ckpt.names()
    for source, shape in ((s, e.shape) for e in entries for s in (e.source, *e.plus)):
        if source not in have:
            raise ConvertError(f"the checkpoint lacks tensor \"{source}\"")
        if ckpt.shape(source) != shape:
            raise ConvertError(f"tensor \"{source}\" has shape {list(ckpt.shape(source))}; "
                               f"{config_name} makes it {list(shape)}")
    extra = sorted(n for n in have - {s for e in entries for s in (e.source, *e.plus)} if not ignored(n))
    if extra:
        more = f" (and {len(extra) - 1} more)" if len(extra) > 1 else ""
        raise ConvertError(f"the checkpoint has tensor \"{extra[0]}\"{more}, which this model does not have")


def add(model: Model, ckpt: Checkpoint, entries: list[Entry]) -> None:
    def load(e: Entry) -> np.ndarray:
        return sum((ckpt.array(name) for name in e.plus), ckpt.array(e.source))

    for e in entries:
        model.tensor(e.target, e.kind, e.shape, lambda e=e: load(e))
