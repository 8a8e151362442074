"""The vocabulary of a checkpoint's tokenizer.json: every token by id, which are special, the merges."""
from dataclasses import dataclass, field
from pathlib import Path

from .errors import ConvertError
from .files import read_json


@dataclass
class Vocabulary:
    kind: str  # the tokenizer model's "type": "BPE", "Unigram", ...
    pieces: list[str]  # by id
    special: set[int]  # ids of added tokens marked special
    merges: list[str]  # "left right", in rank order
    added: set[int] = field(default_factory=set)  # ids of every added token, special or not
    _ids: dict[str, int] = field(default_factory=dict, repr=False)

    def id_of(self, piece: str) -> int:
        """The id of a token text, -1 when there is none."""
        if not self._ids:
            for i, p in enumerate(self.pieces):
                self._ids.setdefault(p, i)
        return self._ids.get(piece, -1)


def read_vocabulary(folder: Path, size: int) -> Vocabulary:
    """Reads tokenizer.json, whose ids must be exactly 0 .. size - 1."""
    path = folder / "tokenizer.json"
    if not path.is_file():
        raise ConvertError(f"{folder} has no tokenizer.json")
    doc = read_json(path)
    model = doc.get("model")
    if not isinstance(model, dict) or not isinstance(model.get("vocab"), dict):
        raise ConvertError(f"{path} has no \"model\" with a \"vocab\" table")
    by_id: dict[int, str] = {}

    def put(piece, token_id):
        if not isinstance(piece, str) or not isinstance(token_id, int) or token_id < 0:
            raise ConvertError(f"{path}: bad vocabulary entry {piece!r}: {token_id!r}")
        if by_id.get(token_id, piece) != piece:
            raise ConvertError(f"{path}: id {token_id} is both {by_id[token_id]!r} and {piece!r}")
        by_id[token_id] = piece

    for piece, token_id in model["vocab"].items():
        put(piece, token_id)
    special, added_ids = set(), set()
    for added in doc.get("added_tokens") or []:
        put(added.get("content"), added.get("id"))
        added_ids.add(added["id"])
        if added.get("special"):
            special.add(added["id"])
    if sorted(by_id) != list(range(size)):
        raise ConvertError(f"{path} has {len(by_id)} tokens with ids up to {max(by_id, default=-1)}; "
                           f"the model has {size}, numbered from 0 without gaps")
    merges = []
    for m in model.get("merges") or []:
        # Newer files keep each merge as a pair, older ones as one "left right" text.
        text = " ".join(m) if isinstance(m, list) else m
        if not isinstance(text, str) or " " not in text[1:]:
            raise ConvertError(f"{path}: merge {m!r} is not a pair")
        merges.append(text)
    return Vocabulary(str(model.get("type", "")), [by_id[i] for i in range(size)], special, merges, added_ids)
