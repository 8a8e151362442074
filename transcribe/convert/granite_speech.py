"""Granite Speech (ibm-granite/granite-speech-*, GraniteSpeechForConditionalGeneration): a conformer
encoder with block-local Shaw attention, a windowed Q-Former projector and a Granite language model
that answers a chat prompt in English. The language model's LoRA adapter, which the class turns on
for audio, is merged into the projections it targets: W + (alpha / r) B A."""
import json
import math
from pathlib import Path

import numpy as np
from safetensors import SafetensorError, safe_open

from . import chat_template, mel, tensors
from .base import add_pieces, linear, norm, rope_theta, tied_copy, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, check_not_lfs_pointer, check_table, read_json, read_optional_json
from .front_end import FrontEnd, add_front_end, add_tables
from .gguf_out import Kind, Model
from .tensors import Entry
from .tokenizer_json import Vocabulary, read_vocabulary

MODEL_TYPES = ("granite_speech",)
# What a download fetches besides the weights: the adapter is one of them.
FILES = ["config.json", "processor_config.json", "preprocessor_config.json", "tokenizer.json",
         "tokenizer_config.json", "chat_template.jinja", "chat_template.json", "adapter_config.json",
         "adapter_model.safetensors"]

# The pieces the engine's prompt is made of.
PIECES = ("<|audio|>", "<|end_of_text|>", "<|pad|>", "<|start_of_role|>", "<|end_of_role|>")
# The split before the byte-level pieces, as Granite's tokenizer.json writes it: words, numbers of up
# to three digits, punctuation runs.
GRANITE_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
                 r"\s*[\r\n]+|\s+(?!\S)|\s+")
QUERIES = 3  # the projector's learnt query rows the engine repeats over a window

_ENC, _PRJ, _LM = "encoder", "projector", "language_model"


