"""GigaAM's checkpoint (v2_ctc.ckpt and the like): torch.save({"cfg": the configuration, an omegaconf
DictConfig, "state_dict": the weights}). The configuration comes out as plain data through our
stand-ins for omegaconf's classes, which only keep the state the pickle gives them."""
from pathlib import Path

from .errors import ConvertError
from .files import brief
from .pickled_config import plain
from .torch_checkpoint import TorchCheckpoint
from .torch_pickle import open_file


def open_gigaam(path: Path) -> tuple[dict, TorchCheckpoint]:
    """(the configuration, the weights) of a GigaAM checkpoint."""
    where = str(path)
    saved, records = open_file(path, where, with_config=True)
    try:
        if not isinstance(saved, dict) or "cfg" not in saved or "state_dict" not in saved:
            keys = sorted(map(str, saved)) if isinstance(saved, dict) else brief(saved)
            raise ConvertError(f"{where} holds {brief(keys)}, not GigaAM's \"cfg\" and \"state_dict\"")
        config = plain(saved["cfg"], f"{where}: cfg")
        if not isinstance(config, dict):
            raise ConvertError(f"{where}: cfg is {brief(config)}, not a mapping")
    except BaseException:
        records.close()
        raise
    return config, TorchCheckpoint(saved["state_dict"], records)
