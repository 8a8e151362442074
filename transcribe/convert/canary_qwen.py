"""Canary-Qwen (nvidia/canary-qwen-2.5b): NeMo's SALM, saved by its save_pretrained as config.json and
model.safetensors. A FastConformer encoder (perception.encoder), the identity connector and a linear
projection (perception.proj) to the width of a Qwen3 language model, whose LoRA adapter is merged into
the projections it adapts; the language model answers "Transcribe the following: " and the audio.

SALM builds its language model and tokenizer from the model that config.json's pretrained_llm names
(the published one names Qwen/Qwen3-1.7B): that model's config.json and tokenizer files are read from
beside the weights when they are there (llm_backbone/config.json and the tokenizer's files, the
layout NeMo's from_pretrained reads first), else downloaded from the hub by that name, as SALM itself
does. A pretrained_llm that is a path is not followed: only the checkpoint's own files are read."""
import math
import re
from pathlib import Path

import numpy as np

from . import tensors
from .base import add_pieces, linear, norm, rope_theta, tied_copy, token_id, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, brief, read_json, read_optional_json
from .front_end import FrontEnd, add_front_end
from .gguf_out import Kind, Model
from .parakeet_encoder import grouped_products, nemo_encoder, want
from .tensors import Entry
from .tokenizer_json import Vocabulary, read_vocabulary

# save_pretrained of NeMo's SpeechLM2 models writes these, for vLLM and transformers to know the file.
MODEL_TYPES = ("nemo_speechlm",)
# What a download fetches besides the weights; the language model's files may be elsewhere.
FILES = ["config.json", "llm_backbone/config.json", "tokenizer.json", "tokenizer_config.json"]
LLM_FILES = ["config.json", "tokenizer.json", "tokenizer_config.json"]

_FAMILY = "Canary-Qwen (SALM)"
_PERCEPTION = "nemo.collections.speechlm2.modules.perception.AudioPerceptionModule"
_IDENTITY = "nemo.collections.speechlm2.modules.perception.IdentityConnector"
_PREPROCESSOR = "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor"
# The keys no other SpeechLM2 model's config has all of.
_SALM_KEYS = ("audio_locator_tag", "perception", "pretrained_llm", "prompt_format")
_LLM = "llm.base_model.model."  # the language model wrapped by PEFT, as SALM holds it with LoRA
_LORA = re.compile(r"(.+)\.lora_([AB])\.([^.]+)\.weight")


def is_config(config: dict) -> bool:
    """A SALM's config.json without model_type, as the NeMo that saved the published model wrote it."""
    return all(k in config for k in _SALM_KEYS) and isinstance(config.get("perception"), dict)


def _salm(c: Config) -> None:
    missing = [k for k in _SALM_KEYS if k not in c.values]
    if missing:
        raise ConvertError(f"config.json: a NeMo SpeechLM2 model without {', '.join(missing)} is not a SALM, the "
                           "one kind (Canary-Qwen) that converts")
    if c.get("use_nemo_automodel", bool, False):
        raise ConvertError("config.json: use_nemo_automodel true (SALMAutomodel) is not the SALM layout that converts")
    if c.get("prompt_format", str) != "qwen":
        raise ConvertError(f"config.json: prompt_format {c.get('prompt_format', str)!r} is not the Qwen chat prompt "
                           "the engine builds ('qwen')")
    if c.get("encoder_chunk_size_seconds", object, None) is not None:
        raise ConvertError("config.json: encoder_chunk_size_seconds (audio encoded in chunks) is not what the engine "
                           "runs (the whole clip at once)")


# --- the language model's files --------------------------------------------------------------------

def _llm_folder(folder: Path, c: Config) -> tuple[Path, Path]:
    """The folders of the language model's config.json and of its tokenizer's files: the checkpoint's
    own, else the hub repository pretrained_llm names. A path there is not followed: only the
    checkpoint's own files are read."""
    local = folder / "llm_backbone"
    config = local if (local / "config.json").is_file() else None
    tokenizer = folder if (folder / "tokenizer.json").is_file() else None
    if config is not None and tokenizer is not None:
        return config, tokenizer
    name = c.get("pretrained_llm", str)
    if name.count("/") != 1 or name.startswith((".", "/", "~")) or Path(name).expanduser().exists():
        lacking = " and ".join(n for n, have in (("llm_backbone/config.json", config), ("tokenizer.json", tokenizer))
                               if have is None)
        raise ConvertError(f"config.json: pretrained_llm {brief(name)} is not a hub id, and {folder} has no {lacking} "
                           "of its own (the language model's files beside the weights, as NeMo's from_pretrained "
                           "reads them)")
    other = _download_llm(name)
    for part in LLM_FILES[:2]:
        if not (other / part).is_file():
            raise ConvertError(f"{name} (the language model config.json names) has no {part}")
    return config or other, tokenizer or other


