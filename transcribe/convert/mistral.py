"""What the two Voxtral families read alike: mistral-common's tekken.json, the names of a
transformers save (or of the model in memory), and the plain rotary embedding's base."""
import base64
import binascii
from pathlib import Path

from .byte_bpe import byte_chars
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_json

# The names a save writes (the published layout), against transformers' names in memory.
_IN_MEMORY = (("language_model.model.", "model.language_model."), ("language_model.lm_head.", "lm_head."),
              ("audio_tower.", "model.audio_tower."), ("multi_modal_projector.", "model.multi_modal_projector."))


class Tekken:
    """tekken.json: the special tokens at ids 0 .. n - 1, then the byte sequences by rank (id n + rank),
    which tiktoken merges by rank, and the audio section the processor counts audio tokens with."""

    def __init__(self, folder: Path, vocab_size: int):
        path = folder / "tekken.json"
        if not path.is_file():
            raise ConvertError(f"{folder} has no tekken.json (the Mistral tokenizer the processor reads)")
        doc = read_json(path)
        c = Config(doc.get("config") or {}, "tekken.json \"config\"")
        n_special, size = c.positive("default_num_special_tokens"), c.positive("default_vocab_size")
        if size != vocab_size:
            raise ConvertError(f"tekken.json: default_vocab_size {size} is not the decoder's vocab_size {vocab_size}")
        specials = doc.get("special_tokens")
        if not isinstance(specials, list) or not specials:
            raise ConvertError("tekken.json lists no special_tokens (an older tokenizer without the audio tokens)")
        by_rank = {}
        for t in specials:
            if not isinstance(t, dict) or not isinstance(t.get("rank"), int) or not isinstance(t.get("token_str"), str):
                raise ConvertError(f"tekken.json: special token {t!r} has no rank and token_str")
            by_rank[t["rank"]] = t["token_str"]
        if n_special > size:
            raise ConvertError(f"tekken.json: {n_special} special tokens do not fit a vocabulary of {size}")
        vocab = doc.get("vocab") or []
        if not isinstance(vocab, list):
            raise ConvertError("tekken.json: \"vocab\" is not a list of ranks")
        if len(vocab) < size - n_special:
            raise ConvertError(f"tekken.json has {len(vocab)} ranks; the vocabulary needs {size - n_special}")
        # Entries past the model's vocabulary are cut, as the tokenizer itself cuts them.
        self.bytes: list[bytes] = []
        for i, entry in enumerate(vocab[: size - n_special]):
            if not isinstance(entry, dict) or entry.get("rank") != i:
                raise ConvertError(f"tekken.json: vocab entry {i} is not rank {i}")
            raw = entry.get("token_bytes") or ""
            try:
                if not isinstance(raw, str):
                    raise ValueError
                piece = base64.b64decode(raw, validate=True)
            except (ValueError, binascii.Error):
                raise ConvertError(f"tekken.json: rank {i}'s token_bytes is not base64 text") from None
            if (i < 256 and piece != bytes([i])) or (i >= 256 and len(piece) < 2):
                raise ConvertError(f"tekken.json: rank {i} is {piece!r}, not a byte-level BPE token")
            self.bytes.append(piece)
        chars = byte_chars()
        self.pieces = [by_rank.get(i, f"<SPECIAL_{i}>") for i in range(n_special)]
        self.pieces += ["".join(chars[b] for b in p) for p in self.bytes]
        self.n_special = n_special
        self.special = {text: i for i, text in enumerate(self.pieces[:n_special])}
        if not doc.get("audio"):
            raise ConvertError("tekken.json has no \"audio\" section: not a speech model's tokenizer")
        self.audio = Config(doc["audio"], "tekken.json \"audio\"")

    def id_of(self, text: str) -> int:
        if text not in self.special:
            raise ConvertError(f"tekken.json has no special token {text}")
        return self.special[text]

    def merges(self) -> list[str]:
        """BPE merges that merge as tiktoken does: every split of a token into two tokens, ranked by the
        token they make (tiktoken merges the adjacent pair whose joined bytes rank lowest)."""
        rank = {p: r for r, p in enumerate(self.bytes)}
        piece = self.pieces[self.n_special:]
        out = []
        for r, p in enumerate(self.bytes[256:], start=256):
            splits = [(rank[p[:i]], rank[p[i:]]) for i in range(1, len(p)) if p[:i] in rank and p[i:] in rank]
            if not splits:
                raise ConvertError(f"tekken.json: rank {r} ({p!r}) is not two lower tokens joined")
            out += [f"{piece[a]} {piece[b]}" for a, b in sorted(splits)]
        return out


def saved_names(ckpt: Checkpoint, consolidated: tuple[str, ...], refusal: str):
    """The checkpoint's names, mapped from the layout it uses to the saved one. A name starting with
    one of `consolidated` marks Mistral's own layout, which is refused with `refusal`."""
    have = ckpt.names()
    if any(n.startswith(consolidated) for n in have):
        raise ConvertError(refusal)
    if "language_model.model.embed_tokens.weight" in have:
        return lambda name: name
    if "model.language_model.embed_tokens.weight" in have:
        def in_memory(name):
            for saved, memory in _IN_MEMORY:
                if name.startswith(saved):
                    return memory + name[len(saved):]
            return name
        return in_memory
    raise ConvertError("the checkpoint lacks tensor \"language_model.model.embed_tokens.weight\"")
