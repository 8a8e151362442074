"""Parakeet CTC (nvidia/parakeet-ctc-*, transformers layout): a FastConformer encoder and a CTC head
over SentencePiece-style BPE pieces, the last class being the blank."""
from pathlib import Path

from .checkpoint import Checkpoint
from .files import Config
from .gguf_out import Kind, Model
from .parakeet_encoder import FRONT_END_FILES, Parakeet
from .tensors import Entry

MODEL_TYPES = ("parakeet_ctc",)
# What a download fetches besides the weights.
FILES = ["config.json", *FRONT_END_FILES, "tokenizer.json"]


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    p = Parakeet(folder, variant, c, "ctc")
    classes = c.positive("vocab_size")
    p.entries += [Entry("ctc_head.weight", "head.ctc.weight", Kind.MATRIX, (classes, p.d_model, 1)),
                  Entry("ctc_head.bias", "head.ctc.bias", Kind.F32, (classes,))]
    return p.finish(ckpt, classes)
