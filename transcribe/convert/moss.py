"""MOSS Transcribe Diarize (transformers layout): a Whisper-style audio tower over 30-second windows,
a projector over groups of its frames (two linears and a layer norm of its own) and a Qwen3
language model with its head tied to the embedding; it writes speaker tags and time markers
between the words. The prompt is the chat template's for one audio, tokenized here."""
from pathlib import Path

from . import chat_template, mel, tensors
from .base import add_pieces, linear, norm, rope_theta, tied_copy, token_id, token_types, vec
from .byte_bpe import ByteBpe
from .chat_template import render
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .front_end import FrontEnd, add_front_end, add_tables
from .gguf_out import Kind, Model
from .tensors import Entry
from .tokenizer_json import read_vocabulary

MODEL_TYPES = ("moss_transcribe_diarize",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", "processor_config.json", "preprocessor_config.json",
         "tokenizer.json", "tokenizer_config.json", "chat_template.jinja", "chat_template.json"]

_TOWER = "model.audio_tower"
_PROJECTOR = "model.multi_modal_projector"
_LM = "model.language_model"
_HEAD = "lm_head.weight"
_EMBED = f"{_LM}.embed_tokens.weight"
# The projector's activations the engine runs.
_ACTIVATIONS = ("silu", "swish")


def _tower(a: Config) -> list[Entry]:
    d, mels, f = a.positive("hidden_size"), a.positive("num_mel_bins"), a.positive("intermediate_size")
    out = [Entry(f"{_TOWER}.conv1.weight", "enc.conv.0.weight", Kind.CONV, (d, mels, 3)),
           vec(f"{_TOWER}.conv1.bias", "enc.conv.0.bias", d),
           Entry(f"{_TOWER}.conv2.weight", "enc.conv.1.weight", Kind.CONV, (d, d, 3)),
           vec(f"{_TOWER}.conv2.bias", "enc.conv.1.bias", d),
           Entry(f"{_TOWER}.embed_positions.weight", "enc.pos_emb.weight", Kind.F32,
                 (a.positive("max_source_positions"), d)),
           *norm(f"{_TOWER}.layer_norm", "enc.final_norm", d)]
    for i in range(a.positive("num_hidden_layers")):
        src, dst = f"{_TOWER}.layers.{i}", f"enc.blocks.{i}"
        out += norm(f"{src}.self_attn_layer_norm", f"{dst}.norm_attn", d)
        for short, proj, bias in (("q", "q_proj", True), ("k", "k_proj", False), ("v", "v_proj", True),
                                  ("out", "out_proj", True)):
            out.append(Entry(f"{src}.self_attn.{proj}.weight", f"{dst}.attn.{short}.weight", Kind.MATRIX, (d, d)))
            if bias:
                out.append(vec(f"{src}.self_attn.{proj}.bias", f"{dst}.attn.{short}.bias", d))
        out += norm(f"{src}.final_layer_norm", f"{dst}.norm_ffn", d)
        out += linear(f"{src}.fc1", f"{dst}.ffn.fc1", f, d) + linear(f"{src}.fc2", f"{dst}.ffn.fc2", d, f)
    return out


def _projector(width_in: int, width: int) -> list[Entry]:
    return (linear(f"{_PROJECTOR}.linear_1", "adaptor.fc1", width, width_in)
            + linear(f"{_PROJECTOR}.linear_2", "adaptor.fc2", width, width)
            + norm(f"{_PROJECTOR}.norm", "adaptor.norm_out", width))


