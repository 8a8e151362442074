"""Canary (nvidia/canary-*, transformers layout): the Parakeet encoder and a pre-norm transformer
decoder with fixed sinusoidal positions, steered by a prompt of language and task tokens; it
transcribes 25 European languages and translates between English and each of the others."""
import math
from dataclasses import replace
from pathlib import Path

import numpy as np

from . import tensors
from .base import add_pieces, control_ids, feature_extractor, is_copy, linear, norm, token_types, vec
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, check_table
from .front_end import add_front_end
from .gguf_out import Kind, Model
from .parakeet_encoder import (FRONT_END_FILES, _check_architecture, _entries, _uses_bias, add_encoder_keys,
                               front_end_of, grouped_products)
from .tensors import Entry
from .tokenizer_json import Vocabulary, read_vocabulary

MODEL_TYPES = ("canary",)
# What a download fetches besides the weights.
FILES = ["config.json", *FRONT_END_FILES, "tokenizer.json"]

# The languages the published processor takes, in its order; a tokenizer holds a token for many more.
LANGUAGES = ("bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it", "lv", "lt", "mt", "pl",
             "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk")
# Translation runs from English into each other language and from each back into English.
PIVOT = "en"
ACTIVATIONS = ("relu", "silu", "swish")  # the decoder activations the engine runs

# The prompt's special tokens by the model file's key; the first three must be there.
_REQUIRED = {"startoftranscript_id": "<|startoftranscript|>", "endoftext_id": "<|endoftext|>", "pad_id": "<pad>"}
_OPTIONAL = {"startofcontext_id": "<|startofcontext|>", "nospeech_id": "<|nospeech|>", "pnc_id": "<|pnc|>",
             "nopnc_id": "<|nopnc|>", "itn_id": "<|itn|>", "noitn_id": "<|noitn|>", "timestamp_id": "<|timestamp|>",
             "notimestamp_id": "<|notimestamp|>", "diarize_id": "<|diarize|>", "nodiarize_id": "<|nodiarize|>",
             "spkchange_id": "<|spkchange|>", "audioseparator_id": "<|audioseparator|>"}
# What the published prompt holds besides the languages: the engine cannot build it without these.
_PROMPT = ("<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>",
           "<|notimestamp|>", "<|nodiarize|>")


def positions(rows: int, width: int) -> np.ndarray:
    """The decoder's position table as the class computes it: for row p and j < width / 2, the
    sine of p times the j-th rate in column j and its cosine in column width / 2 + j (all sines
    first), divided by sqrt(width), in single precision."""
    check_table("decoder's position table", rows, width)
    half = width // 2
    if half < 2:
        raise ConvertError(f"a position table of width {width} has no rates to compute")
    rate = math.log(10000 ** ((width - 2) / width)) / (half - 1)
    # Each product rounded to single precision as the class rounds it; sine, cosine and exponent
    # taken in double and rounded once.
    exponent = np.float32(-rate) * np.arange(half, dtype=np.float32)
    inv = np.exp(exponent.astype(np.float64)).astype(np.float32)
    angle = (np.arange(rows).astype(np.float32)[:, None] * inv[None, :]).astype(np.float64)
    table = np.concatenate([np.sin(angle), np.cos(angle)], axis=1).astype(np.float32)
    return table / np.float32(math.sqrt(width))


def _decoder(d: Config, vocab: int) -> list[Entry]:
    D, F = d.positive("hidden_size"), d.positive("intermediate_size")
    out = [Entry("model.decoder.embed_tokens.weight", "dec.embed.token.weight", Kind.MATRIX, (vocab, D))]
    out += norm("model.decoder.embedding_layernorm", "dec.embed.norm", D)
    for i in range(d.positive("num_hidden_layers")):
        src, dst = f"model.decoder.layers.{i}", f"dec.layer.{i}"
        out += norm(f"{src}.input_layernorm", f"{dst}.norm1", D)
        for p in "qkvo":
            out += linear(f"{src}.self_attn.{p}_proj", f"{dst}.self_attn.{p}", D, D)
        out += norm(f"{src}.post_attention_layernorm", f"{dst}.norm2", D)
        for p in "qkvo":
            out += linear(f"{src}.encoder_attn.{p}_proj", f"{dst}.cross_attn.{p}", D, D)
        out += norm(f"{src}.final_layernorm", f"{dst}.norm3", D)
        out += linear(f"{src}.mlp.fc1", f"{dst}.ffn.up", F, D) + linear(f"{src}.mlp.fc2", f"{dst}.ffn.down", D, F)
    out += norm("model.decoder.norm", "dec.norm", D)
    out.append(vec("proj_out.bias", "dec.head.bias", vocab))
    return out


