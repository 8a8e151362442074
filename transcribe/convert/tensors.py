"""The tensors a family expects in a checkpoint, checked against what the checkpoint holds."""
from dataclasses import dataclass
from typing import Callable

from .checkpoint import Checkpoint
from .errors import ConvertError
from .gguf_out import Kind, Model


@dataclass
class Entry:
    source: str  # the checkpoint's name
    target: str  # the model file's name
    kind: Kind
    shape: tuple[int, ...]  # as stored in the checkpoint, which is also the model file's numpy order


def check(ckpt: Checkpoint, entries: list[Entry], ignored: Callable[[str], bool] = lambda name: False) -> None:
    """Every expected tensor present in its expected shape, and no tensor left unexplained."""
    have = ckpt.names()
    for e in entries:
        if e.source not in have:
            raise ConvertError(f"the checkpoint lacks tensor \"{e.source}\"")
        shape = ckpt.shape(e.source)
        if shape != e.shape:
            raise ConvertError(f"tensor \"{e.source}\" has shape {list(shape)}; config.json makes it {list(e.shape)}")
    extra = sorted(n for n in have - {e.source for e in entries} if not ignored(n))
    if extra:
        more = f" (and {len(extra) - 1} more)" if len(extra) > 1 else ""
        raise ConvertError(f"the checkpoint has tensor \"{extra[0]}\"{more}, which this model does not have")


def add(model: Model, ckpt: Checkpoint, entries: list[Entry]) -> None:
    for e in entries:
        model.tensor(e.target, e.kind, e.shape, lambda name=e.source: ckpt.array(name))
