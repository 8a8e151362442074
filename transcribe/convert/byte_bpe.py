"""Text to ids with a byte-level BPE tokenizer.json (the Qwen2 kind): added tokens first, then NFC,
the Qwen2 split, the bytes as GPT-2's characters and the merges by rank. Enough for the fixed text
of a prompt; a tokenizer.json of another kind is refused by name."""
import re
import unicodedata
from pathlib import Path

from .errors import ConvertError
from .files import brief, read_json

# Prompt texts are short: a longer text, or a longer word, is not one a template should make, and
# the merges below take time that grows with the square of a word's length.
MAX_TEXT = 1 << 16
MAX_WORD = 1 << 10

# Qwen2's split as tokenizer.json writes it, and the same in Python's re (\p{L} as letters, \p{N} as
# digits: exact for text without numeric letters such as Roman numerals).
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
               r"\s*[\r\n]+|\s+(?!\S)|\s+")
_QWEN2_RE = re.compile(r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|(?:[^\r\n\w]|_)?[^\W\d_]+|\d| ?(?:[^\s\w]|_)+[\r\n]*|"
                       r"\s*[\r\n]+|\s+(?!\S)|\s+")


def byte_chars() -> dict[int, str]:
    """GPT-2's map of the 256 bytes to printable characters."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, n = {}, 0
    for b in range(256):
        if b in keep:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return chars


_BYTES = byte_chars()


class ByteBpe:
    def __init__(self, folder: Path):
        path = folder / "tokenizer.json"
        doc = read_json(path)
        self.where = str(path)
        model = _object(doc.get("model") or {}, path, "model")
        if model.get("type") != "BPE":
            raise ConvertError(f"{path}: a {brief(model.get('type') or 'typeless')} model is not a byte-level BPE")
        self.vocab: dict[str, int] = dict(_object(model.get("vocab") or {}, path, "model.vocab"))
        if not all(_is_id(v) for v in self.vocab.values()):
            raise ConvertError(f"{path}: \"model.vocab\" holds an id that is not a whole number of 0 or more")
        self.ranks: dict[tuple[str, str], int] = {}
        merges = model.get("merges") or []
        if not isinstance(merges, list):
            raise ConvertError(f"{path}: \"model.merges\" is {brief(merges)}, not a list")
        for i, m in enumerate(merges):
            pair = tuple(m) if isinstance(m, list) else tuple(m.split(" ", 1)) if isinstance(m, str) else ()
            if len(pair) != 2 or not all(isinstance(p, str) for p in pair):
                raise ConvertError(f"{path}: merge {brief(m)} is not a pair")
            self.ranks.setdefault(pair, i)
        added = doc.get("added_tokens") or []
        if not isinstance(added, list) or not all(
                isinstance(t, dict) and isinstance(t.get("content"), str) and t["content"] and _is_id(t.get("id"))
                for t in added):
            raise ConvertError(f"{path}: \"added_tokens\" is not a list of tokens with a \"content\" and an \"id\"")
        self.added = {t["content"]: t["id"] for t in added}
        self._added_re = re.compile("|".join(re.escape(t) for t in sorted(self.added, key=len, reverse=True))) \
            if self.added else None
        self._check(doc)

    def _check(self, doc: dict) -> None:
        norm = doc.get("normalizer")
        if norm is not None and (not isinstance(norm, dict) or norm.get("type") != "NFC"):
            kind = norm.get("type") if isinstance(norm, dict) else norm
            raise ConvertError(f"{self.where}: the normalizer {brief(kind)} is not the Qwen2 kind (NFC)")
        self.nfc = norm is not None
        pre = _object(doc.get("pre_tokenizer") or {}, self.where, "pre_tokenizer")
        steps = pre.get("pretokenizers") if pre.get("type") == "Sequence" else [pre]
        if not isinstance(steps, list) or not all(isinstance(s, dict) for s in steps):
            raise ConvertError(f"{self.where}: \"pre_tokenizer\" is not a list of steps")
        kinds = [s.get("type") for s in steps]
        split_ok = len(steps) == 2 and kinds == ["Split", "ByteLevel"] and \
            isinstance(steps[0].get("pattern"), dict) and steps[0]["pattern"].get("Regex") == QWEN2_SPLIT and \
            steps[0].get("behavior") == "Isolated" and not steps[0].get("invert") and \
            not steps[1].get("use_regex", True) and not steps[1].get("add_prefix_space", False)
        if not split_ok:
            raise ConvertError(f"{self.where}: the pre-tokenizer {'+'.join(str(k) for k in kinds)} is not Qwen2's "
                               "(its split, then bytes without a prefix space)")
        post = doc.get("post_processor")
        if post is not None and not isinstance(post, dict):
            raise ConvertError(f"{self.where}: the post-processor {brief(post)} is not an object")
        # A template of the text alone adds nothing.
        bare = post is not None and post.get("type") == "TemplateProcessing" and not post.get("special_tokens") and \
            post.get("single") == [{"Sequence": {"id": "A", "type_id": 0}}]
        if post is not None and post.get("type") != "ByteLevel" and not bare:
            raise ConvertError(f"{self.where}: the post-processor {brief(post.get('type'))} would add tokens the prompt "
                               "does not hold")

    def _bpe(self, word: str) -> list[str]:
        parts = list(word)
        while len(parts) > 1:
            best = min(range(len(parts) - 1), key=lambda i: self.ranks.get((parts[i], parts[i + 1]), 1 << 60))
            if (parts[best], parts[best + 1]) not in self.ranks:
                break
            parts[best:best + 2] = [parts[best] + parts[best + 1]]
        return parts

    def _plain(self, text: str) -> list[int]:
        if self.nfc:
            text = unicodedata.normalize("NFC", text)
        ids = []
        for piece in _QWEN2_RE.findall(text):
            if len(piece) > MAX_WORD:
                raise ConvertError(f"the prompt holds a word of {len(piece)} characters, more than the {MAX_WORD} "
                                   "a prompt's words may have")
            for part in self._bpe("".join(_BYTES[b] for b in piece.encode("utf-8"))):
                if part not in self.vocab:
                    raise ConvertError(f"{self.where} has no token {part!r} for the text {piece!r}")
                ids.append(self.vocab[part])
        return ids

    def encode(self, text: str) -> list[int]:
        if len(text) > MAX_TEXT:
            raise ConvertError(f"the prompt is {len(text)} characters long, more than the {MAX_TEXT} a prompt may be")
        ids, at = [], 0
        for m in (self._added_re.finditer(text) if self._added_re else ()):
            ids += self._plain(text[at:m.start()])
            ids.append(self.added[m.group()])
            at = m.end()
        return ids + self._plain(text[at:])


def _object(value, where, key: str) -> dict:
    if not isinstance(value, dict):
        raise ConvertError(f"{where}: \"{key}\" is {brief(value)}, not an object")
    return value


def _is_id(value) -> bool:
    return isinstance(value, int) and not isinstance(value, bool) and value >= 0
