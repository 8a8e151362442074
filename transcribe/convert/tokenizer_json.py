"""The vocabulary of a checkpoint's tokenizer.json: every token by id, which are special, the merges."""
from dataclasses import dataclass, field
from pathlib import Path

from .errors import ConvertError
from .files import brief, read_json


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
        if not isinstance(piece, str) or not isinstance(token_id, int) or isinstance(token_id, bool) or token_id < 0:
            raise ConvertError(f"{path}: bad vocabulary entry {brief(piece)}: {brief(token_id)}")
        if by_id.get(token_id, piece) != piece:
            raise ConvertError(f"{path}: id {token_id} is both {brief(by_id[token_id])} and {brief(piece)}")
        by_id[token_id] = piece

    for piece, token_id in model["vocab"].items():
        put(piece, token_id)
    special, added_ids = set(), set()
    added_tokens = doc.get("added_tokens") or []
    if not isinstance(added_tokens, list):
        raise ConvertError(f"{path}: \"added_tokens\" is {brief(added_tokens)}, not a list")
    for added in added_tokens:
        if not isinstance(added, dict):
            raise ConvertError(f"{path}: added token {brief(added)} is not an object with \"content\" and \"id\"")
        put(added.get("content"), added.get("id"))
        added_ids.add(added["id"])
        if added.get("special"):
            special.add(added["id"])
    # The ids are distinct keys: 0 .. size - 1 exactly when there are size of them, none past size - 1.
    if len(by_id) != size or max(by_id, default=-1) != size - 1:
        raise ConvertError(f"{path} has {len(by_id)} tokens with ids up to {max(by_id, default=-1)}; "
                           f"the model has {size}, numbered from 0 without gaps")
    merges = []
    raw_merges = model.get("merges") or []
    if not isinstance(raw_merges, list):
        raise ConvertError(f"{path}: \"merges\" is {brief(raw_merges)}, not a list")
    for m in raw_merges:
        # Newer files keep each merge as a pair, older ones as one "left right" text.
        text = " ".join(m) if isinstance(m, list) and all(isinstance(p, str) for p in m) else m
        if not isinstance(text, str) or " " not in text[1:]:
            raise ConvertError(f"{path}: merge {brief(m)} is not a pair")
        merges.append(text)
    return Vocabulary(str(model.get("type", "")), [by_id[i] for i in range(size)], special, merges, added_ids)
