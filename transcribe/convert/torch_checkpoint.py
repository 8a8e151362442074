"""The weights of a torch.save state_dict, as Checkpoint gives a folder's safetensors: names, shapes,
dtypes, and each tensor read from the file only when asked for."""
import numpy as np

from .checkpoint import Tensors
from .errors import ConvertError
from .files import brief, set_tensors_present
from .torch_pickle import Tensor
from .torch_zip import Records


def state_dict(value, where: str) -> dict[str, Tensor]:
    """`value`, checked to be a state_dict: tensors by name and nothing else."""
    if not isinstance(value, dict):
        raise ConvertError(f"{where} holds {brief(value)}, not a state_dict of tensors by name")
    for name, tensor in value.items():
        if not isinstance(name, str):
            raise ConvertError(f"{where}: the state_dict has a key {brief(name)}, not a tensor's name")
        if not isinstance(tensor, Tensor):
            raise ConvertError(f"{where}: {brief(name)} is {brief(tensor)}, not a tensor")
    return value


class TorchCheckpoint(Tensors):
    """Tensor names, shapes and data of a torch.save state_dict; it owns the file's Records, and closes
    them when the state_dict is refused too."""

    def __init__(self, tensors: dict[str, Tensor], records: Records):
        self._records = records
        try:
            self._tensors = state_dict(tensors, records.where)
        except BaseException:
            records.close()
            raise
        set_tensors_present(len(self._tensors))

    def _release(self) -> None:
        self._records.close()

    def names(self) -> set[str]:
        return set(self._tensors)

    def shape(self, name: str) -> tuple[int, ...]:
        return self._tensors[name].shape

    def dtype(self, name: str) -> str:
        """F32, F16, BF16, F64, I64, I32, I8, U8 or BOOL, as the storage holds it."""
        return self._tensors[name].dtype

    def values(self, name: str) -> np.ndarray:
        """The tensor in its stored dtype (bfloat16 as float32), row-major."""
        return self._tensors[name].numpy()

    def array(self, name: str) -> np.ndarray:
        """The tensor as float32, row-major."""
        data = self.values(name)
        if data.dtype.kind != "f":
            raise ConvertError(f"{self._records.where}: tensor {brief(name)} holds {self.dtype(name)}, "
                               "not floating-point values")
        return data.astype(np.float32, copy=False)