def _encoder(e: Config) -> list[Entry]:
    H, M, O = e.positive("hidden_dim"), e.positive("input_dim"), e.positive("output_dim")
    heads = e.positive("num_heads")
    hd = e.positive("dim_head", H // heads)
    A, F = heads * hd, H * e.positive("feedforward_mult", 4)
    C, K, P = H * e.positive("conv_expansion_factor", 2), e.positive("conv_kernel_size"), e.positive("max_pos_emb")
    out = linear(f"{_ENC}.input_linear", "enc.input_linear", H, M)
    out += linear(f"{_ENC}.out", "enc.ctc_proj", O, H) + linear(f"{_ENC}.out_mid", "enc.ctc_bypass", H, O)
    for i in range(e.positive("num_layers")):
        src, dst = f"{_ENC}.layers.{i}", f"enc.blocks.{i}"
        for ff in ("ff1", "ff2"):
            out += norm(f"{src}.{ff}.pre_norm", f"{dst}.norm_{ff}", H)
            out += linear(f"{src}.{ff}.up_proj", f"{dst}.{ff}.up", F, H)
            out += linear(f"{src}.{ff}.down_proj", f"{dst}.{ff}.down", H, F)
        out += norm(f"{src}.attn.pre_norm", f"{dst}.norm_attn", H)
        out += linear(f"{src}.attn.to_q", f"{dst}.attn.q", A, H, bias=False)
        # Keys in the first A rows, values in the next A: the engine splits it the same way.
        out += linear(f"{src}.attn.to_kv", f"{dst}.attn.kv", 2 * A, H, bias=False)
        out += linear(f"{src}.attn.to_out", f"{dst}.attn.out", H, A)
        out.append(Entry(f"{src}.attn.rel_pos_emb.weight", f"{dst}.attn.rel_pos_emb.weight", Kind.MATRIX,
                         (2 * P + 1, hd)))
        out += norm(f"{src}.conv.norm", f"{dst}.norm_conv", H)
        out += [Entry(f"{src}.conv.up_conv.weight", f"{dst}.conv.pointwise1.weight", Kind.CONV, (2 * C, H, 1)),
                Entry(f"{src}.conv.up_conv.bias", f"{dst}.conv.pointwise1.bias", Kind.F32, (2 * C,)),
                Entry(f"{src}.conv.depth_conv.conv.weight", f"{dst}.conv.depthwise.weight", Kind.CONV, (C, 1, K))]
        out += [Entry(f"{src}.conv.batch_norm.{p}", f"{dst}.conv.bn.{p}", Kind.F32, (C,))
                for p in ("weight", "bias", "running_mean", "running_var")]
        out += [Entry(f"{src}.conv.down_conv.weight", f"{dst}.conv.pointwise2.weight", Kind.CONV, (H, C, 1)),
                Entry(f"{src}.conv.down_conv.bias", f"{dst}.conv.pointwise2.bias", Kind.F32, (H,))]
        out += norm(f"{src}.post_norm", f"{dst}.norm_post", H)
    return out


def _projector(q: Config, width: int, text_width: int) -> list[Entry]:
    P, I = q.positive("hidden_size"), q.positive("intermediate_size")
    E = q.positive("encoder_hidden_size")
    # Three rows: kept in F32, which the graph casts to as it is.
    out = [Entry(f"{_PRJ}.query", "proj.query", Kind.F32, (1, QUERIES, P))]
    out += linear(f"{_PRJ}.linear", "proj.linear", text_width, P)
    out += norm(f"{_PRJ}.qformer.layernorm", "proj.qformer.final_norm", P)
    for i in range(q.positive("num_hidden_layers")):
        src, dst = f"{_PRJ}.qformer.encoder.layer.{i}", f"proj.qformer.blocks.{i}"
        for part, to in (("attention", "self_attn"), ("crossattention", "cross_attn")):
            wide = E if part == "crossattention" else P
            out += linear(f"{src}.{part}.attention.query", f"{dst}.{to}.q", P, P)
            out += linear(f"{src}.{part}.attention.key", f"{dst}.{to}.k", P, wide)
            out += linear(f"{src}.{part}.attention.value", f"{dst}.{to}.v", P, wide)
            out += linear(f"{src}.{part}.output.dense", f"{dst}.{to}.out", P, P)
            out += norm(f"{src}.{part}.output.LayerNorm", f"{dst}.norm_{to}", P)
        out += linear(f"{src}.intermediate_query.dense", f"{dst}.ffn.up", I, P)
        out += linear(f"{src}.output_query.dense", f"{dst}.ffn.down", P, I)
        out += norm(f"{src}.output_query.LayerNorm", f"{dst}.norm_ffn", P)
    if E != width:
        raise ConvertError(f"{q.where}: encoder_hidden_size {E} is not the encoder's hidden_dim {width}")
    return out


def _decoder(t: Config, vocab: int) -> list[Entry]:
    D, F = t.positive("hidden_size"), t.positive("intermediate_size")
    heads = t.positive("num_attention_heads")
    kv = t.positive("num_key_value_heads", heads)
    hd = D // heads
    out = [Entry(f"{_LM}.model.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX, (vocab, D))]
    for i in range(t.positive("num_hidden_layers")):
        src, dst = f"{_LM}.model.layers.{i}", f"dec.blocks.{i}"
        out += norm(f"{src}.input_layernorm", f"{dst}.norm_attn", D, bias=False)
        out += norm(f"{src}.post_attention_layernorm", f"{dst}.norm_ffn", D, bias=False)
        for p, rows in (("q", heads * hd), ("k", kv * hd), ("v", kv * hd)):
            out += linear(f"{src}.self_attn.{p}_proj", f"{dst}.attn.{p}", rows, D, bias=False)
        out += linear(f"{src}.self_attn.o_proj", f"{dst}.attn.o", D, heads * hd, bias=False)
        out += linear(f"{src}.mlp.gate_proj", f"{dst}.ffn.gate", F, D, bias=False)
        out += linear(f"{src}.mlp.up_proj", f"{dst}.ffn.up", F, D, bias=False)
        out += linear(f"{src}.mlp.down_proj", f"{dst}.ffn.down", D, F, bias=False)
    out += norm(f"{_LM}.model.norm", "dec.output_norm", D, bias=False)
    return out


def _check(c: Config, e: Config, q: Config, t: Config) -> None:
    heads = e.positive("num_heads")
    if e.get("dim_head", int, e.positive("hidden_dim") // heads) * heads != e.positive("hidden_dim"):
        raise ConvertError(f"{e.where}: dim_head times num_heads is not hidden_dim: the engine's encoder "
                           "attends with hidden_dim wide heads")
    if e.positive("context_size") > e.positive("max_pos_emb"):
        raise ConvertError(f"{e.where}: context_size {e.get('context_size', int)} exceeds max_pos_emb "
                           f"{e.get('max_pos_emb', int)}")
    if e.positive("conv_kernel_size") % 2 == 0:
        raise ConvertError(f"{e.where}: an even conv_kernel_size is not a layout the engine runs")
    window, down = c.positive("window_size", 15), c.positive("downsample_rate", 5)
    if window % down or window // down != QUERIES:
        raise ConvertError(f"config.json: window_size {window} / downsample_rate {down} makes "
                           f"{window / down:g} queries a window; the engine's projector has {QUERIES}")
    if q.get("model_type", str, "blip_2_qformer") != "blip_2_qformer":
        raise ConvertError(f"{q.where}: a {q.get('model_type', str)} projector is not one the engine runs "
                           "(blip_2_qformer)")
    layers = q.positive("num_hidden_layers")
    if layers > 1 and q.positive("cross_attention_frequency", 2) != 1:
        raise ConvertError(f"{q.where}: cross_attention_frequency {q.get('cross_attention_frequency', int, 2)} "
                           "leaves layers without cross-attention; the engine's projector cross-attends in every one")
    if q.get("hidden_act", str, "gelu") != "gelu":
        raise ConvertError(f"{q.where}: hidden_act {q.get('hidden_act', str)!r} is not the engine's gelu")
    if q.positive("hidden_size") % q.positive("num_attention_heads"):
        raise ConvertError(f"{q.where}: hidden_size does not split into num_attention_heads")
    if t.get("model_type", str, "granite") != "granite":
        raise ConvertError(f"{t.where}: a {t.get('model_type', str)} language model is not one the engine runs "
                           "(granite)")
    D, heads = t.positive("hidden_size"), t.positive("num_attention_heads")
    if D % heads or heads % t.positive("num_key_value_heads", heads):
        raise ConvertError(f"{t.where}: hidden_size, num_attention_heads and num_key_value_heads do not make "
                           "whole heads and groups")
    if t.get("head_dim", int, D // heads) != D // heads:
        raise ConvertError(f"{t.where}: head_dim {t.get('head_dim', int)} is not hidden_size / num_attention_heads")
    for key in ("attention_bias", "mlp_bias"):
        if t.get(key, bool, False):
            raise ConvertError(f"{t.where}: {key} true is not a layout the engine runs (its decoder has no biases)")
    if t.get("hidden_act", str, "silu") not in ("silu", "swish"):
        raise ConvertError(f"{t.where}: hidden_act {t.get('hidden_act', str)!r} is not the engine's silu")
    rope_theta(t, 10000.0)


class Adapter:
    """The LoRA adapter beside the weights: each target's pair A [r, in] and B [out, r] by the
    checkpoint name of the weight they change, and the scale alpha / r."""

    def __init__(self, folder: Path):
        doc = read_json(folder / "adapter_config.json")
        a = Config(doc, "adapter_config.json")
        if a.get("peft_type", str, "LORA") != "LORA":
            raise ConvertError(f"adapter_config.json: a {a.get('peft_type', str)} adapter is not a LoRA one, "
                               "which is all the converter merges")
        for key, what in (("use_dora", "DoRA"), ("fan_in_fan_out", "transposed weights")):
            if a.get(key, bool, False):
                raise ConvertError(f"adapter_config.json: {key} true ({what}) is not a LoRA the converter merges")
        for key in ("rank_pattern", "alpha_pattern"):
            if a.get(key, dict, {}):
                raise ConvertError(f"adapter_config.json: a {key} (ranks or scales by module) is not merged")
        if a.get("bias", str, "none") != "none" or a.get("modules_to_save", list, None):
            raise ConvertError("adapter_config.json: an adapter that trains biases or whole modules is not merged")
        r, alpha = a.positive("r"), a.get("lora_alpha", float)
        self.scale = alpha / math.sqrt(r) if a.get("use_rslora", bool, False) else alpha / r
        self.rank = r
        self.pairs: dict[str, tuple[np.ndarray, np.ndarray]] = {}
        path = folder / "adapter_model.safetensors"
        if not path.is_file():
            raise ConvertError(f"{folder} has adapter_config.json but no adapter_model.safetensors")
        check_not_lfs_pointer(path)
        found: dict[str, dict[str, np.ndarray]] = {}
        try:
            with safe_open(str(path), framework="numpy") as f:
                for name in f.keys():
                    target, part = _adapter_target(name)
                    found.setdefault(target, {})[part] = f.get_tensor(name).astype(np.float32)
        except (SafetensorError, OSError) as e:
            raise ConvertError(f"{path} is not a readable safetensors file: {e}") from None
        for target, parts in sorted(found.items()):
            if set(parts) != {"A", "B"}:
                raise ConvertError(f"{path.name}: {target} has lora_{''.join(parts)} without its pair")
            A, B = parts["A"], parts["B"]
            if A.ndim != 2 or B.ndim != 2 or A.shape[0] != r or B.shape[1] != r:
                raise ConvertError(f"{path.name}: {target}'s lora_A {list(A.shape)} and lora_B {list(B.shape)} are "
                                   f"not a rank-{r} pair")
            self.pairs[f"{target}.weight"] = (A, B)

    def merged(self, ckpt: Checkpoint, name: str) -> np.ndarray:
        A, B = self.pairs[name]
        return ckpt.array(name) + np.float32(self.scale) * (B @ A)


def _adapter_target(name: str) -> tuple[str, str]:
    """"base_model.model.<module>.lora_A.weight" to the module's name in the weights file; the
    module is written as the class names it (model.language_model.layers.*) or as the file does
    (language_model.model.layers.*)."""
    for part in ("A", "B"):
        tail = f".lora_{part}.weight"
        if name.endswith(tail):
            module = name[: -len(tail)].removeprefix("base_model.model.")
            for native, stored in (("model.language_model.", f"{_LM}.model."), ("model.encoder.", f"{_ENC}."),
                                   ("model.projector.", f"{_PRJ}.")):
                if module.startswith(native):
                    module = stored + module[len(native):]
            return module, part
    raise ConvertError(f"adapter_model.safetensors: tensor \"{name}\" is not a LoRA pair's A or B weight "
                       "(embedding adapters and others are not merged)")


def _add_adapter(entries: list[Entry], adapter: Adapter) -> set[str]:
    matrices = {e.source: e for e in entries if e.kind is Kind.MATRIX}
    for name, (A, B) in adapter.pairs.items():
        if name not in matrices:
            raise ConvertError(f"adapter_model.safetensors adapts \"{name}\", which is not a projection the model "
                               "file holds")
        rows, cols = matrices[name].shape
        if A.shape[1] != cols or B.shape[0] != rows:
            raise ConvertError(f"adapter_model.safetensors: the pair for \"{name}\" makes [{B.shape[0]}, "
                               f"{A.shape[1]}], the weight is [{rows}, {cols}]")
    return set(adapter.pairs)


def _front_end(folder: Path) -> Config:
    for name, key in (("processor_config.json", "audio_processor"), ("preprocessor_config.json", None)):
        doc = read_optional_json(folder / name)
        if key is not None and key in doc:
            return Config(doc, name).section(key)
        if key is None and doc:
            return Config(doc, name)
    return Config({}, "processor_config.json")  # the published defaults


def htk_bank(sample_rate: int, n_fft: int, mels: int) -> np.ndarray:
    """mels rows of n_fft // 2 + 1 weights: triangles evenly spaced on the HTK scale from 0 to
    sample_rate / 2, each peaking at 1 (the extractor's MelSpectrogram at its defaults)."""
    check_table("mel filter bank", mels + 2, n_fft // 2 + 1)
    freqs = np.linspace(0, sample_rate // 2, n_fft // 2 + 1)
    top = 2595.0 * np.log10(1.0 + (sample_rate / 2) / 700.0)
    edges = 700.0 * (10.0 ** (np.linspace(0.0, top, mels + 2) / 2595.0) - 1.0)
    width = np.diff(edges)
    slopes = edges[None, :] - freqs[:, None]
    down, up = -slopes[:, :-2] / width[:-1], slopes[:, 2:] / width[1:]
    return np.maximum(0.0, np.minimum(down, up)).T.astype(np.float32)


def _add_front_end(m: Model, pre: Config, mels: int, window: int, down: int) -> None:
    spec = pre.get("melspec_kwargs", dict, {})
    k = Config(spec, f"{pre.where} \"melspec_kwargs\"")
    sample_rate = k.positive("sample_rate", pre.positive("sampling_rate", 16000))
    if k.positive("n_mels", 80) != mels:
        raise ConvertError(f"{pre.where}: n_mels {k.get('n_mels', int, 80)} is not half the encoder's input_dim "
                           f"({mels})")
    n_fft, win, hop = k.positive("n_fft", 512), k.positive("win_length", 400), k.positive("hop_length", 160)
    if win > n_fft:
        raise ConvertError(f"{pre.where}: win_length {win} exceeds n_fft {n_fft}")
    for key, value in (("projector_window_size", window), ("projector_downsample_rate", down)):
        if pre.get(key, int, value) != value:
            raise ConvertError(f"{pre.where}: {key} {pre.get(key, int)} is not config.json's {value}")
    # MelSpectrogram's defaults: a periodic Hann window, centred frames with reflected edges, power 2,
    # no pre-emphasis; then log10, a floor 8 below the clip's peak, / 4 + 1.
    add_front_end(m, FrontEnd(num_mels=mels, sample_rate=sample_rate, n_fft=n_fft, win_length=win, hop_length=hop,
                              normalize="per_utterance", center=True, mel_norm="htk"))
    add_tables(m, htk_bank(sample_rate, n_fft, mels), mel.hann_periodic(win))


def _pre_tokenizer(folder: Path) -> str:
    """The engine's name for tokenizer.json's split before the byte-level pieces."""
    pre = read_json(folder / "tokenizer.json").get("pre_tokenizer") or {}
    steps = pre.get("pretokenizers", [pre]) if isinstance(pre, dict) and pre.get("type") == "Sequence" else [pre]
    if isinstance(steps, list) and all(isinstance(s, dict) for s in steps):
        kinds = [s.get("type") for s in steps]
        if kinds == ["ByteLevel"] and steps[0].get("use_regex", True):
            return "gpt2"
        pattern = steps[0].get("pattern") if steps else None
        if kinds == ["Split", "ByteLevel"] and not steps[1].get("use_regex", True) and \
                isinstance(pattern, dict) and pattern.get("Regex") == GRANITE_SPLIT:
            return "granite"
    raise ConvertError(f"tokenizer.json: the pre-tokenizer {json.dumps(pre)[:120]} is not Granite's split and "
                       "byte-level pieces")


def _add_vocabulary(m: Model, folder: Path, vocab: Vocabulary, t: Config) -> None:
    if vocab.kind != "BPE":
        raise ConvertError(f"tokenizer.json: a {vocab.kind or 'typeless'} tokenizer is not Granite's byte-level BPE")
    for piece in PIECES:
        if vocab.id_of(piece) < 0:
            raise ConvertError(f"tokenizer.json has no {piece}, which the engine's prompt holds")
    template = chat_template.read(folder)
    for piece in ("<|start_of_role|>", "<|end_of_role|>", "<|end_of_text|>"):
        if piece not in template:
            raise ConvertError(f"the chat template does not frame turns with {piece}: not Granite's prompt")
    eos = t.get("eos_token_id", int, vocab.id_of("<|end_of_text|>"))
    if eos != vocab.id_of("<|end_of_text|>"):
        raise ConvertError(f"config.json: the language model's eos_token_id {eos} is not <|end_of_text|> "
                           f"({vocab.id_of('<|end_of_text|>')})")
    add_pieces(m, "gpt2", vocab.pieces, pre=_pre_tokenizer(folder), types=token_types(len(vocab.pieces), vocab.special),
               merges=vocab.merges)
    m.u32("tokenizer.ggml.eos_token_id", eos)
    m.u32("tokenizer.ggml.bos_token_id", t.get("bos_token_id", int, eos))
    m.u32("tokenizer.ggml.padding_token_id", vocab.id_of("<|pad|>"))
    m.str("tokenizer.chat_template", template)


def _tied(c: Config, t: Config, vocab: int, width: int) -> tuple[bool, list[Entry]]:
    """Whether the head is the embedding; an untied one is its own tensor."""
    tied = c.get("tie_word_embeddings", bool, True) and t.get("tie_word_embeddings", bool, True)
    head = f"{_LM}.lm_head.weight"
    if not tied:
        return False, [Entry(head, "dec.output.weight", Kind.MATRIX, (vocab, width))]
    return True, []


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    e, q, t = c.section("encoder_config"), c.section("projector_config"), c.section("text_config")
    _check(c, e, q, t)
    H, mels2 = e.positive("hidden_dim"), e.positive("input_dim")
    if mels2 % 2:
        raise ConvertError(f"{e.where}: input_dim {mels2} is not two stacked mel frames")
    vocab_size, D = t.positive("vocab_size"), t.positive("hidden_size")
    tied, head = _tied(c, t, vocab_size, D)
    entries = _encoder(e) + _projector(q, H, D) + _decoder(t, vocab_size) + head
    adapted: set[str] = set()
    if (folder / "adapter_config.json").is_file():
        adapter = Adapter(folder)
        adapted = _add_adapter(entries, adapter)
    elif c.get("has_lora_adapter", bool, True):
        raise ConvertError(f"config.json has has_lora_adapter true, but {folder} has no adapter_config.json: the "
                           "class would run the language model without the adapter it was trained with")
    stored = tied_copy(ckpt, f"{_LM}.lm_head.weight", f"{_LM}.model.embed_tokens.weight")
    tensors.check(ckpt, entries, lambda name: name.endswith(".num_batches_tracked") or tied and stored(name))
    vocab = read_vocabulary(folder, vocab_size)
    audio_id = c.get("audio_token_index", int, c.get("audio_token_id", int, -1))
    if audio_id != vocab.id_of("<|audio|>"):
        raise ConvertError(f"config.json: audio_token_index {audio_id} is not <|audio|> ({vocab.id_of('<|audio|>')})")

    m = Model("granite_speech")
    m.str("stt.variant", variant)
    heads = e.positive("num_heads")
    g = "stt.granite"
    for key, value in (("n_layers", e.positive("num_layers")), ("hidden", H), ("n_heads", heads),
                       ("head_dim", e.positive("dim_head", H // heads)), ("input_dim", mels2),
                       ("output_dim", e.positive("output_dim")),
                       ("feedforward_mult", e.positive("feedforward_mult", 4)),
                       ("conv_kernel_size", e.positive("conv_kernel_size")),
                       ("conv_expansion", e.positive("conv_expansion_factor", 2)),
                       ("max_pos_emb", e.positive("max_pos_emb")), ("context_size", e.positive("context_size"))):
        m.u32(f"{g}.encoder.{key}", value)
    for key, value in (("n_layers", q.positive("num_hidden_layers")), ("hidden", q.positive("hidden_size")),
                       ("intermediate", q.positive("intermediate_size")),
                       ("n_heads", q.positive("num_attention_heads")), ("encoder_hidden_size", H),
                       ("cross_attn_frequency", 1), ("max_pos_emb", q.positive("max_position_embeddings", 512))):
        m.u32(f"{g}.projector.{key}", value)
    m.str(f"{g}.projector.hidden_act", "gelu")
    m.f32(f"{g}.projector.layer_norm_eps", q.get("layer_norm_eps", float, 1e-12))
    m.str(f"{g}.projector.position_embedding_type", "absolute")
    t_heads = t.positive("num_attention_heads")
    for key, value in (("n_layers", t.positive("num_hidden_layers")), ("hidden_size", D),
                       ("intermediate_size", t.positive("intermediate_size")), ("n_heads", t_heads),
                       ("n_kv_heads", t.positive("num_key_value_heads", t_heads)), ("head_dim", D // t_heads),
                       ("max_position_embeddings", t.positive("max_position_embeddings")),
                       ("vocab_size", vocab_size)):
        m.u32(f"{g}.decoder.{key}", value)
    m.str(f"{g}.decoder.hidden_act", t.get("hidden_act", str, "silu"))
    m.f32(f"{g}.decoder.rms_norm_eps", t.get("rms_norm_eps", float, 1e-6))
    m.f32(f"{g}.decoder.rope_theta", rope_theta(t, 10000.0))
    m.bool(f"{g}.decoder.tie_word_embeddings", tied)
    for key, name in (("embedding_multiplier", "embedding_multiplier"), ("logits_scaling", "logits_scaling"),
                      ("attention_multiplier", "attention_multiplier"), ("residual_multiplier", "residual_multiplier")):
        value = t.get(name, float, 1.0)
        if not value > 0:
            raise ConvertError(f"{t.where}: {name} {value} must be above 0")
        m.f32(f"{g}.decoder.{key}", value)
    window, down = c.positive("window_size", 15), c.positive("downsample_rate", 5)
    m.u32(f"{g}.audio_token_id", audio_id)
    m.u32(f"{g}.downsample_rate", down)
    m.u32(f"{g}.window_size", window)
    _add_front_end(m, _front_end(folder), mels2 // 2, window, down)
    # English speech to English text, or to one of the languages the prompt names.
    m.strs("general.languages", ["en"])
    m.bool("stt.capability.translate", True)
    _add_vocabulary(m, folder, vocab, t)
    for x in entries:
        if x.source in adapted:
            m.tensor(x.target, x.kind, x.shape, lambda x=x: adapter.merged(ckpt, x.source))
        else:
            m.tensor(x.target, x.kind, x.shape, lambda x=x: ckpt.array(x.source))
    return m
