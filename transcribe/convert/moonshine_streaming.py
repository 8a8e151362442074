"""Streaming Moonshine (UsefulSensors/moonshine-streaming-*, transformers layout): 5 ms frames of
the raw waveform through a small causal stem, a sliding-window encoder whose norms scale by
gamma + 1, a learnt position table added to the encoder's output before an optional projection to
the decoder's width, and a rotary decoder with its own output head."""
import math
from pathlib import Path
from typing import Callable

import numpy as np

from . import tensors
from .base import add_pieces, feature_extractor, linear, partial_rotary_factor, rope_theta, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .front_end import FrontEnd, add_front_end
from .gguf_out import Kind, Model
from .moonshine import check_front_end
from .tensors import Entry
from .tokenizer_json import read_vocabulary

MODEL_TYPES = ("moonshine_streaming",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "processor_config.json",
         "tokenizer.json", "tokenizer_config.json"]

SAMPLE_RATE = 16000
PARTIAL_ROTARY = 0.8  # the class's default
STEM_KERNEL = 5  # both causal convolutions of the stem, a constant of the class
CMVN_EPS = 1e-6  # the per-frame normalisation's epsilon, a constant of the class
DEFAULT_WINDOWS = ((16, 4), (16, 4), (16, 0), (16, 0), (16, 4), (16, 4))  # the class's, for six layers


def _attention(src: str, dst: str, width: int, inner: int) -> list[Entry]:
    return [Entry(f"{src}.q_proj.weight", f"{dst}.q.weight", Kind.MATRIX, (inner, width)),
            Entry(f"{src}.k_proj.weight", f"{dst}.k.weight", Kind.MATRIX, (inner, width)),
            Entry(f"{src}.v_proj.weight", f"{dst}.v.weight", Kind.MATRIX, (inner, width)),
            Entry(f"{src}.o_proj.weight", f"{dst}.out.weight", Kind.MATRIX, (width, inner))]


def _mlp(src: str, dst: str, d: int, rows: int, f: int) -> list[Entry]:
    return linear(f"{src}.mlp.fc1", f"{dst}.ffn.fc1", rows, d) + linear(f"{src}.mlp.fc2", f"{dst}.ffn.fc2", d, f)


