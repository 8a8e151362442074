"""A SentencePiece model file (a ModelProto in protobuf's wire format): its pieces with their scores
and types, and the trainer's model type. Read field by field; nothing else of the file is used."""
import struct
from dataclasses import dataclass
from pathlib import Path

from .errors import ConvertError
from .files import check_not_lfs_pointer

MAX_MODEL_BYTES = 64 << 20
# SentencePiece's piece types.
NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE = 1, 2, 3, 4, 5, 6
# The trainer's model types.
MODEL_TYPES = {1: "unigram", 2: "bpe", 3: "word", 4: "char"}


@dataclass
class Piece:
    text: str
    score: float
    type: int


@dataclass
class SentencePieceModel:
    pieces: list[Piece]
    model_type: str


class _Fields:
    """The (number, wire type, value) fields of one message: varints as ints, fixed 32-bit values as
    their 4 bytes, length-delimited ones as bytes."""

    def __init__(self, data: bytes, where: str):
        self.data, self.where = data, where

    def _varint(self, at: int) -> tuple[int, int]:
        value = shift = 0
        while True:
            if at >= len(self.data) or shift > 63:
                raise ConvertError(f"{self.where} is not a SentencePiece model: a number runs past its end")
            byte = self.data[at]
            value |= (byte & 0x7F) << shift
            at, shift = at + 1, shift + 7
            if not byte & 0x80:
                return value, at

    def __iter__(self):
        at = 0
        while at < len(self.data):
            key, at = self._varint(at)
            number, wire = key >> 3, key & 7
            if wire == 0:
                value, at = self._varint(at)
            elif wire == 1 or wire == 5:
                width = 8 if wire == 1 else 4
                value, at = self.data[at:at + width], at + width
            elif wire == 2:
                size, at = self._varint(at)
                value, at = self.data[at:at + size], at + size
            else:
                raise ConvertError(f"{self.where} is not a SentencePiece model: field {number} has wire type {wire}")
            if at > len(self.data):
                raise ConvertError(f"{self.where} is not a SentencePiece model: field {number} runs past its end")
            yield number, wire, value


def _piece(data: bytes, where: str) -> Piece:
    text, score, kind = None, 0.0, NORMAL
    for number, wire, value in _Fields(data, where):
        if number == 1 and wire == 2:
            try:
                text = value.decode("utf-8")
            except UnicodeDecodeError:
                raise ConvertError(f"{where}: a piece is not UTF-8 text") from None
        elif number == 2 and wire == 5:
            (score,) = struct.unpack("<f", value)
        elif number == 3 and wire == 0:
            kind = value
    if text is None:
        raise ConvertError(f"{where}: a piece has no text")
    if kind not in (NORMAL, UNKNOWN, CONTROL, USER_DEFINED, UNUSED, BYTE):
        raise ConvertError(f"{where}: piece {text!r} has type {kind}, which SentencePiece does not define")
    return Piece(text, score, kind)


def read_sentencepiece(path: Path) -> SentencePieceModel:
    check_not_lfs_pointer(path)
    size = path.stat().st_size
    if size > MAX_MODEL_BYTES:
        raise ConvertError(f"{path} holds {size} bytes, more than the {MAX_MODEL_BYTES} a SentencePiece model may")
    where = str(path)
    pieces, model_type = [], 1
    for number, wire, value in _Fields(path.read_bytes(), where):
        if number == 1 and wire == 2:
            pieces.append(_piece(value, where))
        elif number == 2 and wire == 2:
            for inner, inner_wire, v in _Fields(value, where):
                if inner == 3 and inner_wire == 0:
                    model_type = v
    if not pieces:
        raise ConvertError(f"{where} is not a SentencePiece model: it holds no pieces")
    if model_type not in MODEL_TYPES:
        raise ConvertError(f"{where}: the trainer's model type is {model_type}, which SentencePiece does not define")
    return SentencePieceModel(pieces, MODEL_TYPES[model_type])
