"""Qwen3-ASR (Qwen/Qwen3-ASR-*, transformers layout): a chunked audio tower of three stride-2
2-D convolutions and pre-norm transformer layers, a two-layer projector, and a Qwen3 language
model that answers a chat prompt in which the tower's rows stand in place of audio placeholders;
it transcribes 30 languages and names the one it heard."""
from pathlib import Path

from . import chat_template, mel, tensors
from .base import add_pieces, feature_extractor, linear, rope_theta, tied_copy, token_id, token_types, vec
from .byte_bpe import ByteBpe
from .chat_template import render
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .front_end import FrontEnd, add_front_end, add_tables
from .gguf_out import Kind, Model
from .parakeet_encoder import FRONT_END_FILES
from .tensors import Entry
from .tokenizer_json import Vocabulary, read_vocabulary

MODEL_TYPES = ("qwen3_asr",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", *FRONT_END_FILES, "tokenizer.json", "tokenizer_config.json",
         "chat_template.jinja", "chat_template.json"]

# The languages the publisher's processor names in its forced-language suffix, in the engine's order.
LANGUAGES = ("zh", "en", "yue", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja", "tr", "hi",
             "ms", "nl", "sv", "da", "fi", "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk")
# The pieces every prompt is built of; the answer's marker is needed for a forced language.
_CHAT = ("<|im_start|>", "<|im_end|>", "Ċ", "system", "user", "assistant", "<|audio_start|>", "<|audio_end|>",
         "<asr_text>")
_END = "<|im_end|>"  # the end of the assistant's turn: the token the engine stops on
_ATTENTION = (("q_proj", "q"), ("k_proj", "k"), ("v_proj", "v"), ("out_proj", "out"))
_PROMPT_PIECE = ", which every Qwen3-ASR prompt holds"  # what a missing token is needed for


def _after_convs(n: int) -> int:
    for _ in range(3):
        n = (n - 1) // 2 + 1  # kernel 3, stride 2, padding 1
    return n


def _tower(a: Config, hidden: int) -> list[Entry]:
    D, F, C = a.positive("d_model"), a.positive("encoder_ffn_dim"), a.positive("downsample_hidden_size")
    M3 = _after_convs(a.positive("num_mel_bins"))
    src = "model.audio_tower"
    out = []
    for i, c_in in enumerate((1, C, C)):
        out += [Entry(f"{src}.conv2d{i + 1}.weight", f"enc.conv.{i}.weight", Kind.CONV, (C, c_in, 3, 3)),
                vec(f"{src}.conv2d{i + 1}.bias", f"enc.conv.{i}.bias", C)]
    out += linear(f"{src}.conv_out", "enc.conv_out", D, C * M3, bias=False)
    for i in range(a.positive("encoder_layers")):
        s, d = f"{src}.layers.{i}", f"enc.blocks.{i}"
        out += [vec(f"{s}.self_attn_layer_norm.weight", f"{d}.norm_attn.weight", D),
                vec(f"{s}.self_attn_layer_norm.bias", f"{d}.norm_attn.bias", D)]
        for proj, short in _ATTENTION:
            out += linear(f"{s}.self_attn.{proj}", f"{d}.attn.{short}", D, D)
        out += [vec(f"{s}.final_layer_norm.weight", f"{d}.norm_ffn.weight", D),
                vec(f"{s}.final_layer_norm.bias", f"{d}.norm_ffn.bias", D)]
        out += linear(f"{s}.fc1", f"{d}.ffn.fc1", F, D) + linear(f"{s}.fc2", f"{d}.ffn.fc2", D, F)
    out += [vec(f"{src}.ln_post.weight", "enc.ln_post.weight", D), vec(f"{src}.ln_post.bias", "enc.ln_post.bias", D)]
    # The projector's two linears, the second to the language model's width.
    out += linear("model.multi_modal_projector.linear_1", "enc.proj1", D, D)
    out += linear("model.multi_modal_projector.linear_2", "enc.proj2", hidden, D)
    return out


