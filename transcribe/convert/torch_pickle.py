"""A torch.save checkpoint read as data, never run: its pickle is first read opcode by opcode and
refused when it names anything beyond what a checkpoint of weights needs, or uses an opcode torch does
not write; only then does the unpickler build it, from an allow-list of our own stand-ins: tensors
(lazy views of the file's records), their storages, and plain containers."""
import io
import pickle
import pickletools
from collections import OrderedDict
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from . import pickled_config
from .errors import ConvertError
from .files import brief
from .torch_zip import MAX_PICKLE_BYTES, Records

# torch's storage classes: the dtype's name and how its elements lie in the record.
_STORAGES = {
    "FloatStorage": ("F32", "<f4"), "HalfStorage": ("F16", "<f2"), "BFloat16Storage": ("BF16", "<u2"),
    "DoubleStorage": ("F64", "<f8"), "LongStorage": ("I64", "<i8"), "IntStorage": ("I32", "<i4"),
    "CharStorage": ("I8", "i1"), "ByteStorage": ("U8", "u1"), "BoolStorage": ("BOOL", "?"),
    "UntypedStorage": ("U8", "u1"),
}
# The opcodes Python's pickler writes for tensors, storages and plain containers (torch.save's
# protocol 2, and the framing and short forms of 4 and 5).
_OPCODES = frozenset({
    "PROTO", "FRAME", "STOP", "MARK", "POP", "EMPTY_DICT", "EMPTY_LIST", "EMPTY_TUPLE", "TUPLE", "TUPLE1", "TUPLE2",
    "TUPLE3", "APPEND", "APPENDS", "SETITEM", "SETITEMS", "NONE", "NEWTRUE", "NEWFALSE", "BININT", "BININT1",
    "BININT2", "LONG1", "BINFLOAT", "BINUNICODE", "SHORT_BINUNICODE", "BINUNICODE8", "BINBYTES", "SHORT_BINBYTES",
    "BINPUT", "LONG_BINPUT", "MEMOIZE", "BINGET", "LONG_BINGET", "GLOBAL", "STACK_GLOBAL", "REDUCE", "BUILD",
    "NEWOBJ", "BINPERSID",
})
_PUTS = ("BINPUT", "LONG_BINPUT", "MEMOIZE")
MAX_DIMS = 32


class _Refused(Exception):
    """Raised from inside the unpickler: the line to tell (after the file's name), which no other error
    may replace."""


def _refused_name(module: str, name: str) -> str:
    return (f"the pickle names {brief(f'{module}.{name}')}, which a checkpoint of weights does not need; "
            "nothing of it was run")


@dataclass(frozen=True)
class Storage:
    key: str
    dtype: str  # F32, F16, BF16, F64, I64, I32, I8, U8, BOOL
    element: np.dtype
    numel: int

    def __setstate__(self, state):
        # BUILD would otherwise write into __dict__, past the checked size.
        raise _Refused(f"the pickle sets attributes on storage {brief(self.key)}, which torch.save does not")


class Tensor:
    """A tensor of the checkpoint: where its elements lie in a storage, read only when asked."""

    def __init__(self, records: Records, storage: Storage, offset: int, shape: tuple[int, ...],
                 stride: tuple[int, ...]):
        self._records, self.storage, self.offset, self.shape, self.stride = records, storage, offset, shape, stride

    @property
    def dtype(self) -> str:
        return self.storage.dtype

    def __setstate__(self, state):
        raise _Refused("the pickle sets attributes on a tensor, which torch.save does not")

    def numpy(self) -> np.ndarray:
        """The values in the stored dtype, row-major; bfloat16 widened to float32, which holds it exactly."""
        element = self.storage.element
        if 0 in self.shape:
            data = np.zeros(self.shape, dtype=element)
        else:
            extent = 1 + sum((n - 1) * s for n, s in zip(self.shape, self.stride))
            flat = self._records.read_array(f"data/{self.storage.key}", element, self.offset, extent)
            data = np.lib.stride_tricks.as_strided(flat, self.shape, tuple(s * element.itemsize for s in self.stride))
            data = np.array(data, order="C")  # a copy; ascontiguousarray would make a scalar 1-d
        if self.storage.dtype == "BF16":
            data = (data.astype(np.uint32) << 16).view(np.float32)
        return data