def _language_model(t: Config) -> list[Entry]:
    h, f, hd = t.positive("hidden_size"), t.positive("intermediate_size"), _head_dim(t)
    q, kv = t.positive("num_attention_heads") * hd, t.positive("num_key_value_heads") * hd
    # The embedding is also the head.
    out = [Entry(_EMBED, "dec.token_embd.weight", Kind.MATRIX, (t.positive("vocab_size"), h))]
    for i in range(t.positive("num_hidden_layers")):
        src, dst = f"{_LM}.layers.{i}", f"dec.blocks.{i}"
        out += [vec(f"{src}.input_layernorm.weight", f"{dst}.norm_attn.weight", h),
                vec(f"{src}.post_attention_layernorm.weight", f"{dst}.norm_ffn.weight", h),
                Entry(f"{src}.self_attn.q_proj.weight", f"{dst}.attn.q.weight", Kind.MATRIX, (q, h)),
                Entry(f"{src}.self_attn.k_proj.weight", f"{dst}.attn.k.weight", Kind.MATRIX, (kv, h)),
                Entry(f"{src}.self_attn.v_proj.weight", f"{dst}.attn.v.weight", Kind.MATRIX, (kv, h)),
                Entry(f"{src}.self_attn.o_proj.weight", f"{dst}.attn.o.weight", Kind.MATRIX, (h, q)),
                vec(f"{src}.self_attn.q_norm.weight", f"{dst}.attn.q_norm.weight", hd),
                vec(f"{src}.self_attn.k_norm.weight", f"{dst}.attn.k_norm.weight", hd),
                Entry(f"{src}.mlp.gate_proj.weight", f"{dst}.ffn.gate.weight", Kind.MATRIX, (f, h)),
                Entry(f"{src}.mlp.up_proj.weight", f"{dst}.ffn.up.weight", Kind.MATRIX, (f, h)),
                Entry(f"{src}.mlp.down_proj.weight", f"{dst}.ffn.down.weight", Kind.MATRIX, (h, f))]
    out.append(vec(f"{_LM}.norm.weight", "dec.output_norm.weight", h))
    return out