class _Layout:
    """The sizes config.json gives, checked against what the engine runs."""

    def __init__(self, c: Config):
        e = c.section("encoder_config")
        self.e_layers, self.e_width = e.positive("num_hidden_layers"), e.positive("hidden_size")
        self.e_heads, self.e_ffn = e.positive("num_attention_heads"), e.positive("intermediate_size")
        self.e_head_dim = e.positive("head_dim", self.e_width // self.e_heads)
        self.layers, self.width = c.positive("num_hidden_layers"), c.positive("hidden_size")
        self.heads, self.ffn = c.positive("num_attention_heads"), c.positive("intermediate_size")
        self.head_dim = c.positive("head_dim", self.width // self.heads)
        self.vocab, self.positions = c.positive("vocab_size"), c.positive("max_position_embeddings")
        self.sample_rate = e.positive("sample_rate", SAMPLE_RATE)
        self.frame_ms = e.get("frame_ms", float, 5.0)
        if not 0.0 < self.frame_ms <= 1000.0:
            raise ConvertError(f"{e.where}: \"frame_ms\" {self.frame_ms} is not a frame of 0 to 1000 ms")
        self.frame_len = int(round(self.sample_rate * self.frame_ms / 1000.0))
        self.windows = _windows(e, self.e_layers)
        self.theta, self.rotary = rope_theta(c, 10000.0), partial_rotary_factor(c, PARTIAL_ROTARY)
        self.pad_head = c.get("pad_head_dim_to_multiple_of", int, 0)
        self.has_proj = self.e_width != self.width
        self.tied = c.get("tie_word_embeddings", bool, False)
        _check(c, e, self)


def _windows(e: Config, layers: int) -> list[int]:
    windows = e.get("sliding_windows", list, [list(w) for w in DEFAULT_WINDOWS])
    pairs = [w for w in windows if isinstance(w, list) and len(w) == 2 and
             all(isinstance(v, int) and not isinstance(v, bool) for v in w)]
    if len(pairs) != len(windows) or len(pairs) != layers:
        raise ConvertError(f"{e.where}: sliding_windows {windows!r} is not one [left, right] pair of frame counts "
                           f"for each of the {layers} layers")
    if any(v < 0 or v > 2**31 - 1 for w in pairs for v in w):
        raise ConvertError(f"{e.where}: sliding_windows {windows!r} holds a negative or too large window")
    return [v for w in pairs for v in w]


def _check(c: Config, e: Config, s: _Layout) -> None:
    for where, act, want in ((e, "hidden_act", "gelu"), (c, "hidden_act", "silu")):
        got = where.get(act, str, want)
        if got != want:
            raise ConvertError(f"{where.where}: hidden_act \"{got}\" is not {want}, the only one the engine runs there")
    for where, heads in ((e, s.e_heads), (c, s.heads)):
        kv = where.positive("num_key_value_heads", heads)
        if kv != heads:
            raise ConvertError(f"{where.where}: num_key_value_heads {kv} is not num_attention_heads {heads}; "
                               "grouped heads are not a streaming Moonshine layout the engine runs")
        if where.get("attention_bias", bool, False):
            raise ConvertError(f"{where.where}: attention_bias true is not a streaming Moonshine layout the engine runs")
    if s.e_heads * s.e_head_dim > s.e_width:
        raise ConvertError(f"{e.where}: {s.e_heads} heads of width {s.e_head_dim} are wider than hidden_size "
                           f"{s.e_width}")
    if s.heads * s.head_dim != s.width:
        raise ConvertError(f"config.json: {s.heads} heads of width {s.head_dim} do not make hidden_size {s.width}")
    if s.sample_rate != SAMPLE_RATE:
        raise ConvertError(f"{e.where}: sample_rate {s.sample_rate} is not {SAMPLE_RATE}, the rate the engine feeds")
    if s.frame_len < 1:
        raise ConvertError(f"{e.where}: frame_ms {s.frame_ms} makes frames of no sample")
    # The class rotates int(head_dim * factor) dimensions in pairs; the engine rotates whole pairs.
    turned = int(s.head_dim * s.rotary)
    if turned % 2 or turned < 2 or math.floor(s.head_dim * float(np.float32(s.rotary))) != turned:
        raise ConvertError(f"config.json: partial_rotary_factor {s.rotary} turns {turned} of the {s.head_dim} "
                           "dimensions of a head, not a whole number of pairs the engine rotates alike")
    if s.pad_head < 0:
        raise ConvertError(f"config.json: pad_head_dim_to_multiple_of {s.pad_head} is negative")


def _entries(s: _Layout) -> list[Entry]:
    E, D = s.e_width, s.width
    out = [Entry("model.encoder.embedder.comp.log_k", "enc.embedder.comp.log_k", Kind.F32, ()),
           Entry("model.encoder.embedder.linear.weight", "enc.embedder.linear.weight", Kind.MATRIX, (E, s.frame_len)),
           Entry("model.encoder.embedder.conv1.weight", "enc.embedder.conv1.weight", Kind.CONV,
                 (2 * E, E, STEM_KERNEL)),
           Entry("model.encoder.embedder.conv1.bias", "enc.embedder.conv1.bias", Kind.F32, (2 * E,)),
           Entry("model.encoder.embedder.conv2.weight", "enc.embedder.conv2.weight", Kind.CONV,
                 (E, 2 * E, STEM_KERNEL)),
           Entry("model.encoder.embedder.conv2.bias", "enc.embedder.conv2.bias", Kind.F32, (E,)),
           Entry("model.encoder.final_norm.gamma", "enc.final_norm.weight", Kind.F32, (E,))]
    for i in range(s.e_layers):
        src, dst = f"model.encoder.layers.{i}", f"enc.blocks.{i}"
        out.append(Entry(f"{src}.input_layernorm.gamma", f"{dst}.norm_attn.weight", Kind.F32, (E,)))
        out += _attention(f"{src}.self_attn", f"{dst}.attn", E, s.e_heads * s.e_head_dim)
        out.append(Entry(f"{src}.post_attention_layernorm.gamma", f"{dst}.norm_ffn.weight", Kind.F32, (E,)))
        out += _mlp(src, dst, E, s.e_ffn, s.e_ffn)
    # The position table is added to the encoder's output as it is: kept exact at every type.
    out.append(Entry("model.decoder.pos_emb.weight", "adapter.pos_emb.weight", Kind.F32, (s.positions, E)))
    if s.has_proj:
        out.append(Entry("model.decoder.proj.weight", "adapter.proj.weight", Kind.MATRIX, (D, E)))
    out += [Entry("model.decoder.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX, (s.vocab, D)),
            Entry("model.decoder.norm.weight", "dec.final_norm.weight", Kind.F32, (D,))]
    # A tied head is the token embedding, which the engine reads as a table of its own.
    head = "model.decoder.embed_tokens.weight" if s.tied else "proj_out.weight"
    out.append(Entry(head, "dec.lm_head.weight", Kind.MATRIX, (s.vocab, D)))
    for i in range(s.layers):
        src, dst = f"model.decoder.layers.{i}", f"dec.blocks.{i}"
        out.append(Entry(f"{src}.input_layernorm.weight", f"{dst}.norm_self.weight", Kind.F32, (D,)))
        out += _attention(f"{src}.self_attn", f"{dst}.self_attn", D, D)
        out.append(Entry(f"{src}.post_attention_layernorm.weight", f"{dst}.norm_cross.weight", Kind.F32, (D,)))
        out += _attention(f"{src}.encoder_attn", f"{dst}.cross_attn", D, D)
        out.append(Entry(f"{src}.final_layernorm.weight", f"{dst}.norm_ffn.weight", Kind.F32, (D,)))
        # fc1 gives the value rows and then the gate rows, the order the engine splits them in.
        out += _mlp(src, dst, D, 2 * s.ffn, s.ffn)
    return out


def _stored(e: Entry) -> tuple[tuple[int, ...], Callable[[np.ndarray], np.ndarray]]:
    """The shape and values the engine reads for a checkpoint tensor."""
    if e.source.endswith(".gamma"):
        # The class scales each encoder norm by gamma + 1; the engine by its weight.
        return e.shape, lambda a: a + np.float32(1.0)
    if e.target == "enc.embedder.comp.log_k":
        return (1,), lambda a: a.reshape(1)
    return e.shape, lambda a: a


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    s = _Layout(c)
    check_front_end(feature_extractor(folder))
    gen = Config(read_optional_json(folder / "generation_config.json"), "generation_config.json")
    tok = Config(read_optional_json(folder / "tokenizer_config.json"), "tokenizer_config.json")
    entries = _entries(s)
    # A tied save may still hold the head; the class reads the embedding.
    tensors.check(ckpt, entries, lambda name: s.tied and name == "proj_out.weight")
    vocab = read_vocabulary(folder, s.vocab)
    if vocab.kind not in ("BPE", "Unigram"):
        raise ConvertError(f"tokenizer.json: a {vocab.kind or 'typeless'} tokenizer is not a Moonshine vocabulary")

    def token_id(key: str, fallback: str | None, default: int | None = None) -> int:
        # generation_config.json wins over config.json, as generate() reads them.
        for source in (gen, c):
            value = source.get(key, int, None)
            if value is not None:
                if not 0 <= value < s.vocab:
                    raise ConvertError(f"{source.where}: {key} {value} is outside the vocabulary (0 .. {s.vocab - 1})")
                return value
        text = tok.get(fallback, str, None) if fallback else None
        if text is not None and vocab.id_of(text) >= 0:
            return vocab.id_of(text)
        if default is not None:
            return default
        raise ConvertError(f"config.json lacks \"{key}\"")

    bos, eos = token_id("bos_token_id", "bos_token"), token_id("eos_token_id", "eos_token")
    # Without a start token of its own, generate() starts from bos.
    start = token_id("decoder_start_token_id", None, bos)
    pad = token_id("pad_token_id", "pad_token", eos)  # never read by a run

    m = Model("moonshine_streaming")
    m.str("stt.variant", variant)
    p = "stt.moonshine_streaming"
    for side, values in (("encoder", (s.e_layers, s.e_width, s.e_heads, s.e_head_dim, s.e_ffn)),
                         ("decoder", (s.layers, s.width, s.heads, s.head_dim, s.ffn))):
        for key, value in zip(("n_layers", "d_model", "n_heads", "head_dim", "ffn_dim"), values):
            m.u32(f"{p}.{side}.{key}", value)
        m.u32(f"{p}.{side}.n_kv_heads", values[2])
    m.str(f"{p}.encoder.activation", "gelu")
    m.f32(f"{p}.encoder.frame_ms", s.frame_ms)
    m.u32(f"{p}.encoder.frame_len", s.frame_len)
    m.i32s(f"{p}.encoder.sliding_windows", s.windows)
    m.str(f"{p}.decoder.activation", "silu")
    m.u32(f"{p}.decoder.vocab_size", s.vocab)
    m.u32(f"{p}.decoder.max_position_embeddings", s.positions)
    m.bool(f"{p}.decoder.tie_word_embeddings", False)
    m.u32(f"{p}.bos_token_id", bos)
    m.u32(f"{p}.eos_token_id", eos)
    m.u32(f"{p}.pad_token_id", pad)
    m.u32(f"{p}.decoder_start_token_id", start)
    m.f32(f"{p}.partial_rotary_factor", s.rotary)
    m.f32(f"{p}.rope_theta", s.theta)
    m.bool(f"{p}.attention_bias", False)
    m.u32(f"{p}.pad_head_dim_to_multiple_of", s.pad_head)
    m.f32(f"{p}.cmvn_eps", CMVN_EPS)
    m.u32(f"{p}.encoder_hidden_size", s.e_width)
    m.bool(f"{p}.adapter_has_proj", s.has_proj)
    add_front_end(m, FrontEnd(type="raw", sample_rate=SAMPLE_RATE))
    m.bool("stt.capability.lang_detect", False)
    m.bool("stt.capability.translate", False)
    m.bool("stt.capability.timestamps", False)
    m.bool("stt.capability.streaming", True)
    m.strs("general.languages", ["en"])

    add_pieces(m, "bpe" if vocab.kind == "BPE" else "unigram", vocab.pieces,
               types=token_types(s.vocab, vocab.special))
    if vocab.id_of("<unk>") >= 0:
        m.u32("tokenizer.ggml.unknown_token_id", vocab.id_of("<unk>"))
    m.u32("tokenizer.ggml.bos_token_id", bos)
    m.u32("tokenizer.ggml.eos_token_id", eos)

    for e in entries:
        shape, change = _stored(e)
        m.tensor(e.target, e.kind, shape, lambda e=e, change=change: change(ckpt.array(e.source)))
    return m