def _download_llm(repo: str) -> Path:
    from huggingface_hub import snapshot_download

    from .source import _hub_error

    try:
        return Path(snapshot_download(repo, allow_patterns=LLM_FILES))
    except Exception as e:  # huggingface_hub's errors have no one base beyond OSError and ValueError
        raise ConvertError(f"the language model config.json names: {_hub_error(repo, None, e)}") from None


def _check_language_model(t: Config) -> None:
    if t.get("model_type", str, "") != "qwen3":
        raise ConvertError(f"{t.where}: model_type {t.get('model_type', str, None)!r} is not the Qwen3 language "
                           "model the engine runs ('qwen3')")
    heads, kv = t.positive("num_attention_heads"), t.positive("num_key_value_heads")
    if heads % kv:
        raise ConvertError(f"{t.where}: {heads} attention heads do not share {kv} key-value heads evenly")
    for key, value in (("hidden_act", "silu"), ("attention_bias", False), ("use_sliding_window", False)):
        if t.get(key, type(value), value) != value:
            raise ConvertError(f"{t.where}: {key} {t.get(key, type(value))!r} is not a Qwen3 the engine runs "
                               f"({value!r})")
    if any(x != "full_attention" for x in t.get("layer_types", list, [])):
        raise ConvertError(f"{t.where}: layer_types other than full_attention are not a Qwen3 the engine runs")
    if not t.get("tie_word_embeddings", bool, True):
        raise ConvertError(f"{t.where}: tie_word_embeddings false (a head of its own) is not a Qwen3 the engine "
                           "runs: its head is the token embedding")


# --- tensors ---------------------------------------------------------------------------------------