def _ints(value, what: str) -> tuple[int, ...]:
    if not isinstance(value, tuple) or len(value) > MAX_DIMS or not all(
            type(v) is int and v >= 0 for v in value):
        raise _Refused(f"a tensor's {what} is {brief(value)}, not up to {MAX_DIMS} whole numbers >= 0")
    return value


class _Call:
    """A function the pickle may call, and nothing more: BUILD cannot set its attributes."""
    __slots__ = ("_fn",)

    def __init__(self, fn):
        self._fn = fn

    def __call__(self, *args):
        return self._fn(*args)

    def __setstate__(self, state):
        raise _Refused("the pickle sets attributes on a function it calls, which torch.save does not")


class _Unpickler(pickle.Unpickler):
    def __init__(self, data: bytes, records: Records, allowed: dict):
        super().__init__(io.BytesIO(data))
        self._records, self._storages = records, {}
        builders = (self.rebuild_tensor, self.rebuild_tensor, _rebuild_parameter)
        self._allowed = {**allowed, **{name: _Call(fn) for name, fn in zip(_BUILDERS, builders)}}

    def find_class(self, module: str, name: str):
        found = self._allowed.get((module, name))
        if found is None:
            raise _Refused(_refused_name(module, name))
        return found

    def persistent_load(self, pid):
        if not (isinstance(pid, tuple) and len(pid) == 5 and pid[0] == "storage" and isinstance(pid[1], _StorageType)
                and isinstance(pid[2], str) and isinstance(pid[3], str) and type(pid[4]) is int and pid[4] >= 0):
            raise _Refused(f"the pickle refers to {brief(pid)}, not to a storage of the checkpoint")
        _, kind, key, _, numel = pid
        record = f"data/{key}"
        size = self._records.size(record)
        if size is None:
            raise _Refused(f"the pickle refers to storage {brief(key)}, which has no record {brief(record)}")
        element = np.dtype(kind.element)
        if size != numel * element.itemsize:
            raise _Refused(f"storage {brief(key)} holds {size} bytes, not the {numel} x "
                           f"{element.itemsize} its {kind.name} needs")
        storage = Storage(key, kind.dtype, element, numel)
        seen = self._storages.setdefault(key, storage)
        if seen != storage:
            raise _Refused(f"storage {brief(key)} is named as both {seen.dtype} and {storage.dtype}")
        return seen

    def rebuild_tensor(self, storage, offset, shape, stride, requires_grad=False, hooks=None, metadata=None):
        if not isinstance(storage, Storage):
            raise _Refused(f"a tensor is built over {brief(storage)}, not over a storage")
        if type(offset) is not int or offset < 0:
            raise _Refused(f"a tensor's storage offset is {brief(offset)}")
        shape, stride = _ints(shape, "shape"), _ints(stride, "stride")
        if len(shape) != len(stride):
            raise _Refused(f"a tensor's shape {list(shape)} and strides {list(stride)} differ in length")
        if hooks or metadata:
            raise _Refused(f"a tensor carries hooks or metadata ({brief(hooks or metadata)}), "
                           "which plain weights do not")
        count = 1
        for n in shape:
            count *= n
        last = offset + sum((n - 1) * s for n, s in zip(shape, stride)) if count else offset - 1
        if last >= storage.numel:
            raise _Refused(f"a tensor of shape {list(shape)}, strides {list(stride)} at offset "
                           f"{offset} reaches past the end of storage {brief(storage.key)} "
                           f"({storage.numel} elements)")
        if count > storage.numel:
            raise _Refused(f"a tensor of shape {list(shape)} repeats the elements of storage "
                           f"{brief(storage.key)} (strides {list(stride)}); only plain layouts are read")
        return Tensor(self._records, storage, offset, shape, stride)


