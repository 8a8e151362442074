"""Moonshine (UsefulSensors/moonshine-*, transformers layout): a convolution stem on the raw
waveform, a Transformer encoder and decoder with partial rotary positions, and a head tied to the
token embedding."""
import math
from pathlib import Path

import numpy as np

from . import tensors
from .base import add_pieces, feature_extractor, linear, norm, partial_rotary_factor, rope_theta, tied_copy, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .front_end import FrontEnd, add_front_end
from .gguf_out import Kind, Model
from .tensors import Entry
from .tokenizer_json import read_vocabulary

MODEL_TYPES = ("moonshine",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "processor_config.json",
         "tokenizer.json", "tokenizer_config.json"]

# The stem is fixed by the class, not by config.json: kernel and stride of each convolution.
KERNELS = (127, 7, 3)
STRIDES = (64, 3, 2)
GROUPNORM_EPS = 1e-5
SAMPLE_RATE = 16000
PARTIAL_ROTARY = 0.9  # the class's default


def _attention(src: str, dst: str, d: int) -> list[Entry]:
    return [Entry(f"{src}.{p}_proj.weight", f"{dst}.{s}.weight", Kind.MATRIX, (d, d))
            for p, s in (("q", "q"), ("k", "k"), ("v", "v"), ("o", "out"))]


def _entries(c: Config) -> list[Entry]:
    d, f = c.positive("hidden_size"), c.positive("intermediate_size")
    out = [Entry("model.encoder.conv1.weight", "enc.conv.0.weight", Kind.CONV, (d, 1, KERNELS[0])),
           Entry("model.encoder.conv2.weight", "enc.conv.1.weight", Kind.CONV, (2 * d, d, KERNELS[1])),
           Entry("model.encoder.conv2.bias", "enc.conv.1.bias", Kind.F32, (2 * d,)),
           Entry("model.encoder.conv3.weight", "enc.conv.2.weight", Kind.CONV, (d, 2 * d, KERNELS[2])),
           Entry("model.encoder.conv3.bias", "enc.conv.2.bias", Kind.F32, (d,)),
           *norm("model.encoder.groupnorm", "enc.conv.norm", d),
           *norm("model.encoder.layer_norm", "enc.final_norm", d, bias=False)]
    for i in range(c.positive("encoder_num_hidden_layers")):
        src, dst = f"model.encoder.layers.{i}", f"enc.blocks.{i}"
        out += norm(f"{src}.input_layernorm", f"{dst}.norm_attn", d, bias=False)
        out += _attention(f"{src}.self_attn", f"{dst}.attn", d)
        out += norm(f"{src}.post_attention_layernorm", f"{dst}.norm_ffn", d, bias=False)
        out += linear(f"{src}.mlp.fc1", f"{dst}.ffn.fc1", f, d) + linear(f"{src}.mlp.fc2", f"{dst}.ffn.fc2", d, f)
    out += [Entry("model.decoder.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX,
                  (c.positive("vocab_size"), d)),
            *norm("model.decoder.norm", "dec.final_norm", d, bias=False)]
    for i in range(c.positive("decoder_num_hidden_layers")):
        src, dst = f"model.decoder.layers.{i}", f"dec.blocks.{i}"
        out += norm(f"{src}.input_layernorm", f"{dst}.norm_self", d, bias=False)
        out += _attention(f"{src}.self_attn", f"{dst}.self_attn", d)
        out += norm(f"{src}.post_attention_layernorm", f"{dst}.norm_cross", d, bias=False)
        out += _attention(f"{src}.encoder_attn", f"{dst}.cross_attn", d)
        out += norm(f"{src}.final_layernorm", f"{dst}.norm_ffn", d, bias=False)
        # fc1 gives the value rows and then the gate rows, the order the engine splits them in.
        out += linear(f"{src}.mlp.fc1", f"{dst}.ffn.fc1", 2 * f, d) + linear(f"{src}.mlp.fc2", f"{dst}.ffn.fc2", d, f)
    return out


