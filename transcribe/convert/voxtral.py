"""Voxtral (VoxtralForConditionalGeneration): a Whisper-style audio tower over fixed windows, a
projector that merges groups of its frames into the decoder's width, and a Llama decoder prompted
between [INST] and [/INST]. The vocabulary, its control tokens and the audio geometry the prompt is
built with are mistral-common's tekken.json."""
from pathlib import Path

from . import mel, tensors
from .base import add_pieces, rope_theta, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .front_end import FrontEnd, add_front_end, add_tables
from .gguf_out import Kind, Model
from .mistral import Tekken, saved_names
from .tensors import Entry

MODEL_TYPES = ("voxtral",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "processor_config.json", "tekken.json"]

# The model card's languages, which the translation instruction names.
LANGUAGES = ("en", "es", "fr", "pt", "hi", "de", "nl", "it")
# The control tokens the engine's prompts are made of.
CONTROLS = ("<s>", "</s>", "[INST]", "[/INST]", "[BEGIN_AUDIO]", "[AUDIO]", "[TRANSCRIBE]")

# What the class takes for a key config.json leaves out (a save writes only what differs from these):
# the tower's defaults, and the language model's as VoxtralConfig fills them over Llama's.
_AUDIO_DEFAULTS = dict(hidden_size=1280, intermediate_size=5120, num_hidden_layers=32, num_attention_heads=20,
                       num_mel_bins=128, max_source_positions=1500, activation_function="gelu")
_TEXT_DEFAULTS = dict(model_type="llama", vocab_size=131072, hidden_size=3072, intermediate_size=8192,
                      num_hidden_layers=30, num_attention_heads=32, num_key_value_heads=8,
                      max_position_embeddings=131072, rms_norm_eps=1e-5, rope_theta=1e8, head_dim=128,
                      hidden_act="silu")