def _head_dim(t: Config) -> int:
    return t.positive("head_dim", t.positive("hidden_size") // t.positive("num_attention_heads"))


def _check(c: Config, a: Config, t: Config) -> None:
    d, heads = a.positive("hidden_size"), a.positive("num_attention_heads")
    if d % heads:
        raise ConvertError(f"{a.where}: hidden_size {d} does not split into {heads} heads")
    if a.get("activation_function", str, "gelu") != "gelu":
        raise ConvertError(f"{a.where}: activation_function {a.get('activation_function', str)!r} is not gelu, the "
                           "only tower activation the engine runs")
    if t.get("model_type", str, "qwen3") != "qwen3":
        raise ConvertError(f"{t.where}: a {t.get('model_type', str)!r} language model is not the Qwen3 layout the "
                           "engine runs")
    if t.positive("num_attention_heads") % t.positive("num_key_value_heads"):
        raise ConvertError(f"{t.where}: {t.get('num_attention_heads', int)} heads do not share "
                           f"{t.get('num_key_value_heads', int)} key/value heads evenly")
    if t.get("hidden_act", str, "silu") not in _ACTIVATIONS:
        raise ConvertError(f"{t.where}: hidden_act {t.get('hidden_act', str)!r} is not silu")
    if c.get("projector_hidden_act", str, "silu") not in _ACTIVATIONS:
        raise ConvertError(f"config.json: projector_hidden_act {c.get('projector_hidden_act', str)!r} is not silu")
    for where, key, wanted in ((c, "projector_bias", True), (t, "attention_bias", False),
                               (t, "use_sliding_window", False)):
        if where.get(key, bool, wanted) != wanted:
            raise ConvertError(f"{where.where}: \"{key}\" {not wanted} is not a MOSS layout the engine runs")
    layers = t.get("layer_types", list, None)
    if layers is not None and any(kind != "full_attention" for kind in layers):
        raise ConvertError(f"{t.where}: layer_types other than full_attention are not a layout the engine runs")
    for where in (c, t):
        if not where.get("tie_word_embeddings", bool, True):
            raise ConvertError(f"{where.where}: tie_word_embeddings false is not a layout the engine runs (its head "
                               "is the embedding)")


def _processor(folder: Path) -> Config:
    return Config(read_optional_json(folder / "processor_config.json"), "processor_config.json")


def _front_end(folder: Path, proc: Config) -> Config:
    # Newer saves keep the feature extractor inside processor_config.json.
    inner = proc.get("feature_extractor", dict, None)
    if inner is not None:
        return Config(inner, "processor_config.json \"feature_extractor\"")
    return Config(read_optional_json(folder / "preprocessor_config.json"), "preprocessor_config.json")


def _prompt(folder: Path, bpe: ByteBpe, audio_token: str) -> tuple[str, list[int], list[int]]:
    """The class's request for one audio without text: the template's prompt, split at its audio token."""
    template = chat_template.read(folder)
    special = {k: v for k, v in read_optional_json(folder / "tokenizer_config.json").items()
               if k.endswith("_token") and isinstance(v, str)}
    text = render(template, {**special, "messages": [{"role": "user", "content": [{"type": "audio", "audio": None}]}],
                             "add_generation_prompt": True})
    if text.count(audio_token) != 1:
        raise ConvertError(f"the chat template's prompt for one audio holds {text.count(audio_token)} {audio_token}, "
                           "not one")
    before, after = text.split(audio_token)
    return template, bpe.encode(before), bpe.encode(after)


def _vocabulary(folder: Path, bpe: ByteBpe, size: int):
    """tokenizer.json's tokens, and past them up to the embedding's rows (Qwen's tables are padded to
    a round size) pieces that no text becomes, as control tokens."""
    count = max([*bpe.vocab.values(), *bpe.added.values()], default=-1) + 1
    if count > size:
        raise ConvertError(f"tokenizer.json has ids up to {count - 1}, past the {size} rows of the embedding")
    vocab = read_vocabulary(folder, count)
    for i in range(count, size):
        vocab.pieces.append(f"<|unused_{i}|>")
        vocab.special.add(i)
    return vocab


def _stop_id(folder: Path, t: Config, vocab) -> int:
    """The id that ends the answer: generation_config.json's first, else the language model's."""
    gen = read_optional_json(folder / "generation_config.json")
    value = gen.get("eos_token_id", t.get("eos_token_id", int, None))
    if isinstance(value, list):
        value = value[0] if value else None
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < len(vocab.pieces):
        raise ConvertError(f"generation_config.json names no end-of-sequence token of tokenizer.json ({value!r})")
    return value


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    a, t = c.section("audio_config"), c.section("text_config")
    _check(c, a, t)
    d, mels = a.positive("hidden_size"), a.positive("num_mel_bins")
    merge = c.positive("audio_merge_size", 4)
    width, vocab_size = t.positive("hidden_size"), t.positive("vocab_size")
    proc = _processor(folder)
    fe = _front_end(folder, proc)
    if fe.positive("feature_size", mels) != mels:
        raise ConvertError(f"{fe.where}: feature_size {fe.get('feature_size', int)} is not num_mel_bins {mels}")
    sample_rate, hop, n_fft = fe.positive("sampling_rate", 16000), fe.positive("hop_length", 160), \
        fe.positive("n_fft", 400)
    chunk = fe.positive("chunk_length", 30)
    window = chunk * sample_rate
    if c.positive("audio_chunk_size", window) != window:
        raise ConvertError(f"config.json: audio_chunk_size {c.get('audio_chunk_size', int)} is not the feature "
                           f"extractor's window of {window} samples")
    # The tower reads whole windows: its positions are the window's frames after the stride-2 convolution.
    if window // hop // 2 != a.positive("max_source_positions"):
        raise ConvertError(f"{a.where}: max_source_positions {a.get('max_source_positions', int)} is not the "
                           f"{window // hop // 2} frames of a {chunk}-second window")
    if proc.positive("audio_merge_size", merge) != merge:
        raise ConvertError(f"processor_config.json: audio_merge_size {proc.get('audio_merge_size', int)} is not "
                           f"config.json's {merge}")
    per_second = proc.get("audio_tokens_per_second", float, 12.5)
    if per_second <= 0:
        raise ConvertError(f"processor_config.json: audio_tokens_per_second {per_second} must be positive")
    every = proc.get("time_marker_every_seconds", int, 2)
    if every < 0:
        raise ConvertError(f"processor_config.json: time_marker_every_seconds {every} must not be negative")

    entries = _tower(a) + _projector(d * merge, width) + _language_model(t)
    tensors.check(ckpt, entries, tied_copy(ckpt, _HEAD, _EMBED))
    bpe = ByteBpe(folder)
    vocab = _vocabulary(folder, bpe, vocab_size)
    audio_token = proc.get("audio_token", str, "<|audio_pad|>")
    audio_id = token_id(vocab, audio_token, " (the audio placeholder)")
    if c.get("audio_token_id", int, audio_id) != audio_id:
        raise ConvertError(f"config.json: audio_token_id {c.get('audio_token_id', int)} is not {audio_token} "
                           f"({audio_id})")
    template, prefix, suffix = _prompt(folder, bpe, audio_token)
    if not prefix or not suffix:
        raise ConvertError("the chat template's prompt has no text on one side of the audio, which the engine needs")
    digits = []
    for n in "0123456789":
        ids = bpe.encode(n)
        if len(ids) != 1:
            raise ConvertError(f"tokenizer.json writes the digit {n} as {len(ids)} tokens, not one")
        digits += ids

    m = Model("moss")
    m.str("stt.variant", variant)
    for key, value in (("n_layers", a.positive("num_hidden_layers")), ("d_model", d),
                       ("n_heads", a.positive("num_attention_heads")), ("ffn_dim", a.positive("intermediate_size")),
                       ("num_mel_bins", mels), ("max_source_positions", a.positive("max_source_positions"))):
        m.u32(f"stt.moss.encoder.{key}", value)
    m.str("stt.moss.encoder.activation", "gelu")
    m.u32("stt.moss.adaptor.input_dim", d * merge)
    m.u32("stt.moss.audio_merge_size", merge)
    for key, value in (("n_layers", t.positive("num_hidden_layers")), ("hidden_size", width),
                       ("intermediate_size", t.positive("intermediate_size")),
                       ("n_heads", t.positive("num_attention_heads")),
                       ("n_kv_heads", t.positive("num_key_value_heads")),
                       ("head_dim", _head_dim(t)), ("max_position_embeddings", t.positive("max_position_embeddings")),
                       ("vocab_size", vocab_size)):
        m.u32(f"stt.moss.decoder.{key}", value)
    m.str("stt.moss.decoder.hidden_act", "silu")
    m.f32("stt.moss.decoder.rms_norm_eps", t.get("rms_norm_eps", float, 1e-6))
    m.f32("stt.moss.decoder.rope_theta", rope_theta(t))
    m.bool("stt.moss.decoder.tie_word_embeddings", True)
    m.u32("stt.moss.audio_token_id", audio_id)
    m.f32("stt.moss.audio_tokens_per_second", per_second)
    m.u32("stt.moss.time_marker_every_seconds", every)
    # The processor writes no markers when fewer than one token falls between two of them.
    m.bool("stt.moss.enable_time_marker", int(per_second * every) > 0)
    m.i32s("stt.moss.prompt_prefix_tokens", prefix)
    m.i32s("stt.moss.prompt_suffix_tokens", suffix)
    m.i32s("stt.moss.digit_tokens", digits)

    # The class's filter bank stops at 8 kHz whatever the rate.
    add_front_end(m, FrontEnd(num_mels=mels, sample_rate=sample_rate, n_fft=n_fft, hop_length=hop,
                              normalize="whisper_logmel", f_max=8000.0, center=True, mel_norm="slaney",
                              chunk_length=chunk, n_samples=window, nb_max_frames=window // hop))
    m.bool("stt.capability.translate", False)
    m.bool("stt.capability.lang_detect", False)

    add_pieces(m, "gpt2", vocab.pieces, pre="qwen2", types=token_types(len(vocab.pieces), vocab.special),
               merges=vocab.merges)
    m.u32("tokenizer.ggml.eos_token_id", _stop_id(folder, t, vocab))
    m.str("tokenizer.chat_template", template)

    add_tables(m, mel.slaney_filterbank(sample_rate, n_fft, mels, 0.0, 8000.0), mel.hann_periodic(n_fft))
    tensors.add(m, ckpt, entries)
    return m
