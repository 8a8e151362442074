"""Cohere ASR (CohereAsrForConditionalGeneration): a FastConformer encoder, a projection to the
decoder's width, and a Transformer decoder with a stored position table and its own head. The
weights are published under their original training names, which transformers renames on loading."""
import re
from dataclasses import replace
from pathlib import Path

from . import tensors
from .base import add_pieces, control_ids, feature_extractor, linear, norm, tied_copy, token_id, token_types, vec
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config
from .front_end import add_front_end
from .gguf_out import Kind, Model
from .parakeet_encoder import (_check_architecture as _check_encoder, _entries as _parakeet_entries, _uses_bias,
                               add_encoder_keys, front_end_of, grouped_products)
from .tensors import Entry
from .tokenizer_json import read_vocabulary

MODEL_TYPES = ("cohere_asr",)
# What a download fetches besides the weights.
FILES = ["config.json", "processor_config.json", "tokenizer.json"]

# The languages the processor builds a prompt for.
LANGUAGES = ("ar", "de", "el", "en", "es", "fr", "it", "ja", "ko", "nl", "pl", "pt", "vi", "zh")
# The pieces of the prompt the engine builds around the language.
PROMPT = ("▁", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|pnc|>", "<|noitn|>",
          "<|notimestamp|>", "<|nodiarize|>")

# The encoder's names as published, against the names transformers gives the same tensors.
_ENCODER_NAMES = (
    (r"^encoder\.subsampling\.layers\.", "model.encoder.pre_encode.conv."),
    (r"^encoder\.subsampling\.linear\.", "model.encoder.pre_encode.out."),
    (r"\.self_attn\.q_proj\.", ".self_attn.linear_q."),
    (r"\.self_attn\.k_proj\.", ".self_attn.linear_k."),
    (r"\.self_attn\.v_proj\.", ".self_attn.linear_v."),
    (r"\.self_attn\.o_proj\.", ".self_attn.linear_out."),
    (r"\.self_attn\.relative_k_proj\.", ".self_attn.linear_pos."),
    (r"\.self_attn\.bias_u$", ".self_attn.pos_bias_u"),
    (r"\.self_attn\.bias_v$", ".self_attn.pos_bias_v"),
    (r"\.conv\.norm\.", ".conv.batch_norm."),
    (r"^encoder\.", "model.encoder."),
)

_DECODER = "model.transf_decoder._decoder"
_EMBEDDING = "model.transf_decoder._embedding"
_HEAD = "log_softmax.mlp.layer0"
_ACTIVATIONS = ("relu", "silu", "swish")


def _published(name: str) -> str:
    for pattern, replacement in _ENCODER_NAMES:
        name = re.sub(pattern, replacement, name)
    return name


def _encoder_entries(e: Config, mels: int) -> list[Entry]:
    return [Entry(_published(x.source), x.target, x.kind, x.shape) for x in _parakeet_entries(e, mels)]


def _decoder_entries(c: Config, d: int, vocab: int) -> list[Entry]:
    D, F, P = c.positive("hidden_size"), c.positive("intermediate_size"), c.positive("max_position_embeddings")
    out = linear("model.encoder_decoder_proj", "enc_dec_proj", D, d)
    out += [Entry(f"{_EMBEDDING}.token_embedding.weight", "dec.embed.token.weight", Kind.MATRIX, (vocab, D)),
            Entry(f"{_EMBEDDING}.position_embedding.pos_enc", "dec.embed.pos_enc", Kind.F32, (P, D))]
    out += norm(f"{_EMBEDDING}.layer_norm", "dec.embed.norm", D)
    for i in range(c.positive("num_hidden_layers")):
        src, dst = f"{_DECODER}.layers.{i}", f"dec.blocks.{i}"
        out += norm(f"{src}.layer_norm_1", f"{dst}.norm_self", D)
        for sub, attn in (("first_sub_layer", "self_attn"), ("second_sub_layer", "cross_attn")):
            for net, short in (("query_net", "q"), ("key_net", "k"), ("value_net", "v"), ("out_projection", "out")):
                out += linear(f"{src}.{sub}.{net}", f"{dst}.{attn}.{short}", D, D)
        out += norm(f"{src}.layer_norm_2", f"{dst}.norm_cross", D)
        out += norm(f"{src}.layer_norm_3", f"{dst}.norm_ff", D)
        out += linear(f"{src}.third_sub_layer.dense_in", f"{dst}.ff.dense_in", F, D)
        out += linear(f"{src}.third_sub_layer.dense_out", f"{dst}.ff.dense_out", D, F)
    out += norm(f"{_DECODER}.final_layer_norm", "dec.final_norm", D)
    out.append(vec(f"{_HEAD}.bias", "head.bias", vocab))
    return out