def _check_architecture(c: Config) -> None:
    d = c.positive("hidden_size")
    heads = {side: c.positive(f"{side}_num_attention_heads") for side in ("encoder", "decoder")}
    # The class keeps one head count for both stacks and shapes queries by the key-value count.
    if heads["encoder"] != heads["decoder"]:
        raise ConvertError(f"config.json: encoder_num_attention_heads {heads['encoder']} and "
                           f"decoder_num_attention_heads {heads['decoder']} differ, which the class does not run")
    for side, h in heads.items():
        kv = c.positive(f"{side}_num_key_value_heads", h)
        if kv != h:
            raise ConvertError(f"config.json: {side}_num_key_value_heads {kv} is not {side}_num_attention_heads {h}; "
                               "grouped heads are not a Moonshine layout the engine runs")
        if d % h:
            raise ConvertError(f"config.json: hidden_size {d} does not split into {h} {side} heads")
    for key, want in (("encoder_hidden_act", "gelu"), ("decoder_hidden_act", "silu")):
        got = c.get(key, str, want)
        if got != want:
            raise ConvertError(f"config.json: {key} \"{got}\" is not {want}, the only one the engine runs")
    if c.get("attention_bias", bool, False):
        raise ConvertError("config.json: attention_bias true is not a Moonshine layout the engine runs")
    if not c.get("tie_word_embeddings", bool, True):
        raise ConvertError("config.json: tie_word_embeddings false is not a Moonshine layout the engine runs "
                           "(its head is the token embedding)")
    factor = partial_rotary_factor(c, PARTIAL_ROTARY)
    # The class rotates int(head_dim * factor) dimensions in pairs; the engine rotates whole pairs.
    head_dim = d // heads["encoder"]
    turned = int(head_dim * factor)
    if turned % 2 or turned < 2 or math.floor(head_dim * float(np.float32(factor))) != turned:
        raise ConvertError(f"config.json: partial_rotary_factor {factor} turns {turned} of the {head_dim} "
                           "dimensions of a head, not a whole number of pairs the engine rotates alike")
    rope_theta(c, 10000.0)
    pad = c.get("pad_head_dim_to_multiple_of", int, 0)
    if pad < 0:
        raise ConvertError(f"config.json: pad_head_dim_to_multiple_of {pad} is negative")


