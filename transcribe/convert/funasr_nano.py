"""FunASR-Nano (FunAsrNanoForConditionalGeneration): a SAN-M audio tower over stacked Kaldi filter
banks, an adaptor (two linears and a few Transformer layers) into the language model's width, and a
Qwen3 language model answering a chat prompt in which the adaptor's rows take the audio
placeholders' places. The tower's one list of layers becomes the engine's two stacks: the
transcription layers up to the first normalised output, then the timestamp layers."""
from pathlib import Path

import numpy as np

from . import chat_template
from .base import add_pieces, linear, norm, refusal, rope_theta, tied_copy, token_id, token_types, vec
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, added_tokens, read_json, read_optional_json
from .front_end import add_front_end, kaldi_fbank_lfr
from .gguf_out import Kind, Model
from .tensors import Entry, check
from .tokenizer_json import Vocabulary, read_vocabulary

MODEL_TYPES = ("fun_asr_nano",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", "processor_config.json", "preprocessor_config.json",
         "tokenizer.json", "tokenizer_config.json", "chat_template.jinja", "chat_template.json"]

# The pieces the engine builds its prompt from, in the order it looks them up.
CHAT_PIECES = ("<|im_start|>", "<|im_end|>", "Ċ", "system", "user", "assistant")
# The languages the processor names in its instruction.
LANGUAGES = ("zh", "en", "ja")

_TOWER, _PROJECTOR, _LM = "model.audio_tower", "model.multi_modal_projector", "model.language_model"
_PROMPT_PIECE = ", which the prompt is built from"  # what a missing token is needed for


class _Fused:
    """One model-file tensor made of checkpoint tensors joined along their first axis (the
    attention's q, k and v, which the engine reads as one product)."""

    def __init__(self, target: str, kind: Kind, parts: list[Entry]):
        self.target, self.kind, self.parts = target, kind, parts
        self.shape = (sum(p.shape[0] for p in parts), *parts[0].shape[1:])


def _sanm_layer(src: str, dst: str, width: int, d: int, ff: int, kernel: int) -> tuple[list[Entry], list]:
    attn = f"{src}.self_attn"
    qkv = [Entry(f"{attn}.{p}_proj.weight", "", Kind.MATRIX, (d, width)) for p in "qkv"]
    bias = [Entry(f"{attn}.{p}_proj.bias", "", Kind.F32, (d,)) for p in "qkv"]
    plain = (norm(f"{src}.input_layernorm", f"{dst}.norm_attn", width)
             + linear(f"{attn}.o_proj", f"{dst}.attn.out", d, d)
             + [Entry(f"{attn}.fsmn.conv.weight", f"{dst}.attn.fsmn.weight", Kind.CONV, (d, 1, kernel))]
             + norm(f"{src}.post_attention_layernorm", f"{dst}.norm_ffn", d)
             + linear(f"{src}.mlp.fc1", f"{dst}.ffn.fc1", ff, d)
             + linear(f"{src}.mlp.fc2", f"{dst}.ffn.fc2", d, ff))
    fused = [_Fused(f"{dst}.attn.qkv.weight", Kind.MATRIX, qkv), _Fused(f"{dst}.attn.qkv.bias", Kind.F32, bias)]
    return plain, fused


def _tower(a: Config) -> tuple[list[Entry], list]:
    d, ff, kernel = a.positive("hidden_size"), a.positive("intermediate_size"), a.positive("fsmn_kernel_size")
    width = a.positive("num_mel_bins") * a.positive("num_stacked_frames")
    layers, stamps = a.positive("num_hidden_layers"), a.positive("num_timestamp_prediction_layers")
    main = layers - stamps
    plain, fused = [], []
    for i in range(layers):
        dst = ("enc.encoders0.0" if i == 0 else f"enc.encoders.{i - 1}" if i < main else f"enc.tp_encoders.{i - main}")
        p, f = _sanm_layer(f"{_TOWER}.layers.{i}", dst, width if i == 0 else d, d, ff, kernel)
        plain += p
        fused += f
    plain += norm(f"{_TOWER}.layers.{main - 1}.final_layernorm", "enc.after_norm", d)
    plain += norm(f"{_TOWER}.layers.{layers - 1}.final_layernorm", "enc.tp_norm", d)
    return plain, fused