def _sizes(a: Config, t: Config) -> dict:
    D, Fe = a.positive("hidden_size"), a.positive("intermediate_size")
    heads = a.positive("num_attention_heads")
    if D % heads:
        raise ConvertError(f"{a.where}: hidden_size {D} does not split into {heads} heads")
    # The projector reads the tower's output in rows of intermediate_size: that many / hidden_size frames.
    if Fe % D:
        raise ConvertError(f"{a.where}: intermediate_size {Fe} is not a whole number of hidden_size {D} frames, "
                           "which the projector takes at a time")
    P = a.positive("max_source_positions")
    if P % (Fe // D):
        raise ConvertError(f"{a.where}: max_source_positions {P} is not a multiple of the projector's "
                           f"{Fe // D} frames")
    H, th = t.positive("hidden_size"), t.positive("num_attention_heads")
    hd = t.get("head_dim", int, None) or H // th
    if hd <= 0:
        raise ConvertError(f"{t.where}: \"head_dim\" must be positive, not {hd}")
    return dict(D=D, Fe=Fe, M=a.positive("num_mel_bins"), P=P, Le=a.positive("num_hidden_layers"), He=heads,
                ds=Fe // D, H=H, Fd=t.positive("intermediate_size"), V=t.positive("vocab_size"),
                Q=th * hd, K=t.positive("num_key_value_heads") * hd, Ld=t.positive("num_hidden_layers"), hd=hd,
                heads=th, kv=t.positive("num_key_value_heads"))


def _entries(s: dict, name, head_from_table: bool) -> list[Entry]:
    def e(src, dst, kind, *shape):
        return Entry(name(src), dst, kind, tuple(shape))

    D, Fe, H, Fd = s["D"], s["Fe"], s["H"], s["Fd"]
    out = [e("audio_tower.conv1.weight", "enc.conv.0.weight", Kind.CONV, D, s["M"], 3),
           e("audio_tower.conv1.bias", "enc.conv.0.bias", Kind.F32, D),
           e("audio_tower.conv2.weight", "enc.conv.1.weight", Kind.CONV, D, D, 3),
           e("audio_tower.conv2.bias", "enc.conv.1.bias", Kind.F32, D),
           e("audio_tower.embed_positions.weight", "enc.pos_emb.weight", Kind.F32, s["P"], D),
           e("audio_tower.layer_norm.weight", "enc.ln_post.weight", Kind.F32, D),
           e("audio_tower.layer_norm.bias", "enc.ln_post.bias", Kind.F32, D)]
    for i in range(s["Le"]):
        src, dst = f"audio_tower.layers.{i}", f"enc.blocks.{i}"
        for a, b in (("self_attn_layer_norm", "norm_attn"), ("final_layer_norm", "norm_ffn")):
            out += [e(f"{src}.{a}.weight", f"{dst}.{b}.weight", Kind.F32, D),
                    e(f"{src}.{a}.bias", f"{dst}.{b}.bias", Kind.F32, D)]
        for a, b, bias in (("q_proj", "q", True), ("k_proj", "k", False), ("v_proj", "v", True),
                           ("out_proj", "out", True)):
            out.append(e(f"{src}.self_attn.{a}.weight", f"{dst}.attn.{b}.weight", Kind.MATRIX, D, D))
            if bias:
                out.append(e(f"{src}.self_attn.{a}.bias", f"{dst}.attn.{b}.bias", Kind.F32, D))
        out += [e(f"{src}.fc1.weight", f"{dst}.ffn.fc1.weight", Kind.MATRIX, Fe, D),
                e(f"{src}.fc1.bias", f"{dst}.ffn.fc1.bias", Kind.F32, Fe),
                e(f"{src}.fc2.weight", f"{dst}.ffn.fc2.weight", Kind.MATRIX, D, Fe),
                e(f"{src}.fc2.bias", f"{dst}.ffn.fc2.bias", Kind.F32, D)]
    out += [e("multi_modal_projector.linear_1.weight", "proj.linear_1.weight", Kind.MATRIX, H, Fe),
            e("multi_modal_projector.linear_2.weight", "proj.linear_2.weight", Kind.MATRIX, H, H),
            e("language_model.model.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX, s["V"], H)]
    head = "language_model.model.embed_tokens.weight" if head_from_table else "language_model.lm_head.weight"
    out.append(e(head, "dec.output.weight", Kind.MATRIX, s["V"], H))
    for i in range(s["Ld"]):
        src, dst = f"language_model.model.layers.{i}", f"dec.blocks.{i}"
        out += [e(f"{src}.input_layernorm.weight", f"{dst}.norm_attn.weight", Kind.F32, H),
                e(f"{src}.post_attention_layernorm.weight", f"{dst}.norm_ffn.weight", Kind.F32, H),
                e(f"{src}.self_attn.q_proj.weight", f"{dst}.attn.q.weight", Kind.MATRIX, s["Q"], H),
                e(f"{src}.self_attn.k_proj.weight", f"{dst}.attn.k.weight", Kind.MATRIX, s["K"], H),
                e(f"{src}.self_attn.v_proj.weight", f"{dst}.attn.v.weight", Kind.MATRIX, s["K"], H),
                e(f"{src}.self_attn.o_proj.weight", f"{dst}.attn.o.weight", Kind.MATRIX, H, s["Q"]),
                e(f"{src}.mlp.gate_proj.weight", f"{dst}.ffn.gate.weight", Kind.MATRIX, Fd, H),
                e(f"{src}.mlp.up_proj.weight", f"{dst}.ffn.up.weight", Kind.MATRIX, Fd, H),
                e(f"{src}.mlp.down_proj.weight", f"{dst}.ffn.down.weight", Kind.MATRIX, H, Fd)]
    out.append(e("language_model.model.norm.weight", "dec.output_norm.weight", Kind.F32, H))
    return out


def _check_architecture(c: Config, a: Config, t: Config, s: dict) -> None:
    if a.get("activation_function", str, "gelu") != "gelu":
        raise ConvertError(f"{a.where}: activation_function \"{a.get('activation_function', str)}\" is not gelu")
    if c.get("projector_hidden_act", str, "gelu") != "gelu":
        raise ConvertError(f"config.json: projector_hidden_act \"{c.get('projector_hidden_act', str)}\" is not gelu")
    if t.get("model_type", str, "llama") not in ("llama", "mistral"):
        raise ConvertError(f"{t.where}: model_type \"{t.get('model_type', str)}\" is not the Llama decoder the "
                           "engine runs")
    if t.get("hidden_act", str, "silu") not in ("silu", "swish"):
        raise ConvertError(f"{t.where}: hidden_act \"{t.get('hidden_act', str)}\" is not silu")
    if s["heads"] % s["kv"]:
        raise ConvertError(f"{t.where}: num_attention_heads {s['heads']} is not a multiple of num_key_value_heads "
                           f"{s['kv']}")
    for key in ("attention_bias", "mlp_bias"):
        if t.get(key, bool, False):
            raise ConvertError(f"{t.where}: {key} true; the engine's decoder has no biases")
    if t.get("sliding_window", int, None) is not None:
        raise ConvertError(f"{t.where}: sliding_window {t.get('sliding_window', int)}; the engine's decoder "
                           "attends over the whole context")
    if t.get("pretraining_tp", int, 1) != 1:
        raise ConvertError(f"{t.where}: pretraining_tp {t.get('pretraining_tp', int)} is not 1")


def _front_end(folder: Path) -> Config:
    # Older repositories keep the feature extractor in preprocessor_config.json, newer saves
    # under "feature_extractor" in processor_config.json.
    for name in ("preprocessor_config.json", "processor_config.json"):
        doc = read_optional_json(folder / name)
        if doc:
            return Config(doc.get("feature_extractor", doc), name)
    return Config({}, "preprocessor_config.json")  # Whisper's extractor at its defaults


def _window(pre: Config, tk: Tekken, s: dict) -> tuple[int, int, int]:
    """The window the encoder takes (samples, mel frames, seconds), as the feature extractor, the
    tower and the tokenizer's audio section each have it: they must agree, or the prompt would hold
    another number of audio placeholders than the projector gives rows."""
    rate, hop = pre.positive("sampling_rate", 16000), pre.positive("hop_length", 160)
    seconds = pre.positive("chunk_length", 30)
    samples = pre.positive("n_samples", seconds * rate)
    frames = pre.positive("nb_max_frames", samples // hop)
    if samples // hop != frames:
        raise ConvertError(f"{pre.where}: n_samples {samples} gives {samples // hop} frames at hop_length {hop}, "
                           f"not nb_max_frames {frames}")
    if frames != 2 * s["P"]:
        raise ConvertError(f"{pre.where}: nb_max_frames {frames} is not twice the tower's max_source_positions "
                           f"{s['P']} (its second convolution halves the frames)")
    a = tk.audio
    if a.get("transcription_format", str, "instruct") != "instruct":
        raise ConvertError(f"{a.where}: transcription_format \"{a.get('transcription_format', str)}\" is not the "
                           "instruct one this model is prompted with")
    if a.positive("sampling_rate") != rate:
        raise ConvertError(f"{a.where}: sampling_rate {a.get('sampling_rate', int)} is not the feature "
                           f"extractor's {rate}")
    chunk = a.get("chunk_length_s", float, None)
    if chunk is None or round(chunk * rate) != samples:
        raise ConvertError(f"{a.where}: chunk_length_s {chunk} does not pad the audio to the encoder's windows of "
                           f"{samples} samples")
    enc = a.section("audio_encoding_config")
    if enc.positive("hop_length") != hop or enc.positive("num_mel_bins") != s["M"]:
        raise ConvertError(f"{enc.where}: hop_length {enc.get('hop_length', int)} and num_mel_bins "
                           f"{enc.get('num_mel_bins', int)} are not the model's {hop} and {s['M']}")
    per_token = int(int(rate // a.get("frame_rate", float)) / hop)
    if per_token < 1 or -(-frames // per_token) != s["P"] // s["ds"]:
        raise ConvertError(f"{a.where}: frame_rate {a.get('frame_rate', float)} gives {-(-frames // max(per_token, 1))} "
                           f"audio tokens a window; the projector gives {s['P'] // s['ds']}")
    return samples, frames, seconds


def _add_front_end(m: Model, pre: Config, mels: int, window: tuple[int, int, int]) -> None:
    rate, n_fft = pre.positive("sampling_rate", 16000), pre.positive("n_fft", 400)
    if pre.positive("feature_size", mels) != mels:
        raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not num_mel_bins {mels}")
    if pre.get("dither", float, 0.0) != 0.0:
        raise ConvertError(f"{pre.where}: dither {pre.get('dither', float)}; the engine's front end does not dither")
    samples, frames, seconds = window
    # Whisper's: log10, floored 8 below the clip's maximum, then (x + 4) / 4, the last frame dropped.
    add_front_end(m, FrontEnd(num_mels=mels, sample_rate=rate, n_fft=n_fft, hop_length=pre.positive("hop_length", 160),
                              normalize="per_utterance", center=True, mel_norm="slaney", chunk_length=seconds,
                              n_samples=samples, nb_max_frames=frames))
    add_tables(m, mel.slaney_filterbank(rate, n_fft, mels, 0.0, rate / 2), mel.hann_periodic(n_fft))


def _eos(folder: Path, tk: Tekken) -> int:
    eos = tk.id_of("</s>")
    gen = read_optional_json(folder / "generation_config.json").get("eos_token_id", eos)
    if (eos not in gen) if isinstance(gen, list) else gen != eos:
        raise ConvertError(f"generation_config.json: eos_token_id {gen} is not tekken.json's </s> ({eos}), the "
                           "one end the engine stops at")
    return eos


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    a, t = c.section("audio_config"), c.section("text_config")
    a = Config({**_AUDIO_DEFAULTS, **a.values}, a.where)
    t = Config({**_TEXT_DEFAULTS, **t.values}, t.where)
    s = _sizes(a, t)
    _check_architecture(c, a, t, s)
    # Mistral's own layout keeps query and key rows in its interleaved rotary order, not the halves the class uses.
    name = saved_names(ckpt, ("layers.", "mm_whisper_embeddings", "tok_embeddings", "output."),
                       "these are Mistral's consolidated weights (consolidated.safetensors, params.json), "
                       "whose rotary layout the converter does not take; convert the transformers layout "
                       "(config.json with model*.safetensors) of the same repository")
    tied = t.get("tie_word_embeddings", bool, c.get("tie_word_embeddings", bool, False))
    # The class reads a stored head even when the config says tied; a tied save without one takes
    # the token table.
    from_table = tied and name("language_model.lm_head.weight") not in ckpt.names()
    entries = _entries(s, name, from_table)
    tensors.check(ckpt, entries)

    tk = Tekken(folder, s["V"])
    audio_id = c.get("audio_token_id", int)
    if tk.id_of("[AUDIO]") != audio_id:
        raise ConvertError(f"config.json: audio_token_id {audio_id} is not tekken.json's [AUDIO] "
                           f"({tk.id_of('[AUDIO]')})")
    for text in CONTROLS:
        tk.id_of(text)
    pre = _front_end(folder)
    window = _window(pre, tk, s)

    m = Model("voxtral")
    m.str("stt.variant", variant)
    for key, value in (("n_layers", s["Le"]), ("d_model", s["D"]), ("n_heads", s["He"]),
                       ("head_dim", s["D"] // s["He"]), ("ffn_dim", s["Fe"]), ("num_mel_bins", s["M"]),
                       ("max_source_positions", s["P"])):
        m.u32(f"stt.voxtral.encoder.{key}", value)
    m.str("stt.voxtral.encoder.activation", "gelu")
    m.u32("stt.voxtral.projector.downsample_factor", s["ds"])
    m.u32("stt.voxtral.projector.input_dim", s["Fe"])
    m.str("stt.voxtral.projector.hidden_act", "gelu")
    for key, value in (("n_layers", s["Ld"]), ("hidden_size", s["H"]), ("intermediate_size", s["Fd"]),
                       ("n_heads", s["heads"]), ("n_kv_heads", s["kv"]), ("head_dim", s["hd"]),
                       ("max_position_embeddings", t.positive("max_position_embeddings")), ("vocab_size", s["V"])):
        m.u32(f"stt.voxtral.decoder.{key}", value)
    m.str("stt.voxtral.decoder.hidden_act", "silu")
    m.f32("stt.voxtral.decoder.rms_norm_eps", t.get("rms_norm_eps", float, 1e-5))
    m.f32("stt.voxtral.decoder.rope_theta", rope_theta(t))
    m.bool("stt.voxtral.decoder.tie_word_embeddings", tied)
    m.u32("stt.voxtral.audio_token_id", audio_id)
    _add_front_end(m, pre, s["M"], window)
    m.strs("general.languages", list(LANGUAGES))
    # The instruction names any of them as the target.
    m.strs("stt.translation.target_languages", list(LANGUAGES))
    m.bool("stt.capability.translate", True)

    # Tekken splits text as Qwen2 does but for runs of capitals, contractions and a slash after
    # punctuation, which the prompt texts ("lang:<code>", "Translate this to <Language>.") do not hold.
    add_pieces(m, "gpt2", tk.pieces, pre="qwen2", types=token_types(s["V"], range(tk.n_special)), merges=tk.merges())
    m.u32("tokenizer.ggml.bos_token_id", tk.id_of("<s>"))
    m.u32("tokenizer.ggml.eos_token_id", _eos(folder, tk))
    if "<unk>" in tk.special:
        m.u32("tokenizer.ggml.unknown_token_id", tk.id_of("<unk>"))
    tensors.add(m, ckpt, entries)
    return m