def check_front_end(pre: Config) -> None:
    """The raw samples at the engine's rate, as they are: the feature extractors of both Moonshines."""
    rate = pre.positive("sampling_rate", SAMPLE_RATE)
    if rate != SAMPLE_RATE:
        raise ConvertError(f"{pre.where}: sampling_rate {rate} is not {SAMPLE_RATE}, the rate the engine feeds")
    if pre.get("feature_size", int, 1) != 1:
        raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not 1 (the raw waveform)")
    # The engine hands the stem the samples as they are.
    if pre.get("do_normalize", bool, False):
        raise ConvertError(f"{pre.where}: do_normalize true scales each clip first, which the engine does not do")


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    _check_architecture(c)
    pre = feature_extractor(folder)
    check_front_end(pre)
    gen = Config(read_optional_json(folder / "generation_config.json"), "generation_config.json")
    tok = Config(read_optional_json(folder / "tokenizer_config.json"), "tokenizer_config.json")
    d, f, vocab_size = c.positive("hidden_size"), c.positive("intermediate_size"), c.positive("vocab_size")
    heads = c.positive("encoder_num_attention_heads")
    entries = _entries(c)
    # An export may store the head that the class ties to the token embedding.
    tensors.check(ckpt, entries, tied_copy(ckpt, "proj_out.weight", "model.decoder.embed_tokens.weight"))
    vocab = read_vocabulary(folder, vocab_size)
    if vocab.kind not in ("BPE", "Unigram"):
        raise ConvertError(f"tokenizer.json: a {vocab.kind or 'typeless'} tokenizer is not a Moonshine vocabulary")

    def token_id(key: str, fallback: str | None, default: int | None = None) -> int:
        # generation_config.json wins over config.json, as generate() reads them.
        for source in (gen, c):
            value = source.get(key, int, None)
            if value is not None:
                if not 0 <= value < vocab_size:
                    raise ConvertError(f"{source.where}: {key} {value} is outside the vocabulary (0 .. {vocab_size - 1})")
                return value
        if fallback is not None:
            text = tok.get(fallback, str, None)
            if text is not None and vocab.id_of(text) >= 0:
                return vocab.id_of(text)
        if default is not None:
            return default
        raise ConvertError(f"config.json lacks \"{key}\"")

    eos, bos = token_id("eos_token_id", "eos_token"), token_id("bos_token_id", "bos_token")
    start = token_id("decoder_start_token_id", None, bos)
    # The runs never read the pad id; the tokenizer's pad token stands in when config.json has none.
    pad = token_id("pad_token_id", "pad_token", eos)
    theta, factor = rope_theta(c, 10000.0), partial_rotary_factor(c, PARTIAL_ROTARY)

    m = Model("moonshine")
    m.str("stt.variant", variant)
    for side, layers in (("encoder", "encoder_num_hidden_layers"), ("decoder", "decoder_num_hidden_layers")):
        m.u32(f"stt.moonshine.{side}.n_layers", c.positive(layers))
        m.u32(f"stt.moonshine.{side}.d_model", d)
        m.u32(f"stt.moonshine.{side}.n_heads", heads)
        m.u32(f"stt.moonshine.{side}.n_kv_heads", heads)
        m.u32(f"stt.moonshine.{side}.ffn_dim", f)
    m.str("stt.moonshine.encoder.activation", "gelu")
    m.str("stt.moonshine.decoder.activation", "silu")
    m.u32("stt.moonshine.decoder.vocab_size", vocab_size)
    m.u32("stt.moonshine.decoder.max_position_embeddings", c.positive("max_position_embeddings"))
    m.bool("stt.moonshine.decoder.tie_word_embeddings", True)
    m.u32("stt.moonshine.bos_token_id", bos)
    m.u32("stt.moonshine.eos_token_id", eos)
    m.u32("stt.moonshine.pad_token_id", pad)
    m.u32("stt.moonshine.decoder_start_token_id", start)
    m.f32("stt.moonshine.partial_rotary_factor", factor)
    m.f32("stt.moonshine.rope_theta", theta)
    m.bool("stt.moonshine.attention_bias", False)
    m.u32("stt.moonshine.pad_head_dim_to_multiple_of", c.get("pad_head_dim_to_multiple_of", int, 0))
    m.i32s("stt.moonshine.conv_stem.channels", [d, 2 * d, d])
    m.i32s("stt.moonshine.conv_stem.kernel_sizes", list(KERNELS))
    m.i32s("stt.moonshine.conv_stem.strides", list(STRIDES))
    m.u32("stt.moonshine.conv_stem.groupnorm_num_groups", 1)
    m.f32("stt.moonshine.conv_stem.groupnorm_eps", GROUPNORM_EPS)
    add_front_end(m, FrontEnd(type="raw", sample_rate=SAMPLE_RATE))
    m.bool("stt.capability.lang_detect", False)
    m.bool("stt.capability.translate", False)
    m.bool("stt.capability.timestamps", False)
    m.strs("general.languages", ["en"])

    add_pieces(m, "bpe" if vocab.kind == "BPE" else "unigram", vocab.pieces,
               types=token_types(vocab_size, vocab.special))
    if vocab.id_of("<unk>") >= 0:
        m.u32("tokenizer.ggml.unknown_token_id", vocab.id_of("<unk>"))
    m.u32("tokenizer.ggml.bos_token_id", bos)
    m.u32("tokenizer.ggml.eos_token_id", eos)
    tensors.add(m, ckpt, entries)
    return m
