"""Real-time Voxtral (VoxtralRealtimeForConditionalGeneration): a causal convolution stem and a
sliding-window rotary encoder, a projector over four stacked encoder frames, and a Mistral decoder
with a time-conditioned gain on every feed-forward norm and its head tied to the token table. The
vocabulary and the streaming settings (delay, left padding) are mistral-common's tekken.json."""
import math
from pathlib import Path

import numpy as np

from . import mel, tensors
from .base import add_pieces, rope_theta, tied_copy, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .front_end import FrontEnd, add_front_end, add_tables
from .gguf_out import Kind, Model
from .mistral import Tekken, saved_names
from .tensors import Entry

MODEL_TYPES = ("voxtral_realtime",)
# What a download fetches besides the weights.
FILES = ["config.json", "processor_config.json", "preprocessor_config.json", "tekken.json"]

# The model card's languages.
LANGUAGES = ("ar", "de", "en", "es", "fr", "hi", "it", "ja", "ko", "nl", "pt", "ru", "zh")
# The engine pads every clip with this many audio tokens of silence on the left.
LEFT_PAD_TOKENS = 32
# The class's time embedding: sinusoids of the decoder's width over this base.
TIME_THETA = 10000.0

def _entries(a: Config, t: Config, ds: int, ada: int, name) -> list[Entry]:
    D, Fe, M = a.positive("hidden_size"), a.positive("intermediate_size"), a.positive("num_mel_bins")
    Q = a.positive("num_attention_heads") * a.positive("head_dim")
    Hd, Fd, V = t.positive("hidden_size"), t.positive("intermediate_size"), t.positive("vocab_size")
    hd = t.positive("head_dim")
    Qd, Kd = t.positive("num_attention_heads") * hd, t.positive("num_key_value_heads") * hd

    def e(src, dst, kind, *shape):
        return Entry(name(src), dst, kind, tuple(shape))

    out = [e("audio_tower.embedder.conv1.weight", "enc.conv.0.weight", Kind.CONV, D, M, 3),
           e("audio_tower.embedder.conv1.bias", "enc.conv.0.bias", Kind.F32, D),
           e("audio_tower.embedder.conv2.weight", "enc.conv.1.weight", Kind.CONV, D, D, 3),
           e("audio_tower.embedder.conv2.bias", "enc.conv.1.bias", Kind.F32, D),
           e("audio_tower.norm.weight", "enc.final_norm.weight", Kind.F32, D)]
    for i in range(a.positive("num_hidden_layers")):
        s, d = f"audio_tower.layers.{i}", f"enc.blocks.{i}"
        out += [e(f"{s}.self_attn_layer_norm.weight", f"{d}.norm_attn.weight", Kind.F32, D),
                e(f"{s}.self_attn.q_proj.weight", f"{d}.attn.q.weight", Kind.MATRIX, Q, D),
                e(f"{s}.self_attn.q_proj.bias", f"{d}.attn.q.bias", Kind.F32, Q),
                e(f"{s}.self_attn.k_proj.weight", f"{d}.attn.k.weight", Kind.MATRIX, Q, D),
                e(f"{s}.self_attn.v_proj.weight", f"{d}.attn.v.weight", Kind.MATRIX, Q, D),
                e(f"{s}.self_attn.v_proj.bias", f"{d}.attn.v.bias", Kind.F32, Q),
                e(f"{s}.self_attn.o_proj.weight", f"{d}.attn.out.weight", Kind.MATRIX, D, Q),
                e(f"{s}.self_attn.o_proj.bias", f"{d}.attn.out.bias", Kind.F32, D),
                e(f"{s}.final_layer_norm.weight", f"{d}.norm_ffn.weight", Kind.F32, D),
                e(f"{s}.mlp.gate_proj.weight", f"{d}.ffn.gate.weight", Kind.MATRIX, Fe, D),
                e(f"{s}.mlp.up_proj.weight", f"{d}.ffn.up.weight", Kind.MATRIX, Fe, D),
                e(f"{s}.mlp.down_proj.weight", f"{d}.ffn.down.weight", Kind.MATRIX, D, Fe),
                e(f"{s}.mlp.down_proj.bias", f"{d}.ffn.down.bias", Kind.F32, D)]
    out += [e("multi_modal_projector.linear_1.weight", "proj.linear_1.weight", Kind.MATRIX, Hd, D * ds),
            e("multi_modal_projector.linear_2.weight", "proj.linear_2.weight", Kind.MATRIX, Hd, Hd),
            e("language_model.model.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX, V, Hd)]
    for i in range(t.positive("num_hidden_layers")):
        s, d = f"language_model.model.layers.{i}", f"dec.blocks.{i}"
        out += [e(f"{s}.input_layernorm.weight", f"{d}.norm_attn.weight", Kind.F32, Hd),
                e(f"{s}.post_attention_layernorm.weight", f"{d}.norm_ffn.weight", Kind.F32, Hd),
                e(f"{s}.self_attn.q_proj.weight", f"{d}.attn.q.weight", Kind.MATRIX, Qd, Hd),
                e(f"{s}.self_attn.k_proj.weight", f"{d}.attn.k.weight", Kind.MATRIX, Kd, Hd),
                e(f"{s}.self_attn.v_proj.weight", f"{d}.attn.v.weight", Kind.MATRIX, Kd, Hd),
                e(f"{s}.self_attn.o_proj.weight", f"{d}.attn.o.weight", Kind.MATRIX, Hd, Qd),
                e(f"{s}.mlp.gate_proj.weight", f"{d}.ffn.gate.weight", Kind.MATRIX, Fd, Hd),
                e(f"{s}.mlp.up_proj.weight", f"{d}.ffn.up.weight", Kind.MATRIX, Fd, Hd),
                e(f"{s}.mlp.down_proj.weight", f"{d}.ffn.down.weight", Kind.MATRIX, Hd, Fd),
                e(f"{s}.ada_rms_norm.linear1.weight", f"{d}.ada.linear_1.weight", Kind.MATRIX, ada, Hd),
                e(f"{s}.ada_rms_norm.linear2.weight", f"{d}.ada.linear_2.weight", Kind.MATRIX, Hd, ada)]
    out.append(e("language_model.model.norm.weight", "dec.output_norm.weight", Kind.F32, Hd))
    return out


# The class's values for the keys a save leaves out (it writes only those that differ).
_TOP = {"projector_hidden_act": "gelu", "audio_length_per_tok": 8, "default_num_delay_tokens": 6,
        "downsample_factor": 4, "tie_word_embeddings": True}
_AUDIO = {"hidden_size": 1280, "intermediate_size": 5120, "num_hidden_layers": 32, "num_attention_heads": 32,
          "head_dim": 64, "num_mel_bins": 128, "max_position_embeddings": 1500, "rms_norm_eps": 1e-5,
          "hidden_act": "silu", "sliding_window": 750,
          "rope_parameters": {"rope_type": "default", "rope_theta": 10000.0}}
_TEXT = {"vocab_size": 131072, "hidden_size": 3072, "intermediate_size": 9216, "num_hidden_layers": 26,
         "num_attention_heads": 32, "num_key_value_heads": 8, "head_dim": 128, "hidden_act": "silu",
         "max_position_embeddings": 131072, "rms_norm_eps": 1e-5, "sliding_window": 8192, "tie_word_embeddings": True,
         "rope_parameters": {"rope_type": "default", "rope_theta": 1000000.0}}


def _with_defaults(c: Config, defaults: dict) -> Config:
    for key in ("sliding_window",):
        if key in c.values and c.values[key] is None:
            raise ConvertError(f"{c.where}: sliding_window null; the engine's real-time Voxtral attends within a "
                               "window")
    return Config({**defaults, **{k: v for k, v in c.values.items() if v is not None}}, c.where)


def _check_architecture(c: Config, a: Config, t: Config) -> None:
    for where, key, want in ((t, "hidden_act", ("silu", "swish")), (a, "hidden_act", ("silu", "swish")),
                             (c, "projector_hidden_act", ("gelu",))):
        if where.get(key, str) not in want:
            raise ConvertError(f"{where.where}: {key} \"{where.get(key, str)}\" is not one the engine runs "
                               f"({', '.join(want)})")
    heads, kv = t.positive("num_attention_heads"), t.positive("num_key_value_heads")
    if heads % kv:
        raise ConvertError(f"{t.where}: num_attention_heads {heads} is not a multiple of num_key_value_heads {kv}")
    if not c.get("tie_word_embeddings", bool, True) or not t.get("tie_word_embeddings", bool, True):
        raise ConvertError("config.json: tie_word_embeddings false; the engine's decoder takes its head from the "
                           "token table")
    ds, per_token = c.positive("downsample_factor"), c.positive("audio_length_per_tok")
    if per_token != 2 * ds:
        raise ConvertError(f"config.json: audio_length_per_tok {per_token} is not twice downsample_factor {ds}, "
                           "the mel frames one audio token spans after the stem's stride of 2")


def _front_end(folder: Path) -> Config:
    for name in ("processor_config.json", "preprocessor_config.json"):
        doc = read_optional_json(folder / name)
        if doc:
            return Config(doc.get("feature_extractor", doc), name)
    return Config({}, "processor_config.json")  # the class's defaults


def _delay_tokens(audio: Config, hop: int, per_token: int) -> int:
    """The processor's delay in audio tokens: transcription_delay_ms as samples, then frames, then tokens."""
    samples = int(audio.get("transcription_delay_ms", float) / 1000.0 * audio.positive("sampling_rate"))
    frames = math.ceil(samples / hop - 1) if samples % hop else samples // hop
    return math.ceil(frames / per_token)


def _check_tokenizer_audio(tk: Tekken, pre: Config, mels: int, per_token: int) -> int:
    a = tk.audio
    if a.get("transcription_format", str, "instruct") != "streaming":
        raise ConvertError(f"{a.where}: transcription_format \"{a.get('transcription_format', str, 'instruct')}\" "
                           "is not the streaming one this model is prompted with")
    enc = a.section("audio_encoding_config")
    for key, here, there in (("num_mel_bins", enc.positive("num_mel_bins"), mels),
                             ("hop_length", enc.positive("hop_length"), pre.positive("hop_length", 160)),
                             ("window_size", enc.positive("window_size"), pre.positive("win_length", 400))):
        if here != there:
            raise ConvertError(f"{enc.where}: {key} {here} is not the feature extractor's and model's {there}")
    samples_per_token = int(a.positive("sampling_rate") // a.get("frame_rate", float))
    if samples_per_token != per_token * enc.positive("hop_length"):
        raise ConvertError(f"{a.where}: frame_rate {a.get('frame_rate', float)} gives {samples_per_token} samples an "
                           f"audio token, not audio_length_per_tok {per_token} frames of {enc.positive('hop_length')}")
    left = a.get("streaming_n_left_pad_tokens", int)
    if left != LEFT_PAD_TOKENS:
        raise ConvertError(f"{a.where}: streaming_n_left_pad_tokens {left} is not the {LEFT_PAD_TOKENS} the engine "
                           "pads with")
    return _delay_tokens(a, enc.positive("hop_length"), per_token)


def _add_front_end(m: Model, pre: Config, mels: int) -> None:
    rate, n_fft = pre.positive("sampling_rate", 16000), pre.positive("n_fft", 400)
    if pre.positive("feature_size", mels) != mels:
        raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not num_mel_bins {mels}")
    if pre.positive("win_length", 400) != n_fft:
        raise ConvertError(f"{pre.where}: win_length {pre.get('win_length', int)} is not n_fft {n_fft}: the class "
                           "windows every frame with a Hann window of n_fft samples")
    top = pre.get("global_log_mel_max", float, 1.5)
    # log10, floored 8 below the fixed ceiling (or the clip's own maximum without one), then (x + 4) / 4.
    add_front_end(m, FrontEnd(num_mels=mels, sample_rate=rate, n_fft=n_fft, hop_length=pre.positive("hop_length", 160),
                              normalize="global" if top is not None else "per_utterance",
                              global_log_mel_max=top if top is not None else 0.0, f_max=8000.0))
    add_tables(m, mel.slaney_filterbank(rate, n_fft, mels, 0.0, 8000.0), mel.hann_periodic(n_fft))


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = _with_defaults(Config(config, "config.json"), _TOP)
    a = _with_defaults(c.section("audio_config"), _AUDIO)
    t = _with_defaults(c.section("text_config"), _TEXT)
    _check_architecture(c, a, t)
    name = saved_names(ckpt, ("layers.", "mm_streams_embeddings", "tok_embeddings"),
                       "these are Mistral's consolidated weights (consolidated.safetensors); convert the "
                       "transformers layout (model.safetensors) of the same repository")
    ds, per_token = c.positive("downsample_factor"), c.positive("audio_length_per_tok")
    mels = a.positive("num_mel_bins")
    Hd, V = t.positive("hidden_size"), t.positive("vocab_size")
    ada_name = name("language_model.model.layers.0.ada_rms_norm.linear1.weight")
    if ada_name not in ckpt.names():
        raise ConvertError(f"the checkpoint lacks tensor \"{ada_name}\"")
    ada = ckpt.shape(ada_name)[0]
    entries = _entries(a, t, ds, ada, name)
    embed = name("language_model.model.embed_tokens.weight")
    tensors.check(ckpt, entries, tied_copy(ckpt, name("language_model.lm_head.weight"), embed))

    pre = _front_end(folder)
    tk = Tekken(folder, V)
    delay = _check_tokenizer_audio(tk, pre, mels, per_token)
    bos, eos, pad = tk.id_of("<s>"), tk.id_of("</s>"), tk.id_of("[STREAMING_PAD]")

    m = Model("voxtral_realtime")
    m.str("stt.variant", variant)
    e, d = "stt.voxtral_realtime.encoder.", "stt.voxtral_realtime.decoder."
    heads = a.positive("num_attention_heads")
    for key, value in (("n_layers", a.positive("num_hidden_layers")), ("d_model", a.positive("hidden_size")),
                       ("n_heads", heads), ("n_kv_heads", heads), ("head_dim", a.positive("head_dim")),
                       ("ffn_dim", a.positive("intermediate_size")), ("num_mel_bins", mels),
                       ("max_position_embeddings", a.positive("max_position_embeddings")),
                       ("sliding_window", a.positive("sliding_window"))):
        m.u32(e + key, value)
    m.f32(e + "rope_theta", rope_theta(a))
    m.f32(e + "rms_norm_eps", a.get("rms_norm_eps", float))
    m.str(e + "hidden_act", a.get("hidden_act", str))
    m.u32("stt.voxtral_realtime.projector.downsample_factor", ds)
    m.u32("stt.voxtral_realtime.projector.input_dim", a.positive("hidden_size") * ds)
    m.str("stt.voxtral_realtime.projector.hidden_act", c.get("projector_hidden_act", str))
    m.u32("stt.voxtral_realtime.projector.audio_length_per_tok", per_token)
    for key, value in (("n_layers", t.positive("num_hidden_layers")), ("hidden_size", Hd),
                       ("intermediate_size", t.positive("intermediate_size")),
                       ("n_heads", t.positive("num_attention_heads")),
                       ("n_kv_heads", t.positive("num_key_value_heads")),
                       ("head_dim", t.positive("head_dim")), ("sliding_window", t.positive("sliding_window")),
                       ("max_position_embeddings", t.positive("max_position_embeddings")), ("vocab_size", V)):
        m.u32(d + key, value)
    m.str(d + "hidden_act", t.get("hidden_act", str))
    m.f32(d + "rms_norm_eps", t.get("rms_norm_eps", float))
    m.f32(d + "rope_theta", rope_theta(t))
    m.bool(d + "tie_word_embeddings", True)
    # The delay the processor hands the class, from the tokenizer's streaming settings.
    m.u32("stt.voxtral_realtime.time.default_num_delay_tokens", delay)
    m.f32("stt.voxtral_realtime.time.embed_theta", TIME_THETA)
    m.u32("stt.voxtral_realtime.time.embed_dim", Hd)
    m.u32("stt.voxtral_realtime.time.ada_hidden", ada)
    m.u32("stt.voxtral_realtime.streaming_pad_token_id", pad)
    _add_front_end(m, pre, mels)
    m.strs("general.languages", list(LANGUAGES))
    m.bool("stt.capability.translate", False)

    add_pieces(m, "gpt2", tk.pieces, types=token_types(V, range(tk.n_special)))
    m.u32("tokenizer.ggml.bos_token_id", bos)
    m.u32("tokenizer.ggml.eos_token_id", eos)
    m.u32("tokenizer.ggml.unknown_token_id", tk.id_of("<unk>"))
    tensors.add(m, ckpt, entries)
    # The class computes these frequencies at load (a buffer it does not save).
    half = Hd // 2
    inv_freq = np.exp(-math.log(TIME_THETA) * np.arange(half, dtype=np.float32) / half).astype(np.float32)
    m.tensor("dec.time_embed.inv_freq", Kind.F32, inv_freq.shape, lambda: inv_freq)
    return m
