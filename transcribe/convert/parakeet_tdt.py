"""Parakeet TDT (nvidia/parakeet-tdt-*, transformers layout): the Parakeet encoder with a token-and-
duration transducer: an LSTM predictor and a joint network whose outputs after the vocabulary
score the durations."""
from pathlib import Path

from .base import linear
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config
from .gguf_out import Kind, Model
from .parakeet_encoder import FRONT_END_FILES, Parakeet
from .tensors import Entry

MODEL_TYPES = ("parakeet_tdt",)
# What a download fetches besides the weights.
FILES = ["config.json", *FRONT_END_FILES, "tokenizer.json"]
ACTIVATIONS = ("relu", "sigmoid", "tanh")  # the joint activations the engine runs


def _durations(c: Config) -> list[int]:
    durations = c.get("durations", list)
    if not durations or not all(isinstance(d, int) and not isinstance(d, bool) and d >= 0 for d in durations):
        raise ConvertError(f"config.json: \"durations\" {durations!r} is not a list of frame counts (0 or more)")
    return durations


def _head(p: int, layers: int, vocab: int, d: int, outputs: int) -> list[Entry]:
    out = [Entry("decoder.embedding.weight", "pred.embed.weight", Kind.MATRIX, (vocab, p))]
    for l in range(layers):
        # The published layout's gate order (input, forget, cell, output) is the engine's; its two
        # biases act as one.
        out += [Entry(f"decoder.lstm.weight_ih_l{l}", f"pred.lstm.{l}.Wx", Kind.MATRIX, (4 * p, p)),
                Entry(f"decoder.lstm.weight_hh_l{l}", f"pred.lstm.{l}.Wh", Kind.MATRIX, (4 * p, p)),
                Entry(f"decoder.lstm.bias_ih_l{l}", f"pred.lstm.{l}.bias", Kind.F32, (4 * p,),
                      plus=(f"decoder.lstm.bias_hh_l{l}",))]
    for src, dst, shape in (("encoder_projector", "joint.enc", (p, d)),
                            ("decoder.decoder_projector", "joint.pred", (p, p)),
                            ("joint.head", "joint.out", (outputs, p))):
        out += linear(src, dst, *shape)
    return out


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    p = Parakeet(folder, variant, c, "tdt")
    vocab, hidden, layers = c.positive("vocab_size"), c.positive("decoder_hidden_size"), c.positive("num_decoder_layers")
    blank = c.get("blank_token_id", int, vocab - 1)
    if blank != vocab - 1:
        raise ConvertError(f"config.json: blank_token_id {blank} is not the last class ({vocab - 1})")
    activation = c.get("hidden_act", str, "relu")
    if activation not in ACTIVATIONS:
        raise ConvertError(f"config.json: \"hidden_act\" {activation!r} is not a joint activation the engine runs "
                           f"({', '.join(ACTIVATIONS)})")
    durations = _durations(c)
    max_symbols = c.get("max_symbols_per_step", int, 10)
    if max_symbols < 0:
        raise ConvertError(f"config.json: \"max_symbols_per_step\" must be 0 (no limit) or more, not {max_symbols}")

    m = p.model
    m.u32("stt.parakeet.predictor.hidden", hidden)
    m.u32("stt.parakeet.predictor.n_layers", layers)
    m.u32("stt.parakeet.predictor.vocab", vocab)
    m.u32("stt.parakeet.joint.hidden", hidden)  # the joint works at the predictor's width
    m.u32("stt.parakeet.joint.num_extra_outputs", len(durations))
    m.str("stt.parakeet.joint.activation", activation)
    m.i32s("stt.parakeet.tdt.durations", durations)
    m.u32("stt.parakeet.tdt.max_symbols", max_symbols)
    p.entries += _head(hidden, layers, vocab, p.d_model, vocab + len(durations))
    return p.finish(ckpt, vocab)
