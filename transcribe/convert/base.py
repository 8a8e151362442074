"""What the family modules build from: entries of the common layer shapes, the feature extractor's
settings, the rotary base, a head tied to the token table, and the vocabulary keys."""
from pathlib import Path
from typing import Callable, Iterable

import numpy as np

from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .gguf_out import Kind, Model
from .tensors import Entry
from .tokenizer_json import Vocabulary

CONTROL, NORMAL = 3, 1  # token types


def vec(src: str, dst: str, n: int) -> Entry:
    return Entry(src, dst, Kind.F32, (n,))


def norm(src: str, dst: str, n: int, bias: bool = True) -> list[Entry]:
    out = [vec(f"{src}.weight", f"{dst}.weight", n)]
    return out + [vec(f"{src}.bias", f"{dst}.bias", n)] if bias else out


def linear(src: str, dst: str, rows: int, cols: int, bias: bool = True) -> list[Entry]:
    out = [Entry(f"{src}.weight", f"{dst}.weight", Kind.MATRIX, (rows, cols))]
    return out + [vec(f"{src}.bias", f"{dst}.bias", rows)] if bias else out


def refusal(where: str, key: str, got, why: str) -> ConvertError:
    return ConvertError(f"{where}: \"{key}\" is {got!r}; {why}")


def feature_extractor(folder: Path, older_file: bool = True) -> Config:
    """The feature extractor's settings: in preprocessor_config.json in older repositories (where
    `older_file`), under "feature_extractor" in processor_config.json in newer ones, else the
    published defaults."""
    if older_file and (folder / "preprocessor_config.json").is_file():
        return Config(read_optional_json(folder / "preprocessor_config.json"), "preprocessor_config.json")
    processor = Config(read_optional_json(folder / "processor_config.json"), "processor_config.json")
    if "feature_extractor" not in processor.values:
        return Config({}, "processor_config.json")
    return processor.section("feature_extractor")


def _rope(t: Config) -> dict:
    # rope_parameters (transformers 5), else the older rope_scaling; the keys may also sit at the top level.
    rope = t.get("rope_parameters", dict, None) or t.get("rope_scaling", dict, None) or {}
    kind = rope.get("rope_type", rope.get("type", "default"))
    if kind != "default":
        raise ConvertError(f"{t.where}: rope_type \"{kind}\" is not the plain rotary embedding the engine runs")
    return rope


def rope_theta(t: Config, default: float | None = None) -> float:
    theta = _rope(t).get("rope_theta", t.get("rope_theta", float, default))
    if not isinstance(theta, (int, float)) or isinstance(theta, bool) or not 0 < theta < 1e30:
        raise ConvertError(f"{t.where} has no positive rope_theta")
    return float(theta)


def partial_rotary_factor(t: Config, default: float) -> float:
    """The share of each head's dimensions that the rotary embedding turns."""
    factor = _rope(t).get("partial_rotary_factor", t.get("partial_rotary_factor", float, default))
    if not isinstance(factor, (int, float)) or isinstance(factor, bool) or not 0 < factor <= 1:
        raise ConvertError(f"{t.where}: partial_rotary_factor {factor!r} is not in (0, 1]")
    return float(factor)


def is_copy(ckpt: Checkpoint, head: str, embedding: str) -> bool:
    """Whether the checkpoint stores `head` as a copy of the token table, as some tied saves do."""
    return head in ckpt.names() and ckpt.shape(head) == ckpt.shape(embedding) and \
        np.array_equal(ckpt.array(head), ckpt.array(embedding))


def tied_copy(ckpt: Checkpoint, head: str, embedding: str) -> Callable[[str], bool]:
    """For tensors.check: a tied head that the save stores anyway passes when it is the token table
    again; any other head says something else."""
    def stored(name: str) -> bool:
        if name != head:
            return False
        if not is_copy(ckpt, head, embedding):
            raise ConvertError(f"config.json ties the head to the embedding, but {head} differs from {embedding}")
        return True
    return stored


def token_id(vocab: Vocabulary, piece: str, why: str = "") -> int:
    """The id of a piece the family needs; `why` follows the refusal (", which ...")."""
    found = vocab.id_of(piece)
    if found < 0:
        raise ConvertError(f"tokenizer.json has no \"{piece}\" token{why}")
    return found


def is_control_text(piece: str) -> bool:
    return piece.startswith("<|") and piece.endswith("|>")


def control_ids(vocab: Vocabulary) -> set[int]:
    """The special tokens, and the added ones such as <|en|> or <|endoftext|> that are not text even
    where the tokenizer leaves them unmarked: as control tokens no run prints them."""
    return vocab.special | {i for i in vocab.added if is_control_text(vocab.pieces[i])}


def token_types(count: int, control: Iterable[int]) -> list[int]:
    control = set(control)
    return [CONTROL if i in control else NORMAL for i in range(count)]


def add_pieces(m: Model, model: str, pieces: list[str], *, pre: str | None = None, scores: list[float] | None = None,
               types: list[int] | None = None, merges: list[str] | None = None) -> None:
    """The tokenizer.ggml keys of the pieces themselves, in one order."""
    m.str("tokenizer.ggml.model", model)
    if pre is not None:
        m.str("tokenizer.ggml.pre", pre)
    m.strs("tokenizer.ggml.tokens", pieces)
    if scores is not None:
        m.f32s("tokenizer.ggml.scores", scores)
    if types is not None:
        m.i32s("tokenizer.ggml.token_type", types)
    if merges is not None:
        m.strs("tokenizer.ggml.merges", merges)