def _check_decoder(d: Config, encoder_width: int) -> None:
    D, heads = d.positive("hidden_size"), d.positive("num_attention_heads")
    if D % heads:
        raise ConvertError(f"{d.where}: hidden_size {D} does not split into {heads} heads")
    if D % 2 or D < 4:
        raise ConvertError(f"{d.where}: hidden_size {D} gives no sine and cosine halves for the positions")
    wanted = {"num_key_value_heads": heads, "head_dim": D // heads, "attention_bias": True}
    for key, value in wanted.items():
        got = d.get(key, type(value), value)
        if got != value:
            raise ConvertError(f"{d.where}: \"{key}\" {got!r} is not a Canary layout the engine runs ({value!r})")
    activation = d.get("hidden_act", str, "relu")
    if activation not in ACTIVATIONS:
        raise ConvertError(f"{d.where}: \"hidden_act\" {activation!r} is not a decoder activation the engine runs "
                           f"({', '.join(ACTIVATIONS)})")
    if D != encoder_width:
        raise ConvertError(f"{d.where}: hidden_size {D} differs from the encoder's {encoder_width}, and the layout "
                           "has no projection between them")


def _check_encoder(e: Config) -> None:
    _check_architecture(e)
    if not _uses_bias(e):
        raise ConvertError(f"{e.where}: an encoder without biases is not a Canary layout the engine runs")


def _head(c: Config, ckpt: Checkpoint, vocab: int, width: int) -> Entry:
    """proj_out.weight, or the embedding when a tied save left it out."""
    tied = c.get("tie_word_embeddings", bool, True)
    if "proj_out.weight" not in ckpt.names():
        if not tied:
            raise ConvertError("the checkpoint lacks tensor \"proj_out.weight\" (config.json does not tie the head "
                               "to the embedding)")
        return Entry("model.decoder.embed_tokens.weight", "dec.head.weight", Kind.MATRIX, (vocab, width))
    head = Entry("proj_out.weight", "dec.head.weight", Kind.MATRIX, (vocab, width))
    if tied and ckpt.shape("proj_out.weight") == head.shape and \
            not is_copy(ckpt, "proj_out.weight", "model.decoder.embed_tokens.weight"):
        # The class would read the embedding; a file with another head says something else.
        raise ConvertError("config.json ties the head to the embedding, but proj_out.weight differs from "
                           "model.decoder.embed_tokens.weight")
    return head


def _add_vocabulary(m: Model, vocab: Vocabulary, c: Config) -> None:
    never_text = {vocab.id_of("<pad>"), vocab.id_of("<unk>")} - {-1}
    control = control_ids(vocab) | never_text
    if vocab.kind != "BPE":
        raise ConvertError(f"tokenizer.json: a {vocab.kind or 'typeless'} tokenizer is not a Canary vocabulary (BPE)")
    add_pieces(m, "bpe", vocab.pieces, types=token_types(len(vocab.pieces), control))
    for key, value in (("eos_token_id", c.get("eos_token_id", int)), ("bos_token_id", c.get("bos_token_id", int, -1))):
        if value == -1 and key == "bos_token_id":
            continue
        if not 0 <= value < len(vocab.pieces):
            raise ConvertError(f"config.json: \"{key}\" {value} is not a token of tokenizer.json")
        m.u32(f"tokenizer.ggml.{key}", value)
    if vocab.id_of("<unk>") >= 0:
        m.u32("tokenizer.ggml.unknown_token_id", vocab.id_of("<unk>"))


def _add_prompt_tokens(m: Model, vocab: Vocabulary, c: Config) -> None:
    for piece in _PROMPT:
        if vocab.id_of(piece) < 0:
            raise ConvertError(f"tokenizer.json has no {piece}, which every Canary prompt holds")
    m.str("stt.canary.tokenizer.prompt_format", "canary2")
    m.bool("stt.canary.tokenizer.single_sp", False)
    for key, piece in _REQUIRED.items():
        if vocab.id_of(piece) < 0:
            raise ConvertError(f"tokenizer.json has no {piece}")
        m.i32(f"stt.canary.special.{key}", vocab.id_of(piece))
    for key, piece in _OPTIONAL.items():
        if vocab.id_of(piece) >= 0:
            m.i32(f"stt.canary.special.{key}", vocab.id_of(piece))
    eos = c.get("eos_token_id", int, -1)
    if eos != vocab.id_of("<|endoftext|>"):
        raise ConvertError(f"config.json: \"eos_token_id\" {eos} is not <|endoftext|> ({vocab.id_of('<|endoftext|>')})")
    languages = [code for code in LANGUAGES if vocab.id_of(f"<|{code}|>") >= 0]
    if not languages:
        raise ConvertError(f"tokenizer.json has a token for none of the languages {', '.join(LANGUAGES)}")
    m.strs("general.languages", languages)
    for code in languages:
        m.i32(f"stt.canary.special.lang.{code}_id", vocab.id_of(f"<|{code}|>"))
    others = [code for code in languages if code != PIVOT] if PIVOT in languages else []
    m.bool("stt.capability.translate", bool(others))
    m.bool("stt.capability.lang_detect", False)
    if others:
        m.strs("stt.translation.target_languages", languages)
        m.strs("stt.translation.pairs", [p for code in others for p in (f"{PIVOT}>{code}", f"{code}>{PIVOT}")])


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    e, d = c.section("encoder_config"), c.section("decoder_config")
    _check_encoder(e)
    width = e.positive("hidden_size")
    _check_decoder(d, width)
    vocab_size = c.positive("vocab_size")
    if d.positive("vocab_size", vocab_size) != vocab_size:
        raise ConvertError(f"{d.where}: vocab_size {d.get('vocab_size', int)} is not config.json's {vocab_size}")
    pre = feature_extractor(folder)
    mels = e.positive("num_mel_bins")
    if pre.positive("feature_size", mels) != mels:
        raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not num_mel_bins {mels}")
    rows = d.positive("max_position_embeddings")

    entries = [replace(x, source=f"model.{x.source}") for x in _entries(e, mels)] + _decoder(d, vocab_size)
    entries.append(_head(c, ckpt, vocab_size, width))
    tensors.check(ckpt, entries, lambda name: name.endswith(".num_batches_tracked"))
    vocab = read_vocabulary(folder, vocab_size)

    m = Model("canary")
    m.str("stt.variant", variant)
    add_encoder_keys(m, "stt.canary.encoder", e, True, e.get("scale_input", bool, False))
    for key, value in (("n_layers", d.positive("num_hidden_layers")), ("d_model", width),
                       ("n_heads", d.positive("num_attention_heads")), ("d_ff", d.positive("intermediate_size")),
                       ("max_position", rows), ("vocab_size", vocab_size)):
        m.u32(f"stt.canary.decoder.{key}", value)
    m.str("stt.canary.decoder.activation", d.get("hidden_act", str, "relu"))
    m.bool("stt.canary.decoder.pre_ln", True)
    m.bool("stt.canary.decoder.learn_positional_encodings", False)
    m.bool("stt.canary.decoder.encoder_decoder_proj", False)
    _add_prompt_tokens(m, vocab, c)
    # The published feature extractor pads the edges with zeros, and normalises and keeps only the
    # frames of the samples themselves.
    add_front_end(m, replace(front_end_of(pre, mels), pad_mode="constant"))
    _add_vocabulary(m, vocab, c)
    tensors.add(m, ckpt, entries)
    m.grouped |= grouped_products(entries)
    m.tensor("dec.embed.pos_enc", Kind.F32, (rows, width), lambda: positions(rows, width))
    return m