@dataclass(frozen=True)
class _StorageType:
    name: str
    dtype: str
    element: str

    def __setstate__(self, state):
        raise _Refused("a storage type's attributes are set, which torch.save does not")


class _StateDict(OrderedDict):
    """A module's state_dict: the _metadata attribute that torch saves with it is not needed."""

    def __setstate__(self, state):
        pass


def _defaultdict(factory=None):
    # omegaconf's resolver cache: kept empty, its factory never called.
    return {}


def _refuse_scan(where: str, why: str) -> ConvertError:
    return ConvertError(f"{where}: {why}; nothing of it was run")


def _scan(data: bytes, where: str, allowed: dict) -> None:
    """Reads the pickle opcode by opcode without building anything: every opcode one torch writes,
    every name it gives on the allow-list, the memo filled in order (no hostile index that would
    make the unpickler reserve memory for it)."""
    puts = 0
    try:
        for op, arg, pos in pickletools.genops(data):
            if op.name not in _OPCODES:
                raise _refuse_scan(where, f"the pickle uses opcode {op.name} at byte {pos}, which torch.save "
                                          "does not write")
            if op.name == "PROTO" and arg > 5:
                raise _refuse_scan(where, f"the pickle is of protocol {arg}")
            if op.name == "GLOBAL":
                module, _, name = arg.partition(" ")
                if (module, name) not in allowed:
                    raise ConvertError(f"{where}: {_refused_name(module, name)}")
            if op.name in _PUTS:
                if arg is not None and arg != puts:  # MEMOIZE takes the next entry itself
                    raise _refuse_scan(where, f"the pickle's memo entry {arg} at byte {pos} is out of order")
                puts += 1
    except ValueError as e:  # truncated, an unknown opcode
        raise ConvertError(f"{where}: the pickle cannot be read: {e}") from None


_BUILDERS = (("torch._utils", "_rebuild_tensor_v2"), ("torch._utils", "_rebuild_tensor"),
             ("torch._utils", "_rebuild_parameter"))


def _allow_list(with_config: bool) -> dict:
    """The names a pickle may give, and what each stands for (None: the unpickler's tensor builders)."""
    allowed = dict.fromkeys(_BUILDERS)
    allowed[("collections", "OrderedDict")] = _StateDict
    for module in ("torch", "torch.storage"):
        for name, (dtype, element) in _STORAGES.items():
            allowed[(module, name)] = _StorageType(name, dtype, element)
    if with_config:
        allowed.update(pickled_config.STAND_INS)
        allowed[("collections", "defaultdict")] = _Call(_defaultdict)
    return allowed


def load(records: Records, with_config: bool = False):
    """The object that was saved, with Tensor in place of each tensor. `with_config` also reads a
    pickled omegaconf configuration (as plain data, through stand-ins)."""
    where = records.where
    data = records.read_bytes("data.pkl", MAX_PICKLE_BYTES)
    allowed = _allow_list(with_config)
    _scan(data, where, allowed)
    unpickler = _Unpickler(data, records, allowed)
    try:
        return unpickler.load()
    except _Refused as e:
        raise ConvertError(f"{where}: {e}") from None
    except ConvertError:
        raise
    except (pickle.UnpicklingError, TypeError, ValueError, AttributeError, KeyError, IndexError, EOFError,
            OverflowError, RecursionError, MemoryError) as e:
        raise ConvertError(f"{where}: the pickle does not build a checkpoint of weights: "
                           f"{type(e).__name__}: {brief(str(e))}") from None


def _rebuild_parameter(data, requires_grad=False, hooks=None):
    if not isinstance(data, Tensor) or hooks:
        raise _Refused(f"a parameter is built from {brief(data)}, not from a plain tensor")
    return data


def open_file(path: Path, where: str, start: int = 0, size: int | None = None, with_config: bool = False):
    """(the saved object, its Records) for the torch.save file at `path` (or its span [start, start + size))."""
    records = Records(path, where, start, size)
    try:
        return load(records, with_config), records
    except BaseException:
        records.close()
        raise