def _projector(a: Config, p: Config) -> list[Entry]:
    e, mid, h, f = (a.positive("hidden_size"), p.positive("projector_hidden_size"), p.positive("hidden_size"),
                    p.positive("intermediate_size"))
    out = linear(f"{_PROJECTOR}.linear_1", "adaptor.linear1", mid, e) + linear(f"{_PROJECTOR}.linear_2",
                                                                                 "adaptor.linear2", h, mid)
    for i in range(p.get("num_hidden_layers", int)):
        src, dst = f"{_PROJECTOR}.layers.{i}", f"adaptor.blocks.{i}"
        out += norm(f"{src}.input_layernorm", f"{dst}.norm_attn", h)
        for short, name in (("q", "q"), ("k", "k"), ("v", "v"), ("o", "out")):
            out += linear(f"{src}.self_attn.{short}_proj", f"{dst}.attn.{name}", h, h)
        out += norm(f"{src}.post_attention_layernorm", f"{dst}.norm_ffn", h)
        out += linear(f"{src}.mlp.fc1", f"{dst}.ffn.fc1", f, h) + linear(f"{src}.mlp.fc2", f"{dst}.ffn.fc2", h, f)
    return out


def _language_model(t: Config) -> list[Entry]:
    h, n, vocab = t.positive("hidden_size"), t.positive("intermediate_size"), t.positive("vocab_size")
    heads, kv = t.positive("num_attention_heads"), t.positive("num_key_value_heads")
    hd = t.positive("head_dim", h // heads)
    out = [Entry(f"{_LM}.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX, (vocab, h))]
    for i in range(t.positive("num_hidden_layers")):
        src, dst = f"{_LM}.layers.{i}", f"dec.layers.{i}"
        out += [vec(f"{src}.input_layernorm.weight", f"{dst}.norm_attn.weight", h),
                vec(f"{src}.post_attention_layernorm.weight", f"{dst}.norm_ffn.weight", h)]
        out += (linear(f"{src}.self_attn.q_proj", f"{dst}.attn.q", heads * hd, h, False)
                + linear(f"{src}.self_attn.k_proj", f"{dst}.attn.k", kv * hd, h, False)
                + linear(f"{src}.self_attn.v_proj", f"{dst}.attn.v", kv * hd, h, False)
                + linear(f"{src}.self_attn.o_proj", f"{dst}.attn.o", h, heads * hd, False))
        out += [vec(f"{src}.self_attn.q_norm.weight", f"{dst}.attn.q_norm.weight", hd),
                vec(f"{src}.self_attn.k_norm.weight", f"{dst}.attn.k_norm.weight", hd)]
        out += (linear(f"{src}.mlp.gate_proj", f"{dst}.ffn.gate", n, h, False)
                + linear(f"{src}.mlp.up_proj", f"{dst}.ffn.up", n, h, False)
                + linear(f"{src}.mlp.down_proj", f"{dst}.ffn.down", h, n, False))
    return out + [vec(f"{_LM}.norm.weight", "dec.output_norm.weight", h)]


def _check_tower(a: Config) -> None:
    d, heads = a.positive("hidden_size"), a.positive("num_attention_heads")
    layers, stamps = a.positive("num_hidden_layers"), a.get("num_timestamp_prediction_layers", int)
    width = a.positive("num_mel_bins") * a.positive("num_stacked_frames")
    if d % heads:
        raise refusal(a.where, "num_attention_heads", heads, f"hidden_size {d} does not split into that many heads")
    if not 1 <= stamps <= layers - 2:
        raise refusal(a.where, "num_timestamp_prediction_layers", stamps,
                      f"the engine runs at least two transcription layers and one timestamp layer after them "
                      f"(num_hidden_layers {layers})")
    if width == d:
        raise ConvertError(f"{a.where}: num_mel_bins x num_stacked_frames is hidden_size {d}, which gives the first "
                           "layer a residual the engine's tower does not add")
    kernel = a.positive("fsmn_kernel_size")
    if kernel % 2 == 0:
        raise refusal(a.where, "fsmn_kernel_size", kernel, "the engine's memory block is centred on an odd kernel")
    if a.get("hidden_act", str, "relu") != "relu":
        raise refusal(a.where, "hidden_act", a.get("hidden_act", str), "the engine's tower runs relu")


def _check_projector(a: Config, p: Config, t: Config) -> None:
    h, heads = p.positive("hidden_size"), p.positive("num_attention_heads")
    if h != t.positive("hidden_size"):
        raise refusal(p.where, "hidden_size", h, f"the language model is {t.get('hidden_size', int)} wide")
    if h % heads:
        raise refusal(p.where, "num_attention_heads", heads, f"hidden_size {h} does not split into that many heads")
    for key in ("hidden_act", "projector_hidden_act"):
        if p.get(key, str, "relu") != "relu":
            raise refusal(p.where, key, p.get(key, str), "the engine's adaptor runs relu")


def _check_language_model(t: Config) -> None:
    if t.get("model_type", str, "qwen3") != "qwen3":
        raise refusal(t.where, "model_type", t.get("model_type", str), "the engine's decoder is Qwen3's")
    heads, kv = t.positive("num_attention_heads"), t.positive("num_key_value_heads")
    if heads % kv:
        raise refusal(t.where, "num_key_value_heads", kv, f"num_attention_heads {heads} does not group into them")
    if t.get("attention_bias", bool, False):
        raise refusal(t.where, "attention_bias", True, "the engine's decoder has no attention biases")
    if t.get("use_sliding_window", bool, False):
        raise refusal(t.where, "use_sliding_window", True, "the engine's decoder attends over the whole context")
    if t.get("hidden_act", str, "silu") not in ("silu", "swish"):
        raise refusal(t.where, "hidden_act", t.get("hidden_act", str), "the engine's decoder runs silu")


def _tied(c: Config, t: Config) -> None:
    """The head is the token table."""
    if not (c.get("tie_word_embeddings", bool, True) and t.get("tie_word_embeddings", bool, True)):
        raise ConvertError("config.json: tie_word_embeddings false is not supported: the engine's head is the "
                           "token table")


def _front_end(folder: Path) -> Config:
    for name in ("processor_config.json", "preprocessor_config.json"):
        doc = read_optional_json(folder / name)
        if isinstance(doc.get("feature_extractor"), dict):
            return Config(doc["feature_extractor"], f"{name} \"feature_extractor\"")
        if doc.get("feature_extractor_type"):
            return Config(doc, name)
    return Config({}, "processor_config.json")  # the published defaults


def _add_front_end(m: Model, pre: Config, a: Config) -> None:
    mels, stacked = a.positive("num_mel_bins"), a.positive("num_stacked_frames")
    if pre.positive("feature_size", mels) != mels:
        raise refusal(pre.where, "feature_size", pre.get("feature_size", int), f"the tower takes {mels} mel bins")
    if pre.positive("num_frames_lfr", stacked) != stacked:
        raise refusal(pre.where, "num_frames_lfr", pre.get("num_frames_lfr", int),
                      f"the tower takes {stacked} stacked frames")
    if pre.get("window", str, "hamming") != "hamming":
        raise refusal(pre.where, "window", pre.get("window", str), "the engine's filter banks use a Hamming window")
    rate = pre.positive("sampling_rate", 16000)
    win = rate * pre.positive("frame_length", 25) // 1000
    hop = rate * pre.positive("frame_shift", 10) // 1000
    # The class's filter banks read the samples as they are, not scaled to 16-bit steps.
    add_front_end(m, kaldi_fbank_lfr(num_mels=mels, sample_rate=rate, win_length=win, hop_length=hop, normalize="none",
                                     upscale_samples=False, lfr_m=stacked, lfr_n=pre.positive("stride_lfr", 6),
                                     apply_cmvn=False))


def _vocabulary(folder: Path, size: int) -> Vocabulary:
    """tokenizer.json's tokens, and past them up to the embedding's rows (Qwen's tables are padded to
    a round size) pieces that no text becomes, as control tokens."""
    path = folder / "tokenizer.json"
    doc = read_json(path) if path.is_file() else {}
    model = doc.get("model") or {}
    vocab = model.get("vocab") or {} if isinstance(model, dict) else {}
    ids = [*(vocab.values() if isinstance(vocab, dict) else ()), *(a.get("id") for a in added_tokens(doc, path))]
    count = max((i for i in ids if isinstance(i, int)), default=size - 1) + 1
    if count > size:
        raise ConvertError(f"{path} has ids up to {count - 1}, past the {size} rows of the token table")
    vocab = read_vocabulary(folder, count)
    for i in range(count, size):
        vocab.pieces.append(f"<|unused_{i}|>")
        vocab.special.add(i)
    return vocab


def _end_token(c: Config, t: Config, vocab: Vocabulary, folder: Path) -> int:
    """The token generate() stops on: the generation config's, else the model's, else <|im_end|>."""
    gen = read_optional_json(folder / "generation_config.json").get("eos_token_id")
    for value in (gen, c.get("eos_token_id", object, None), t.get("eos_token_id", object, None)):
        ids = value if isinstance(value, list) else [value] if isinstance(value, int) else []
        if ids:
            im_end = vocab.id_of("<|im_end|>")
            # The engine stops on one token: the turn's end when the model stops on several.
            return im_end if im_end in ids else ids[0]
    return token_id(vocab, "<|im_end|>", _PROMPT_PIECE)


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    a, p, t = c.section("audio_config"), c.section("adaptor_config"), c.section("text_config")
    _check_tower(a)
    _check_projector(a, p, t)
    _check_language_model(t)
    theta = rope_theta(t)
    plain, fused = _tower(a)
    plain += _projector(a, p) + _language_model(t)
    sources = plain + [e for f in fused for e in f.parts]
    _tied(c, t)
    check(ckpt, sources, tied_copy(ckpt, "lm_head.weight", f"{_LM}.embed_tokens.weight"))
    vocab_size = t.positive("vocab_size")
    vocab = _vocabulary(folder, vocab_size)
    for piece in CHAT_PIECES:
        token_id(vocab, piece, _PROMPT_PIECE)
    template = chat_template.read(folder)

    d, heads = a.positive("hidden_size"), a.positive("num_attention_heads")
    layers, stamps = a.positive("num_hidden_layers"), a.get("num_timestamp_prediction_layers", int)
    h, ah = p.positive("hidden_size"), p.positive("num_attention_heads")
    m = Model("funasr_nano")
    m.str("stt.variant", variant)
    enc = "stt.funasr_nano.encoder."
    for key, value in (("n_blocks", layers - stamps), ("tp_blocks", stamps), ("d_model", d),
                       ("d_input", a.positive("num_mel_bins") * a.positive("num_stacked_frames")),
                       ("n_heads", heads), ("d_ff", a.positive("intermediate_size")),
                       ("kernel_size", a.positive("fsmn_kernel_size")), ("sanm_shift", 0)):
        m.u32(enc + key, value)
    m.str(enc + "attention_type", "sanm")
    m.bool(enc + "normalize_before", True)
    ad = "stt.funasr_nano.adaptor."
    for key, value in (("n_blocks", p.get("num_hidden_layers", int)), ("encoder_dim", d), ("llm_dim", h),
                       ("pre_ffn_dim", p.positive("projector_hidden_size")),
                       ("block_ffn_dim", p.positive("intermediate_size")), ("n_heads", ah), ("d_head", h // ah),
                       ("downsample_rate", 1)):
        m.u32(ad + key, value)
    m.f32(ad + "layer_norm_eps", p.get("layer_norm_eps", float, 1e-5))
    m.str(ad + "activation", "relu")
    # Every adaptor row takes a placeholder of its own.
    m.bool(ad + "use_low_frame_rate", False)
    dec = "stt.funasr_nano.decoder."
    t_heads = t.positive("num_attention_heads")
    for key, value in (("n_layers", t.positive("num_hidden_layers")), ("hidden_size", t.positive("hidden_size")),
                       ("intermediate_size", t.positive("intermediate_size")), ("n_heads", t_heads),
                       ("n_kv_heads", t.positive("num_key_value_heads")),
                       ("head_dim", t.positive("head_dim", t.positive("hidden_size") // t_heads)),
                       ("vocab_size", vocab_size), ("max_position_embeddings", t.positive("max_position_embeddings"))):
        m.u32(dec + key, value)
    m.f32(dec + "rms_norm_eps", t.get("rms_norm_eps", float, 1e-6))
    m.f32(dec + "rope_theta", theta)
    m.bool(dec + "tie_word_embeddings", True)
    m.str(dec + "activation", t.get("hidden_act", str, "silu"))
    _add_front_end(m, _front_end(folder), a)
    m.strs("general.languages", list(LANGUAGES))
    m.bool("stt.capability.translate", False)

    add_pieces(m, "gpt2", vocab.pieces, pre="qwen2", types=token_types(vocab_size, vocab.special), merges=vocab.merges)
    m.u32("tokenizer.ggml.eos_token_id", _end_token(c, t, vocab, folder))
    m.str("tokenizer.chat_template", template)

    for e in plain + fused:
        if isinstance(e, _Fused):
            m.tensor(e.target, e.kind, e.shape,
                     lambda e=e: np.concatenate([ckpt.array(part.source) for part in e.parts], axis=0))
        else:
            m.tensor(e.target, e.kind, e.shape, lambda e=e: ckpt.array(e.source))
    return m