def _language_model(t: Config) -> list[Entry]:
    H, I, V = t.positive("hidden_size"), t.positive("intermediate_size"), t.positive("vocab_size")
    hd = t.positive("head_dim")
    Q, K = t.positive("num_attention_heads") * hd, t.positive("num_key_value_heads") * hd
    src = "model.language_model"
    out = [Entry(f"{src}.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX, (V, H))]
    for i in range(t.positive("num_hidden_layers")):
        s, d = f"{src}.layers.{i}", f"dec.blocks.{i}"
        out += [vec(f"{s}.input_layernorm.weight", f"{d}.norm_attn.weight", H),
                vec(f"{s}.post_attention_layernorm.weight", f"{d}.norm_ffn.weight", H)]
        for proj, short, rows, cols in (("q_proj", "q", Q, H), ("k_proj", "k", K, H), ("v_proj", "v", K, H),
                                        ("o_proj", "o", H, Q)):
            out += linear(f"{s}.self_attn.{proj}", f"{d}.attn.{short}", rows, cols, bias=False)
        out += [vec(f"{s}.self_attn.q_norm.weight", f"{d}.attn.q_norm.weight", hd),
                vec(f"{s}.self_attn.k_norm.weight", f"{d}.attn.k_norm.weight", hd)]
        for proj, short, rows, cols in (("gate_proj", "gate", I, H), ("up_proj", "up", I, H),
                                        ("down_proj", "down", H, I)):
            out += linear(f"{s}.mlp.{proj}", f"{d}.ffn.{short}", rows, cols, bias=False)
    out.append(vec(f"{src}.norm.weight", "dec.output_norm.weight", H))
    return out


def _refuse(where: str, key: str, got, wanted) -> ConvertError:
    return ConvertError(f"{where}: \"{key}\" {got!r} is not a Qwen3-ASR layout the engine runs ({wanted})")


def _check_tower(a: Config, hidden: int) -> None:
    D, heads = a.positive("d_model"), a.positive("encoder_attention_heads")
    if D % heads:
        raise ConvertError(f"{a.where}: d_model {D} does not split into {heads} heads")
    if a.get("activation_function", str, "gelu") != "gelu":
        raise _refuse(a.where, "activation_function", a.get("activation_function", str), "gelu")
    if a.get("scale_embedding", bool, False):
        raise _refuse(a.where, "scale_embedding", True, "false")
    if a.positive("output_dim") != hidden:
        raise ConvertError(f"{a.where}: output_dim {a.get('output_dim', int)} is not the language model's "
                           f"hidden_size {hidden}, which the projector must reach")
    chunk = 2 * a.positive("n_window")
    infer = a.positive("n_window_infer")
    if infer % chunk:
        raise ConvertError(f"{a.where}: n_window_infer {infer} is not a multiple of the chunk of 2 * n_window = "
                           f"{chunk} frames")


def _check_mrope(t: Config) -> None:
    rope = t.get("rope_parameters", dict, None) or t.get("rope_scaling", dict, None) or {}
    section = rope.get("mrope_section")
    if section is not None and sum(section) != t.positive("head_dim") // 2:
        raise ConvertError(f"{t.where}: mrope_section {section} does not cover half the head "
                           f"({t.get('head_dim', int)})")


def _check_language_model(t: Config) -> None:
    heads, kv = t.positive("num_attention_heads"), t.positive("num_key_value_heads")
    if heads % kv:
        raise ConvertError(f"{t.where}: {heads} attention heads do not share {kv} key-value heads evenly")
    act = t.get("hidden_act", str, "silu")
    if act not in ("silu", "swish"):
        raise _refuse(t.where, "hidden_act", act, "silu")
    if t.get("attention_bias", bool, False):
        raise _refuse(t.where, "attention_bias", True, "false")
    if t.get("use_sliding_window", bool, False) or any(x != "full_attention" for x in t.get("layer_types", list, [])):
        raise _refuse(t.where, "use_sliding_window", True, "full attention in every layer")
    rope_theta(t)
    _check_mrope(t)


def _tied(c: Config, t: Config) -> None:
    """The engine's head is the embedding."""
    if not c.get("tie_word_embeddings", bool, t.get("tie_word_embeddings", bool, True)):
        raise ConvertError("config.json: tie_word_embeddings false (a head of its own) is not a Qwen3-ASR layout the "
                           "engine runs")


def _check_prompt(folder: Path, template: str, vocab: Vocabulary) -> None:
    """The engine builds the prompt from its pieces; the checkpoint's template must build the same
    one, as the processor asks for it: one audio, and the answer forced to English."""
    bpe = ByteBpe(folder)
    forced = "language English" + "<asr_text>"
    special = {k: v for k, v in read_optional_json(folder / "tokenizer_config.json").items()
               if k.endswith("_token") and isinstance(v, str)}
    text = render(template, {**special, "add_generation_prompt": False, "messages": [
        {"role": "user", "content": [{"type": "audio", "audio": None}]},
        {"role": "assistant", "content": [{"type": "text", "text": forced}]}]})
    if forced not in text:
        raise ConvertError("the chat template leaves out the assistant's text, which a forced language continues")
    got = bpe.encode(text[:text.rindex(forced)]) + bpe.encode("language English") + [vocab.id_of("<asr_text>")]
    ids = [vocab.id_of(p) for p in ("<|im_start|>", "system", "Ċ", "<|im_end|>", "Ċ", "<|im_start|>", "user", "Ċ",
                                      "<|audio_start|>", "<|audio_pad|>", "<|audio_end|>", "<|im_end|>", "Ċ",
                                      "<|im_start|>", "assistant", "Ċ")]
    want = ids + bpe.encode("language English") + [vocab.id_of("<asr_text>")]
    if got != want:
        raise ConvertError("the chat template's prompt " + repr(text[:text.rindex(forced)]) + " is not the one the "
                           "engine builds (an empty system turn, the user's audio, then the assistant's turn)")


def _end_token(c: Config, vocab: Vocabulary) -> int:
    end = token_id(vocab, _END, _PROMPT_PIECE)
    gen = c.values.get("eos_token_id", end)
    ids = gen if isinstance(gen, list) else [gen]
    if end not in ids:
        raise ConvertError(f"config.json: \"eos_token_id\" {gen!r} does not hold {_END} ({end}), the end of the answer")
    return end


def _add_vocabulary(m: Model, vocab: Vocabulary, folder: Path) -> None:
    if vocab.kind != "BPE":
        raise ConvertError(f"tokenizer.json: a {vocab.kind or 'typeless'} tokenizer is not a Qwen vocabulary (BPE)")
    add_pieces(m, "gpt2", vocab.pieces, pre="qwen2", types=token_types(len(vocab.pieces), vocab.special),
               merges=vocab.merges)


def _add_front_end(m: Model, pre: Config, mels: int, n_window: int) -> None:
    sample_rate, n_fft = pre.positive("sampling_rate", 16000), pre.positive("n_fft", 400)
    if pre.positive("feature_size", mels) != mels:
        raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not num_mel_bins {mels}")
    if pre.get("dither", float, 0.0) != 0.0:
        raise ConvertError(f"{pre.where}: dither {pre.get('dither', float)} is not a front end the engine runs "
                           "(no dither)")
    if pre.get("min_length", int, sample_rate // 2) != sample_rate // 2:
        raise ConvertError(f"{pre.where}: min_length {pre.get('min_length', int)} is not half a second "
                           f"({sample_rate // 2} samples), to which the engine pads a shorter clip")
    if pre.positive("n_window", n_window) != n_window:
        raise ConvertError(f"{pre.where}: n_window {pre.get('n_window', int)} is not the audio tower's {n_window}")
    # Whisper's scaling: log10, floored 8 below the clip's peak, then (x + 4) / 4.
    # Whisper's scaling: log10, floored 8 below the clip's peak, then (x + 4) / 4.
    add_front_end(m, FrontEnd(num_mels=mels, sample_rate=sample_rate, n_fft=n_fft,
                              hop_length=pre.positive("hop_length", 160), normalize="whisper_logmel", center=True,
                              mel_norm="slaney"))
    add_tables(m, mel.slaney_filterbank(sample_rate, n_fft, mels, 0.0, sample_rate / 2), mel.hann_periodic(n_fft))


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    if "thinker_config" in config:
        # The publisher's first repositories nest the tower and the language model in a "thinker".
        raise ConvertError("config.json: a \"thinker_config\" is the original Qwen3-ASR layout, which this converter "
                           "does not read; convert the transformers layout (the repositories ending in -hf)")
    a, t = c.section("audio_config"), c.section("text_config")
    hidden, V = t.positive("hidden_size"), t.positive("vocab_size")
    _check_tower(a, hidden)
    _check_language_model(t)
    entries = _tower(a, hidden) + _language_model(t)
    _tied(c, t)
    tensors.check(ckpt, entries, tied_copy(ckpt, "lm_head.weight", "model.language_model.embed_tokens.weight"))
    vocab = read_vocabulary(folder, V)
    pre = feature_extractor(folder)
    mels, hd = a.positive("num_mel_bins"), t.positive("head_dim")

    m = Model("qwen3_asr")
    m.str("stt.variant", variant)
    enc = "stt.qwen3_asr.encoder."
    for key, value in (("n_layers", a.positive("encoder_layers")), ("d_model", a.positive("d_model")),
                       ("n_heads", a.positive("encoder_attention_heads")), ("ffn_dim", a.positive("encoder_ffn_dim")),
                       ("num_mel_bins", mels), ("downsample_hidden", a.positive("downsample_hidden_size")),
                       ("output_dim", a.positive("output_dim")),
                       ("max_source_positions", a.positive("max_position_embeddings", 13)),
                       ("n_window", a.positive("n_window")), ("n_window_infer", a.positive("n_window_infer")),
                       # The class convolves every chunk at once; the engine reads no batching of its own.
                       ("conv_chunksize", 0)):
        m.u32(enc + key, value)
    m.str(enc + "activation", "gelu")
    dec = "stt.qwen3_asr.decoder."
    for key, value in (("n_layers", t.positive("num_hidden_layers")), ("hidden_size", hidden),
                       ("intermediate_size", t.positive("intermediate_size")),
                       ("n_heads", t.positive("num_attention_heads")),
                       ("n_kv_heads", t.positive("num_key_value_heads")),
                       ("head_dim", hd), ("max_position_embeddings", t.positive("max_position_embeddings")),
                       ("vocab_size", V)):
        m.u32(dec + key, value)
    m.str(dec + "hidden_act", t.get("hidden_act", str, "silu"))
    m.f32(dec + "rms_norm_eps", t.get("rms_norm_eps", float, 1e-6))
    m.f32(dec + "rope_theta", rope_theta(t))
    # One rotary position per token over the whole head: all of it in the first section.
    m.u32(dec + "rope_mrope_section_t", hd // 2)
    m.u32(dec + "rope_mrope_section_h", 0)
    m.u32(dec + "rope_mrope_section_w", 0)
    m.bool(dec + "rope_mrope_interleaved", True)
    m.bool(dec + "tie_word_embeddings", True)

    audio = c.positive("audio_token_id")
    if not 0 <= audio < V or vocab.pieces[audio] != "<|audio_pad|>":
        raise ConvertError(f"config.json: \"audio_token_id\" {audio} is not <|audio_pad|> of tokenizer.json")
    for piece in _CHAT:
        token_id(vocab, piece, _PROMPT_PIECE)
    m.u32("stt.qwen3_asr.audio_token_id", audio)
    m.u32("stt.qwen3_asr.audio_start_token_id", token_id(vocab, "<|audio_start|>", _PROMPT_PIECE))
    m.u32("stt.qwen3_asr.audio_end_token_id", token_id(vocab, "<|audio_end|>", _PROMPT_PIECE))
    m.strs("general.languages", list(LANGUAGES))
    m.bool("stt.capability.lang_detect", True)
    m.bool("stt.capability.translate", False)
    _add_front_end(m, pre, mels, a.positive("n_window"))
    _add_vocabulary(m, vocab, folder)
    m.u32("tokenizer.ggml.eos_token_id", _end_token(c, vocab))
    template = chat_template.read(folder)
    _check_prompt(folder, template, vocab)
    m.str("tokenizer.chat_template", template)
    tensors.add(m, ckpt, entries)
    return m
