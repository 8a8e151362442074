"""LASR CTC (google/medasr, LasrForCTC): a dense and two-convolution stem, a conformer with
weighted residuals, rotary attention and batch norm in its convolution module, and a 1x1
convolution head whose blank is the pad token. The engine runs it as its MedASR family."""
from pathlib import Path

import numpy as np

from . import tensors
from .base import add_pieces, feature_extractor, partial_rotary_factor, rope_theta, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, added_tokens, brief, check_table, read_json
from .front_end import FrontEnd, add_front_end, add_tables
from .gguf_out import Kind, Model
from .tensors import Entry

MODEL_TYPES = ("lasr_ctc",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", "processor_config.json", "tokenizer.json", "tokenizer_config.json"]

# The feature extractor's constants, which its config does not hold: the band edges of its mel
# filters and the floor under the mel energies before the logarithm.
MEL_LOWER_HZ = 125.0
MEL_UPPER_HZ = 7500.0
LOG_FLOOR = 1e-5
# The stem has exactly two convolutions.
STEM_CONVOLUTIONS = 2


def _block(i: int, d: int, ff: int, kernel: int) -> list[Entry]:
    src, dst = f"encoder.layers.{i}", f"enc.blocks.{i}"

    def vec(s, t):
        return Entry(f"{src}.{s}", f"{dst}.{t}", Kind.F32, (d,))

    def matrix(s, t, rows, cols):
        return Entry(f"{src}.{s}.weight", f"{dst}.{t}.weight", Kind.MATRIX, (rows, cols))

    out = [vec("norm_feed_forward1.weight", "norm_ff1.weight"),
           matrix("feed_forward1.linear1", "ff1_up", ff, d), matrix("feed_forward1.linear2", "ff1_down", d, ff),
           vec("norm_self_att.weight", "norm_attn.weight")]
    out += [matrix(f"self_attn.{p}_proj", f"attn_{p}", d, d) for p in "qkvo"]
    out += [vec("norm_conv.weight", "norm_conv.weight"),
            Entry(f"{src}.conv.pointwise_conv1.weight", f"{dst}.conv_pointwise1.weight", Kind.CONV, (2 * d, d, 1)),
            Entry(f"{src}.conv.depthwise_conv.weight", f"{dst}.conv_depthwise.weight", Kind.CONV, (d, 1, kernel)),
            Entry(f"{src}.conv.pointwise_conv2.weight", f"{dst}.conv_pointwise2.weight", Kind.CONV, (d, d, 1))]
    out += [vec(f"conv.norm.{s}", f"conv_bn.{s}") for s in ("weight", "bias", "running_mean", "running_var")]
    out += [vec("norm_feed_forward2.weight", "norm_ff2.weight"),
            matrix("feed_forward2.linear1", "ff2_up", ff, d), matrix("feed_forward2.linear2", "ff2_down", d, ff),
            vec("norm_out.weight", "norm_post.weight")]
    return out


def _entries(e: Config, vocab: int) -> list[Entry]:
    d, mels, ch = e.positive("hidden_size"), e.positive("num_mel_bins"), e.positive("subsampling_conv_channels")
    k = e.positive("subsampling_conv_kernel_size")
    s = "encoder.subsampler"
    # The stem's kernels stay F32 at every type: they are small, and they see the log-mel input.
    out = [Entry(f"{s}.dense_0.weight", "enc.subsampling.dense_0.weight", Kind.MATRIX, (d, mels)),
           Entry(f"{s}.dense_0.bias", "enc.subsampling.dense_0.bias", Kind.F32, (d,)),
           Entry(f"{s}.conv_0.weight", "enc.subsampling.conv_0.weight", Kind.F32, (d, d, k)),
           Entry(f"{s}.conv_0.bias", "enc.subsampling.conv_0.bias", Kind.F32, (d,)),
           Entry(f"{s}.conv_1.weight", "enc.subsampling.conv_1.weight", Kind.F32, (ch, d, k)),
           Entry(f"{s}.conv_1.bias", "enc.subsampling.conv_1.bias", Kind.F32, (ch,)),
           Entry(f"{s}.dense_1.weight", "enc.subsampling.dense_1.weight", Kind.MATRIX, (d, ch)),
           Entry(f"{s}.dense_1.bias", "enc.subsampling.dense_1.bias", Kind.F32, (d,))]
    for i in range(e.positive("num_hidden_layers")):
        out += _block(i, d, e.positive("intermediate_size"), e.positive("conv_kernel_size"))
    out += [Entry("encoder.out_norm.weight", "enc.out_norm.weight", Kind.F32, (d,)),
            Entry("ctc_head.weight", "ctc.proj.weight", Kind.CONV, (vocab, d, 1)),
            Entry("ctc_head.bias", "ctc.proj.bias", Kind.F32, (vocab,))]
    return out


def _pair(e: Config, key: str, default: list[float]) -> tuple[float, float]:
    value = e.get(key, list, default)
    if len(value) != 2 or not all(isinstance(v, (int, float)) and not isinstance(v, bool) and abs(v) < 1e30
                                  for v in value):
        raise ConvertError(f"{e.where}: \"{key}\" is {value!r}, not two numbers")
    return float(value[0]), float(value[1])


def _rope(e: Config) -> float:
    factor = partial_rotary_factor(e, 1.0)
    if factor != 1.0:
        raise ConvertError(f"{e.where}: partial_rotary_factor {factor} is not 1: the engine rotates whole heads")
    return rope_theta(e, 10000.0)


def _check_architecture(e: Config) -> None:
    d, heads = e.positive("hidden_size"), e.positive("num_attention_heads")
    if d % heads:
        raise ConvertError(f"{e.where}: hidden_size {d} does not split into {heads} heads")
    wanted = {"hidden_act": "silu", "subsampler_hidden_act": "relu", "subsampling_conv_stride": 2,
              "num_key_value_heads": heads, "head_dim": d // heads, "attention_bias": False,
              "convolution_bias": False}
    for key, value in wanted.items():
        got = e.get(key, type(value), value)
        if got != value:
            raise ConvertError(f"{e.where}: \"{key}\" {got!r} is not a LASR layout the engine runs ({value!r})")


def _kaldi_mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def filterbank(sample_rate: int, n_fft: int, n_mels: int) -> np.ndarray:
    """The class's filters, bins by bands: triangles on the Kaldi mel scale between the band
    edges, unnormalised, and nothing from the 0 Hz bin."""
    check_table("mel filter bank", n_mels + 2, n_fft // 2 + 1)
    bins = np.linspace(0.0, sample_rate / 2.0, n_fft // 2 + 1)[1:]
    at = _kaldi_mel(bins)[:, None]
    edges = np.linspace(_kaldi_mel(MEL_LOWER_HZ), _kaldi_mel(MEL_UPPER_HZ), n_mels + 2)
    low, mid, high = edges[None, :-2], edges[None, 1:-1], edges[None, 2:]
    weights = np.maximum(0.0, np.minimum((at - low) / (mid - low), (high - at) / (high - mid)))
    return np.pad(weights, [[1, 0], [0, 0]]).astype(np.float32)


def hann_symmetric(n: int) -> np.ndarray:
    check_table("window", n)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / max(n - 1, 1))).astype(np.float32)


def _add_front_end(m: Model, pre: Config, mels: int) -> None:
    if pre.positive("feature_size", 128) != mels:
        raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not num_mel_bins {mels}")
    if pre.get("do_normalize", bool, False):
        raise ConvertError(f"{pre.where}: do_normalize true is not a LASR front end the engine runs")
    sample_rate, n_fft = pre.positive("sampling_rate", 16000), pre.positive("n_fft", 512)
    win, hop = pre.positive("win_length", 400), pre.positive("hop_length", 160)
    if win > n_fft:
        raise ConvertError(f"{pre.where}: win_length {win} is longer than n_fft {n_fft}")
    # Frames start at the first sample, every hop, with no padding at either end.
    add_front_end(m, FrontEnd(num_mels=mels, sample_rate=sample_rate, n_fft=n_fft, win_length=win, hop_length=hop,
                              window="hann_symmetric", normalize="none", dither=None, pre_emphasis=None, f_min=None,
                              f_max=None, pad_mode="none", mel_norm="none", log_clamp_min=LOG_FLOOR,
                              mel_lower_hz=MEL_LOWER_HZ, mel_upper_hz=MEL_UPPER_HZ))
    add_tables(m, filterbank(sample_rate, n_fft, mels), hann_symmetric(win))


def _add_vocabulary(m: Model, folder: Path, size: int, blank: int) -> None:
    """The Unigram pieces and scores of tokenizer.json, ids 0 .. size - 1."""
    path = folder / "tokenizer.json"
    if not path.is_file():
        raise ConvertError(f"{folder} has no tokenizer.json")
    model = read_json(path).get("model")
    if not isinstance(model, dict) or model.get("type") != "Unigram" or not isinstance(model.get("vocab"), list):
        raise ConvertError(f"{path}: the model is not a Unigram vocabulary (a list of pieces and scores)")
    pieces, scores = [], []
    for entry in model["vocab"]:
        if (not isinstance(entry, list) or len(entry) != 2 or not isinstance(entry[0], str)
                or not isinstance(entry[1], (int, float)) or not abs(entry[1]) <= 3.4e38):
            raise ConvertError(f"{path}: bad vocabulary entry {brief(entry)}")
        pieces.append(entry[0])
        scores.append(float(entry[1]))
    if len(pieces) != size:
        raise ConvertError(f"{path} has {len(pieces)} pieces; config.json's vocab_size is {size}")
    special = set()
    for added in added_tokens(read_json(path), path):
        token_id = added.get("id")
        if not isinstance(token_id, int) or not 0 <= token_id < size or pieces[token_id] != added.get("content"):
            raise ConvertError(f"{path}: added token {brief(added.get('content'))} is not piece {brief(token_id)}")
        if added.get("special"):
            special.add(token_id)
    add_pieces(m, "unigram", pieces, scores=scores, types=token_types(size, special))
    for key, piece in (("unknown_token_id", "<unk>"), ("eos_token_id", "</s>")):
        if piece in pieces:
            m.u32(f"tokenizer.ggml.{key}", pieces.index(piece))
    m.u32("tokenizer.ggml.blank_token_id", blank)


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    e = c.section("encoder_config")
    _check_architecture(e)
    theta = _rope(e)
    vocab = c.positive("vocab_size")
    blank = c.get("pad_token_id", int, 0)
    if not 0 <= blank < vocab:
        raise ConvertError(f"config.json: pad_token_id {blank}, the blank, is not a class of the {vocab}")
    ff_w, conv_w = _pair(e, "feed_forward_residual_weights", [1.5, 0.5]), _pair(e, "conv_residual_weights", [2.0, 1.0])
    d, heads, mels = e.positive("hidden_size"), e.positive("num_attention_heads"), e.positive("num_mel_bins")
    entries = _entries(e, vocab)
    tensors.check(ckpt, entries, lambda name: name.endswith(".num_batches_tracked"))

    m = Model("medasr")
    m.str("stt.variant", variant)
    p = "stt.medasr.encoder"
    for key, value in (("n_layers", e.positive("num_hidden_layers")), ("hidden", d), ("n_heads", heads),
                       ("n_kv_heads", heads), ("head_dim", d // heads),
                       ("intermediate", e.positive("intermediate_size"))):
        m.u32(f"{p}.{key}", value)
    m.str(f"{p}.hidden_act", "silu")
    m.u32(f"{p}.conv_kernel", e.positive("conv_kernel_size"))
    m.f32(f"{p}.conv_residual_w0", conv_w[0])
    m.f32(f"{p}.conv_residual_w1", conv_w[1])
    m.f32(f"{p}.ff_residual_w0", ff_w[0])
    m.f32(f"{p}.ff_residual_w1", ff_w[1])
    m.f32(f"{p}.layer_norm_eps", e.get("layer_norm_eps", float, 1e-6))
    m.u32(f"{p}.max_pos_emb", e.positive("max_position_embeddings", 10000))
    m.f32(f"{p}.batch_norm_momentum", e.get("batch_norm_momentum", float, 0.01))
    m.f32(f"{p}.rope_theta", theta)
    m.str(f"{p}.rope_type", "default")
    m.u32(f"{p}.num_mel_bins", mels)
    m.u32(f"{p}.sub_kernel", e.positive("subsampling_conv_kernel_size"))
    m.u32(f"{p}.sub_stride", 2)
    m.u32(f"{p}.sub_channels", e.positive("subsampling_conv_channels"))
    m.u32(f"{p}.sub_n_layers", STEM_CONVOLUTIONS)
    m.u32("stt.medasr.ctc.vocab_size", vocab)
    m.u32("stt.medasr.ctc.blank_id", blank)
    _add_front_end(m, feature_extractor(folder, older_file=False), mels)
    m.strs("general.languages", ["en"])
    _add_vocabulary(m, folder, vocab, blank)
    tensors.add(m, ckpt, entries)
    return m