def _language_model(t: Config, prefix: str) -> list[Entry]:
    H, I, V = t.positive("hidden_size"), t.positive("intermediate_size"), t.positive("vocab_size")
    hd = t.get("head_dim", int, H // t.positive("num_attention_heads"))
    Q, K = t.positive("num_attention_heads") * hd, t.positive("num_key_value_heads") * hd
    if Q != H:
        raise ConvertError(f"{t.where}: {t.get('num_attention_heads', int)} heads of {hd} make {Q}, not hidden_size "
                           f"{H}, which the engine's decoder needs")
    out = linear("embed_tokens", "dec.token_embd", V, H, bias=False)
    for i in range(t.positive("num_hidden_layers")):
        s, d = f"{prefix}model.layers.{i}", f"dec.blocks.{i}"
        out += norm(f"{s}.input_layernorm", f"{d}.norm_attn", H, bias=False)
        out += norm(f"{s}.post_attention_layernorm", f"{d}.norm_ffn", H, bias=False)
        for proj, short, rows, cols in (("self_attn.q_proj", "attn.q", Q, H), ("self_attn.k_proj", "attn.k", K, H),
                                        ("self_attn.v_proj", "attn.v", K, H), ("self_attn.o_proj", "attn.o", H, Q),
                                        ("mlp.gate_proj", "ffn.gate", I, H), ("mlp.up_proj", "ffn.up", I, H),
                                        ("mlp.down_proj", "ffn.down", H, I)):
            out += linear(f"{s}.{proj}", f"{d}.{short}", rows, cols, bias=False)
        out += norm(f"{s}.self_attn.q_norm", f"{d}.attn.q_norm", hd, bias=False)
        out += norm(f"{s}.self_attn.k_norm", f"{d}.attn.k_norm", hd, bias=False)
    return out + norm(f"{prefix}model.norm", "dec.output_norm", H, bias=False)


class Lora:
    """The LoRA adapter the config's "lora" section installs (PEFT's, on the language model), as the
    checkpoint holds it: each adapted projection's base weight under base_layer and its pair A [r, in]
    and B [out, r], merged as W + scale * B @ A."""

    def __init__(self, section: Config, ckpt: Checkpoint, entries: list[Entry]):
        for key, what in (("use_dora", "DoRA"), ("fan_in_fan_out", "transposed weights")):
            if section.get(key, bool, False):
                raise ConvertError(f"{section.where}: {key} true ({what}) is not a LoRA the converter merges")
        for key in ("rank_pattern", "alpha_pattern"):
            if section.get(key, dict, {}):
                raise ConvertError(f"{section.where}: a {key} (ranks or scales by module) is not merged")
        if section.get("bias", str, "none") != "none" or section.get("modules_to_save", list, None):
            raise ConvertError(f"{section.where}: an adapter that trains biases or whole modules is not merged")
        r, alpha = section.positive("r"), section.get("lora_alpha", float, 8.0)
        self.scale = alpha / math.sqrt(r) if section.get("use_rslora", bool, False) else alpha / r
        self.rank = r
        matrices = {e.source: e for e in entries if e.kind is Kind.MATRIX}
        pairs: dict[str, dict[str, str]] = {}
        for name in sorted(ckpt.names()):
            found = _LORA.fullmatch(name)
            if found is None:
                continue
            module, part, adapter = found.groups()
            if adapter != "default":
                raise ConvertError(f"the checkpoint's tensor \"{name}\" belongs to adapter {adapter!r}; SALM "
                                   "installs one, 'default'")
            pairs.setdefault(module, {})[part] = name
        self.pairs: dict[str, tuple[str, str, str]] = {}  # the entry's source: (base, A, B)
        for module, parts in pairs.items():
            if set(parts) != {"A", "B"}:
                raise ConvertError(f"the checkpoint has {module}.lora_{''.join(parts)} without its pair")
            weight = f"{module}.weight"
            if weight not in matrices or not module.startswith(_LLM):
                raise ConvertError(f"the checkpoint's LoRA adapts \"{module}\", which is not a projection of the "
                                   "language model")
            rows, cols = matrices[weight].shape
            if ckpt.shape(parts["A"]) != (r, cols) or ckpt.shape(parts["B"]) != (rows, r):
                raise ConvertError(f"{module}'s lora_A {list(ckpt.shape(parts['A']))} and lora_B "
                                   f"{list(ckpt.shape(parts['B']))} are not a rank-{r} pair for its [{rows}, {cols}]")
            self.pairs[weight] = (f"{module}.base_layer.weight", parts["A"], parts["B"])
        if not self.pairs:
            raise ConvertError("config.json installs a LoRA adapter, but the checkpoint holds no lora_A and lora_B "
                               "weights")

    def sources(self) -> set[str]:
        return {n for names in self.pairs.values() for n in names}

    def merged(self, ckpt: Checkpoint, source: str) -> np.ndarray:
        base, A, B = self.pairs[source]
        w = ckpt.array(base).astype(np.float64)
        return (w + self.scale * (ckpt.array(B).astype(np.float64) @ ckpt.array(A).astype(np.float64))).astype(
            np.float32)


# --- front end -------------------------------------------------------------------------------------

def _front_end(m: Model, p: Config, ckpt: Checkpoint, prefix: str) -> int:
    want(p, "_target_", _PREPROCESSOR, _FAMILY)
    for key, value in (("window", "hann"), ("normalize", "per_feature"), ("frame_splicing", 1), ("log", True),
                       ("mag_power", 2.0), ("exact_pad", False), ("log_zero_guard_type", "add"),
                       ("mel_norm", "slaney"), ("nb_augmentation_prob", 0.0)):
        want(p, key, value, _FAMILY)
    if p.get("log_zero_guard_value", float, 2.0 ** -24) != 2.0 ** -24:
        raise ConvertError(f"{p.where}: log_zero_guard_value {p.get('log_zero_guard_value', float)} is not the "
                           "2^-24 the engine adds before the log")
    rate = p.positive("sample_rate", 16000)
    win = int(p.get("window_size", float, 0.02) * rate)
    hop = int(p.get("window_stride", float, 0.01) * rate)
    if win <= 0 or hop <= 0:
        raise ConvertError(f"{p.where}: window_size and window_stride make {win} and {hop} samples")
    n_fft = p.positive("n_fft", 1 << math.ceil(math.log2(win)))
    mels = p.positive("features", 64)
    f_max = p.get("highfreq", float, rate / 2)
    # The class's STFT pads each end with zeros; it dithers only while training.
    add_front_end(m, FrontEnd(type=None, num_mels=mels, sample_rate=rate, n_fft=n_fft, win_length=win, hop_length=hop,
                              window=None, normalize="per_feature", dither=None,
                              pre_emphasis=p.get("preemph", float, 0.97), f_min=p.get("lowfreq", float, 0.0),
                              f_max=f_max, pad_mode="constant"),
                  order=("sample_rate", "num_mels", "n_fft", "win_length", "hop_length", "pre_emphasis", "f_min",
                         "f_max", "pad_mode"))
    # The class's own tables, where the checkpoint keeps them: the engine then computes nothing anew.
    bank, window = f"{prefix}preprocessor.featurizer.fb", f"{prefix}preprocessor.featurizer.window"
    names = ckpt.names()
    if bank in names:
        if ckpt.shape(bank) != (1, mels, n_fft // 2 + 1):
            raise ConvertError(f"tensor \"{bank}\" has shape {list(ckpt.shape(bank))}; config.json makes it "
                               f"[1, {mels}, {n_fft // 2 + 1}]")
        m.tensor("frontend.mel_filterbank", Kind.F32, (mels, n_fft // 2 + 1), lambda: ckpt.array(bank)[0])
    if window in names:
        if ckpt.shape(window) != (win,):
            raise ConvertError(f"tensor \"{window}\" has shape {list(ckpt.shape(window))}; config.json makes it "
                               f"[{win}]")
        m.tensor("frontend.window", Kind.F32, (win,), lambda: ckpt.array(window))
    return mels


# --- vocabulary ------------------------------------------------------------------------------------

def _token_count(folder: Path) -> int:
    doc = read_json(folder / "tokenizer.json")
    model = doc.get("model") if isinstance(doc.get("model"), dict) else {}
    ids = [*((model.get("vocab") or {}).values() if isinstance(model.get("vocab"), dict) else ()),
           *(a.get("id") for a in (doc.get("added_tokens") or []) if isinstance(a, dict))]
    return max((i for i in ids if isinstance(i, int) and not isinstance(i, bool)), default=-1) + 1


def _special_text(doc: dict, key: str) -> str | None:
    value = doc.get(key)
    if isinstance(value, dict):
        value = value.get("content")
    return value if isinstance(value, str) else None


def _vocabulary(folder: Path, rows: int, tag: str) -> tuple[Vocabulary, int]:
    """tokenizer.json's tokens, the audio tag SALM adds as a special token after them (unless the
    tokenizer has it), then pieces no text becomes up to the embedding's rows; and the tag's id."""
    count = _token_count(folder)
    vocab = read_vocabulary(folder, count)
    tag_id = vocab.id_of(tag)
    if tag_id < 0:
        tag_id = count
        vocab.pieces.append(tag)
        vocab.special.add(tag_id)
    if len(vocab.pieces) > rows:
        raise ConvertError(f"{folder / 'tokenizer.json'} and the audio tag make {len(vocab.pieces)} tokens, more "
                           f"than the {rows} rows of the language model's token table")
    for i in range(len(vocab.pieces), rows):
        vocab.pieces.append(f"<|unused_{i}|>")
        vocab.special.add(i)
    if vocab.kind != "BPE":
        raise ConvertError(f"tokenizer.json: a {vocab.kind or 'typeless'} tokenizer is not a Qwen vocabulary (BPE)")
    return vocab, tag_id


def _add_vocabulary(m: Model, vocab: Vocabulary, folder: Path) -> None:
    for piece in ("<|im_start|>", "<|im_end|>", "user", "assistant"):
        token_id(vocab, piece, ", which the chat prompt is built from")
    settings = read_optional_json(folder / "tokenizer_config.json")
    eos = _special_text(settings, "eos_token")
    if eos is None or vocab.id_of(eos) < 0:
        raise ConvertError(f"{folder / 'tokenizer_config.json'} names no eos_token of tokenizer.json, the token the "
                           "class's generate() stops on")
    add_pieces(m, "gpt2", vocab.pieces, pre="qwen2", types=token_types(len(vocab.pieces), vocab.special),
               merges=vocab.merges)
    m.u32("tokenizer.ggml.eos_token_id", vocab.id_of(eos))


# --- the whole -------------------------------------------------------------------------------------

def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    _salm(c)
    p = c.section("perception")
    want(p, "target", _PERCEPTION, _FAMILY)
    adapter = p.section("modality_adapter")
    want(adapter, "_target_", _IDENTITY, _FAMILY)
    llm_config, tokenizer_folder = _llm_folder(folder, c)
    own = folder if llm_config.parent == folder else None  # beside the weights: no link out of the folder
    t = Config(read_json(llm_config / "config.json", own), "the language model's config.json")
    _check_language_model(t)
    H, V = t.positive("hidden_size"), t.positive("vocab_size")
    heads = t.positive("num_attention_heads")
    hd = t.get("head_dim", int, H // heads)

    m = Model("canary_qwen")
    m.str("stt.variant", variant)
    mels = _front_end(m, p.section("preprocessor"), ckpt, "perception.")
    e = p.section("encoder")
    encoder, sizes = nemo_encoder(e, mels, _FAMILY, "perception.")
    D = sizes["d_model"]
    if adapter.positive("d_model", D) != D:
        raise ConvertError(f"{adapter.where}: d_model {adapter.get('d_model', int)} is not the encoder's {D}")
    out_dim = p.positive("output_dim", H)
    if out_dim != H:
        raise ConvertError(f"{p.where}: output_dim {out_dim} is not the language model's hidden_size {H}")
    # xscaling multiplies the pre-encoder's output by sqrt(d_model): folded into its linear layer.
    scale = math.sqrt(D) if e.get("xscaling", bool, True) else 1.0
    projection = linear("perception.proj", "enc.proj", H, D)
    lora_section = c.get("lora", dict, None)
    decoder = _language_model(t, _LLM if lora_section is not None else "llm.")
    entries = encoder + projection + decoder
    lora = Lora(Config(lora_section, 'config.json "lora"'), ckpt, entries) if lora_section is not None else None
    # The adapted weights are read under base_layer, merged with their pair.
    checked = [x for x in entries if lora is None or x.source not in lora.pairs]
    stored = tied_copy(ckpt, f"{_LLM if lora is not None else 'llm.'}lm_head.weight", "embed_tokens.weight")
    tensors.check(ckpt, checked, lambda n: n.endswith(".num_batches_tracked") or stored(n)
                  or lora is not None and n in lora.sources()
                  or n in ("perception.preprocessor.featurizer.fb", "perception.preprocessor.featurizer.window"))
    if lora is not None:
        tensors.check(ckpt, [Entry(base, "", x.kind, x.shape) for x in entries if x.source in lora.pairs
                             for base in lora.pairs[x.source][:1]], lambda n: True)

    vocab, tag_id = _vocabulary(tokenizer_folder, V, c.get("audio_locator_tag", str))
    for key, value in sizes.items():
        if key != "feat_in":
            m.u32(f"stt.canary_qwen.encoder.{key}", value)
    m.u32("stt.canary_qwen.perception.output_dim", H)
    m.u32("stt.canary_qwen.perception.audio_locator_id", tag_id)
    dec = "stt.canary_qwen.decoder."
    for key, value in (("n_layers", t.positive("num_hidden_layers")), ("hidden_size", H),
                       ("intermediate_size", t.positive("intermediate_size")), ("n_heads", heads),
                       ("n_kv_heads", t.positive("num_key_value_heads")), ("head_dim", hd),
                       ("max_position_embeddings", t.positive("max_position_embeddings")), ("vocab_size", V)):
        m.u32(dec + key, value)
    m.f32(dec + "rms_norm_eps", t.get("rms_norm_eps", float, 1e-6))
    m.f32(dec + "rope_theta", rope_theta(t, 10000.0))
    m.bool(dec + "tie_word_embeddings", True)
    # English speech to English text.
    m.strs("general.languages", ["en"])
    m.bool("stt.capability.translate", False)
    m.bool("stt.capability.lang_detect", False)
    _add_vocabulary(m, vocab, tokenizer_folder)

    def load(x: Entry) -> np.ndarray:
        if lora is not None and x.source in lora.pairs:
            return lora.merged(ckpt, x.source)
        w = ckpt.array(x.source)
        if scale != 1.0 and x.target in ("enc.pre_encode.out.weight", "enc.pre_encode.out.bias"):
            return (w.astype(np.float64) * scale).astype(np.float32)
        return w

    for x in entries:
        m.tensor(x.target, x.kind, x.shape, lambda x=x: load(x))
    m.grouped |= grouped_products(entries)
    return m