def _check_architecture(c: Config, e: Config) -> None:
    _check_encoder(e)
    if not _uses_bias(e):
        raise ConvertError(f"{e.where}: an encoder without biases is not a Cohere ASR layout the engine runs")
    if e.positive("num_mel_bins") != 128:
        raise ConvertError(f"{e.where}: num_mel_bins {e.get('num_mel_bins', int)} is not the 128 the engine's "
                           "Cohere ASR encoder takes")
    D, heads = c.positive("hidden_size"), c.positive("num_attention_heads")
    if D % heads:
        raise ConvertError(f"config.json: hidden_size {D} does not split into {heads} heads")
    if c.get("num_key_value_heads", int, heads) != heads:
        raise ConvertError(f"config.json: num_key_value_heads {c.get('num_key_value_heads', int)} is not "
                           f"num_attention_heads {heads}: the engine's Cohere ASR decoder has no grouped heads")
    if c.get("head_dim", int, D // heads) != D // heads:
        raise ConvertError(f"config.json: head_dim {c.get('head_dim', int)} is not hidden_size / "
                           f"num_attention_heads ({D // heads})")
    if not c.get("attention_bias", bool, True):
        raise ConvertError("config.json: attention_bias false is not a Cohere ASR layout the engine runs")
    if c.get("hidden_act", str, "relu") not in _ACTIVATIONS:
        raise ConvertError(f"config.json: hidden_act \"{c.get('hidden_act', str)}\" is not one the engine's Cohere "
                           f"ASR decoder runs ({', '.join(_ACTIVATIONS)})")


def _add_front_end(m: Model, pre: Config, mels: int) -> None:
    if pre.positive("feature_size", mels) != mels:
        raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not num_mel_bins {mels}")
    # The class dithers unless told not to, and its STFT pads each end with zeros.
    dither = pre.get("dither", float, 1e-5)
    add_front_end(m, replace(front_end_of(pre, mels), dither=dither, pad_mode="constant"))


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    e = c.section("encoder_config")
    _check_architecture(c, e)
    vocab_size, mels = c.positive("vocab_size"), e.positive("num_mel_bins")
    tied = c.get("tie_word_embeddings", bool, False)
    entries = _encoder_entries(e, mels) + _decoder_entries(c, e.positive("hidden_size"), vocab_size)
    if not tied:
        entries.append(Entry(f"{_HEAD}.weight", "head.weight", Kind.MATRIX, (vocab_size, c.positive("hidden_size"))))
    # A tied model may still store the head's weight as a copy of the token table.
    stored = tied_copy(ckpt, f"{_HEAD}.weight", f"{_EMBEDDING}.token_embedding.weight")
    tensors.check(ckpt, entries, lambda name: name.endswith(".num_batches_tracked") or tied and stored(name))
    vocab = read_vocabulary(folder, vocab_size)

    def token(text: str) -> int:
        return token_id(vocab, text)

    for piece in PROMPT:
        token(piece)
    languages = [code for code in LANGUAGES if vocab.id_of(f"<|{code}|>") >= 0]
    if not languages:
        raise ConvertError("tokenizer.json has no language token the prompt takes (<|en|>, <|de|>, ...)")

    m = Model("cohere_asr")
    m.str("stt.variant", variant)
    add_encoder_keys(m, "stt.cohere.encoder", e, True, e.get("scale_input", bool, False))
    for key, value in (("n_layers", c.positive("num_hidden_layers")), ("hidden_size", c.positive("hidden_size")),
                       ("n_heads", c.positive("num_attention_heads")), ("inner_size", c.positive("intermediate_size")),
                       ("max_seq_len", c.positive("max_position_embeddings"))):
        m.u32(f"stt.cohere.decoder.{key}", value)
    m.str("stt.cohere.decoder.activation", c.get("hidden_act", str, "relu"))
    bos = c.get("bos_token_id", int, token("<|startoftranscript|>"))
    # Without a start token, generate() starts from the bos token.
    m.u32("stt.cohere.decoder_start_token_id", c.get("decoder_start_token_id", int, bos))
    # The class returns the head's raw scores.
    m.bool("stt.cohere.head.log_softmax", False)
    m.bool("stt.cohere.head.tied_weights", tied)
    _add_front_end(m, feature_extractor(folder, older_file=False), mels)
    m.strs("general.languages", languages)
    m.bool("stt.capability.translate", False)
    # Without a language the prompt says English: the model cannot tell the language spoken.
    m.bool("stt.capability.lang_detect", False)

    add_pieces(m, "bpe", vocab.pieces, types=token_types(vocab_size, control_ids(vocab)), merges=vocab.merges)
    m.u32("tokenizer.ggml.eos_token_id", c.get("eos_token_id", int, token("<|endoftext|>")))
    m.u32("tokenizer.ggml.bos_token_id", bos)
    if vocab.id_of("<unk>") >= 0:
        m.u32("tokenizer.ggml.unknown_token_id", vocab.id_of("<unk>"))
    tensors.add(m, ckpt, entries)
    m.grouped |= grouped_products(entries)
    return m
