"""FunASR's model folder (SenseVoice's): configuration.json names the weights (model.pt, a torch.save
state_dict), config.yaml, the SentencePiece model and the feature statistics (am.mvn, Kaldi nnet
text); each must be a file of the folder itself."""
import math
from pathlib import Path

import numpy as np

from .errors import ConvertError
from .files import Config, brief, inside, read_optional_json
from .torch_checkpoint import TorchCheckpoint
from .torch_pickle import open_file
from .yaml_config import read_yaml

MAX_MVN_BYTES = 16 << 20
# What FunASR's loader takes from model.pt besides a bare state_dict.
_WRAPPERS = ("state_dict", "model_state_dict", "model")


def _name(value, what: str, where: str) -> str:
    if not isinstance(value, str) or not value:
        raise ConvertError(f"{where}: the {what} is {brief(value)}, not a file name")
    parts = value.split("/")
    if value.startswith("/") or "\\" in value or "\0" in value or any(p in ("", ".", "..") for p in parts):
        raise ConvertError(f"{where} names {brief(value)} as the {what}, which is not a file of its own folder")
    return value


def _nested(values: dict, section: str, key: str):
    inner = values.get(section)
    return inner.get(key) if isinstance(inner, dict) else None


_WHERE = "configuration.json \"file_path_metas\""


def _metas(folder: Path) -> dict:
    return Config(read_optional_json(folder / "configuration.json"), "configuration.json").get(
        "file_path_metas", dict, {})


def config_name(folder: Path) -> str:
    """The name of the folder's configuration, which configuration.json may give."""
    return _name(_metas(folder).get("config", "config.yaml"), "configuration", _WHERE)


def named_files(folder: Path, config: dict) -> dict[str, tuple[str | None, str]]:
    """What configuration.json (else config.yaml, as FunASR's loader reads them) names as the weights,
    the SentencePiece model and the CMVN file: (name or None, where it was named) by what it is."""
    metas = _metas(folder)
    files = {"weights": (_name(metas.get("init_param", "model.pt"), "weights", _WHERE), _WHERE)}
    for what, section, key in (("SentencePiece model", "tokenizer_conf", "bpemodel"),
                               ("CMVN file", "frontend_conf", "cmvn_file")):
        name = _nested(metas, section, key)
        name, named_in = (name, _WHERE) if name is not None else (_nested(config, section, key), "config.yaml")
        files[what] = (None if name is None else _name(name, what, named_in), named_in)
    return files


class FunasrFolder:
    def __init__(self, folder: Path):
        self.folder = folder
        self.config = read_yaml(self._file(config_name(folder), "configuration", _WHERE))
        files = {what: None if name is None else self._file(name, what, where)
                 for what, (name, where) in named_files(folder, self.config).items()}
        self._weights = files["weights"]
        self.tokenizer, self.cmvn_file = files["SentencePiece model"], files["CMVN file"]

    def _file(self, name, what: str, where: str) -> Path:
        path = self.folder / _name(name, what, where)
        inside(path, self.folder)
        try:
            present = path.is_file()
        except OSError as e:  # a name too long, say
            raise ConvertError(f"{where} names {brief(name)} as the {what}: {e.strerror}") from None
        if not present:
            raise ConvertError(f"{self.folder} has no {brief(name)} (the {what})")
        return path

    def checkpoint(self) -> TorchCheckpoint:
        saved, records = open_file(self._weights, str(self._weights))
        for key in _WRAPPERS:
            if isinstance(saved, dict) and key in saved:
                saved = saved[key]
        return TorchCheckpoint(saved, records)

    def cmvn(self) -> tuple[np.ndarray, np.ndarray]:
        """am.mvn's shift (added to each feature) and scale (then multiplied), as float32."""
        if self.cmvn_file is None:
            raise ConvertError(f"{self.folder}: neither configuration.json nor config.yaml names a CMVN file")
        return read_mvn(self.cmvn_file)


def read_mvn(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """The <AddShift> and <Rescale> rows of Kaldi nnet text: '<LearnRateCoef> 0 [ v1 v2 ... ]' on the
    line after each component's name."""
    if path.stat().st_size > MAX_MVN_BYTES:
        raise ConvertError(f"{path} holds {path.stat().st_size} bytes, more than the {MAX_MVN_BYTES} read")
    try:
        lines = path.read_text(encoding="utf-8").splitlines()
    except (UnicodeDecodeError, OSError) as e:
        raise ConvertError(f"{path} is not text: {e}") from None
    rows = {}
    for i, line in enumerate(lines):
        head = line.split()
        if not head or head[0] not in ("<AddShift>", "<Rescale>"):
            continue
        row = lines[i + 1].split() if i + 1 < len(lines) else []
        if len(row) < 4 or row[0] != "<LearnRateCoef>" or row[2] != "[" or row[-1] != "]":
            raise ConvertError(f"{path}: {head[0]} is not followed by '<LearnRateCoef> 0 [ ... ]'")
        try:
            values = [float(v) for v in row[3:-1]]
        except ValueError:
            raise ConvertError(f"{path}: {head[0]}'s row holds a value that is not a number") from None
        if not all(math.isfinite(v) for v in values):
            raise ConvertError(f"{path}: {head[0]}'s row holds a value that is not finite")
        if len(head) >= 2 and head[1] != str(len(values)):
            raise ConvertError(f"{path}: {head[0]} declares {brief(head[1])} values and holds {len(values)}")
        rows[head[0]] = np.array(values, dtype=np.float32)
    if set(rows) != {"<AddShift>", "<Rescale>"}:
        raise ConvertError(f"{path} lacks {'<AddShift>' if '<AddShift>' not in rows else '<Rescale>'}")
    shift, scale = rows["<AddShift>"], rows["<Rescale>"]
    if shift.shape != scale.shape:
        raise ConvertError(f"{path}: <AddShift> has {shift.size} values and <Rescale> {scale.size}")
    return shift, scale
