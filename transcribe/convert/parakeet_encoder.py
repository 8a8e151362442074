"""What the Parakeet heads share (transformers layout): the FastConformer encoder, the log-mel front
end and the SentencePiece-style vocabulary whose last class is the blank."""
import re
from pathlib import Path

from . import tensors
from .base import add_pieces, control_ids, feature_extractor, token_types
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config
from .front_end import FrontEnd, add_front_end
from .gguf_out import Kind, Model
from .tensors import Entry
from .tokenizer_json import read_vocabulary

# The files that may hold the front end: older checkpoints keep it in preprocessor_config.json,
# newer ones under "feature_extractor" in processor_config.json.
FRONT_END_FILES = ["preprocessor_config.json", "processor_config.json"]

_BLOCK_PRODUCT = re.compile(r"enc\.blocks\.\d+\.(ff[12]\.linear[12]|attn\.linear_(q|k|v|out|pos))\.weight")


def grouped_products(entries: list[Entry]) -> set[str]:
    """The encoder blocks' feed-forward and attention weights, which the engine reads in grouped rows."""
    return {e.target for e in entries if _BLOCK_PRODUCT.fullmatch(e.target)}


def _pre_encode_shapes(ch: int) -> dict[int, tuple[int, ...]]:
    # The pre-encoder's layers that hold weights (1 and 4 are ReLUs): a 3x3 convolution of the
    # one mel plane, then twice a depthwise 3x3 and a pointwise 1x1; each 3x3 has stride 2.
    return {0: (ch, 1, 3, 3), 2: (ch, 1, 3, 3), 3: (ch, ch, 1, 1), 5: (ch, 1, 3, 3), 6: (ch, ch, 1, 1)}


def _subsampled(n: int, steps: int = 3) -> int:
    for _ in range(steps):
        n = (n - 1) // 2 + 1  # kernel 3, stride 2, padding 1
    return n


def _block(i: int, d: int, heads: int, ff: int, kernel: int, bias: bool) -> list[Entry]:
    src, dst = f"encoder.layers.{i}", f"enc.blocks.{i}"

    def vec(s, t, n=d):
        return Entry(f"{src}.{s}", f"{dst}.{t}", Kind.F32, (n,))

    def linear(s, t, rows, cols):
        out = [Entry(f"{src}.{s}.weight", f"{dst}.{t}.weight", Kind.MATRIX, (rows, cols))]
        return out + ([vec(f"{s}.bias", f"{t}.bias", rows)] if bias else [])

    def conv(s, t, shape):
        out = [Entry(f"{src}.{s}.weight", f"{dst}.{t}.weight", Kind.CONV, shape)]
        return out + ([vec(f"{s}.bias", f"{t}.bias", shape[0])] if bias else [])

    def norm(s, t):
        return [vec(f"{s}.weight", f"{t}.weight"), vec(f"{s}.bias", f"{t}.bias")]

    out = norm("norm_feed_forward1", "norm_ff1")
    out += linear("feed_forward1.linear1", "ff1.linear1", ff, d) + linear("feed_forward1.linear2", "ff1.linear2", d, ff)
    out += norm("norm_self_att", "norm_attn")
    for s, t in (("q_proj", "linear_q"), ("k_proj", "linear_k"), ("v_proj", "linear_v"), ("o_proj", "linear_out")):
        out += linear(f"self_attn.{s}", f"attn.{t}", d, d)
    out.append(Entry(f"{src}.self_attn.relative_k_proj.weight", f"{dst}.attn.linear_pos.weight", Kind.MATRIX, (d, d)))
    for s, t in (("bias_u", "pos_bias_u"), ("bias_v", "pos_bias_v")):
        out.append(Entry(f"{src}.self_attn.{s}", f"{dst}.attn.{t}", Kind.F32, (heads, d // heads)))
    out += norm("norm_conv", "norm_conv")
    out += conv("conv.pointwise_conv1", "conv.pointwise1", (2 * d, d, 1))
    out += conv("conv.depthwise_conv", "conv.depthwise", (d, 1, kernel))
    out += conv("conv.pointwise_conv2", "conv.pointwise2", (d, d, 1))
    out += norm("conv.norm", "conv.bn")
    out += [vec("conv.norm.running_mean", "conv.bn.running_mean"), vec("conv.norm.running_var", "conv.bn.running_var")]
    out += norm("norm_feed_forward2", "norm_ff2")
    out += linear("feed_forward2.linear1", "ff2.linear1", ff, d) + linear("feed_forward2.linear2", "ff2.linear2", d, ff)
    out += norm("norm_out", "norm_out")
    return out


def _uses_bias(e: Config) -> bool:
    # The engine has one switch for the biases of the linear and the convolution layers.
    attention = e.get("attention_bias", bool, True)
    convolution = e.get("convolution_bias", bool, attention)
    if convolution != attention:
        raise ConvertError(f"{e.where}: attention_bias {attention} with convolution_bias {convolution} is not a "
                           "Parakeet layout the engine runs (both or neither)")
    return attention


def _entries(e: Config, mels: int) -> list[Entry]:
    d, heads, ch = e.positive("hidden_size"), e.positive("num_attention_heads"), e.positive("subsampling_conv_channels")
    out = []
    for index, shape in _pre_encode_shapes(ch).items():
        # The pre-encoder's kernels stay F32 at every type: they are small, and rounding the
        # log-mel input to F16 there shows in every later stage.
        out += [Entry(f"encoder.subsampling.layers.{index}.weight", f"enc.pre_encode.conv.{index}.weight", Kind.F32, shape),
                Entry(f"encoder.subsampling.layers.{index}.bias", f"enc.pre_encode.conv.{index}.bias", Kind.F32, (ch,))]
    out += [Entry("encoder.subsampling.linear.weight", "enc.pre_encode.out.weight", Kind.MATRIX, (d, ch * _subsampled(mels))),
            Entry("encoder.subsampling.linear.bias", "enc.pre_encode.out.bias", Kind.F32, (d,))]
    for i in range(e.positive("num_hidden_layers")):
        out += _block(i, d, heads, e.positive("intermediate_size"), e.positive("conv_kernel_size"), _uses_bias(e))
    return out


def _check_architecture(e: Config) -> None:
    d, heads = e.positive("hidden_size"), e.positive("num_attention_heads")
    wanted = {"hidden_act": "silu", "subsampling_conv_kernel_size": 3, "subsampling_conv_stride": 2,
              "subsampling_factor": 8, "num_key_value_heads": heads}
    for key, value in wanted.items():
        got = e.get(key, type(value), value)
        if got != value:
            raise ConvertError(f"{e.where}: \"{key}\" {got!r} is not a Parakeet layout the engine runs ({value!r})")
    if d % heads:
        raise ConvertError(f"{e.where}: hidden_size {d} does not split into {heads} heads")


def front_end_of(pre: Config, mels: int) -> FrontEnd:
    return FrontEnd(num_mels=mels, sample_rate=pre.positive("sampling_rate", 16000), n_fft=pre.positive("n_fft", 512),
                    win_length=pre.positive("win_length", 400), hop_length=pre.positive("hop_length", 160),
                    window="hann", normalize="per_feature", pre_emphasis=pre.get("preemphasis", float, 0.97),
                    pad_mode=None)


def _add_vocabulary(m: Model, folder: Path, classes: int) -> None:
    vocab = read_vocabulary(folder, classes)
    if vocab.kind != "BPE" and vocab.kind != "Unigram":
        raise ConvertError(f"tokenizer.json: a {vocab.kind or 'typeless'} tokenizer is not a Parakeet vocabulary")
    add_pieces(m, "bpe" if vocab.kind == "BPE" else "unigram", vocab.pieces,
               types=token_types(classes, control_ids(vocab)))
    unk = vocab.id_of("<unk>")
    if unk >= 0:
        m.u32("tokenizer.ggml.unknown_token_id", unk)
    m.u32("tokenizer.ggml.blank_token_id", classes - 1)


# NeMo's encoder names for the pieces of the transformers layout the table above uses.
_NEMO_NAMES = [("encoder.subsampling.layers.", "encoder.pre_encode.conv."),
               ("encoder.subsampling.linear.", "encoder.pre_encode.out."),
               ("self_attn.q_proj.", "self_attn.linear_q."), ("self_attn.k_proj.", "self_attn.linear_k."),
               ("self_attn.v_proj.", "self_attn.linear_v."), ("self_attn.o_proj.", "self_attn.linear_out."),
               ("self_attn.relative_k_proj.", "self_attn.linear_pos."), ("self_attn.bias_u", "self_attn.pos_bias_u"),
               ("self_attn.bias_v", "self_attn.pos_bias_v"), ("conv.norm.", "conv.batch_norm.")]


def _nemo_name(name: str) -> str:
    for old, new in _NEMO_NAMES:
        name = name.replace(old, new)
    return name


def want(c: Config, key: str, value, family: str) -> None:
    """A NeMo config value the engine runs with and does not read: refused when it is another."""
    got = c.get(key, type(value), value)
    if got != value:
        raise ConvertError(f"{c.where}: {key} {got!r} is not a {family} the engine runs ({value!r})")


def nemo_encoder(e: Config, mels: int, family: str, prefix: str = "") -> tuple[list[Entry], dict[str, int]]:
    """A NeMo ConformerEncoder section (a .nemo's model_config.yaml, or a SpeechLM2 config.json) as
    the table above, under NeMo's tensor names with `prefix` before them, and the encoder's sizes.
    Its xscaling is the caller's: the families take it differently."""
    want(e, "_target_", "nemo.collections.asr.modules.ConformerEncoder", family)
    for key, value in (("subsampling", "dw_striding"), ("subsampling_factor", 8), ("self_attention_model", "rel_pos"),
                       ("untie_biases", True), ("conv_norm_type", "batch_norm"), ("causal_downsampling", False),
                       ("att_context_style", "regular"), ("feat_in", mels)):
        want(e, key, value, family)
    if list(e.get("att_context_size", list, [-1, -1])) != [-1, -1]:
        raise ConvertError(f"{e.where}: att_context_size {e.get('att_context_size', list)} is not the full "
                           "context the engine runs ([-1, -1])")
    d, heads = e.positive("d_model"), e.positive("n_heads")
    if d % heads:
        raise ConvertError(f"{e.where}: d_model {d} does not split into {heads} heads")
    sizes = {"n_layers": e.positive("n_layers"), "d_model": d, "n_heads": heads,
             "d_ff": d * e.positive("ff_expansion_factor"), "conv_kernel": e.positive("conv_kernel_size"),
             "subsampling_factor": 8, "subsampling_channels": e.positive("subsampling_conv_channels"),
             "feat_in": mels, "pos_emb_max_len": e.positive("pos_emb_max_len")}
    table = _entries(Config({
        "hidden_size": d, "num_attention_heads": heads, "subsampling_conv_channels": sizes["subsampling_channels"],
        "num_hidden_layers": sizes["n_layers"], "intermediate_size": sizes["d_ff"],
        "conv_kernel_size": sizes["conv_kernel"]}, e.where), mels)
    return [Entry(prefix + _nemo_name(x.source), x.target, x.kind, x.shape) for x in table], sizes


def add_encoder_keys(m: Model, prefix: str, e: Config, use_bias: bool, xscaling: bool) -> None:
    """The encoder's sizes and switches under `prefix`, as the families that share it name them."""
    for key, value in (("n_layers", e.positive("num_hidden_layers")), ("d_model", e.positive("hidden_size")),
                       ("n_heads", e.positive("num_attention_heads")), ("d_ff", e.positive("intermediate_size")),
                       ("conv_kernel", e.positive("conv_kernel_size")), ("subsampling_factor", 8),
                       ("subsampling_channels", e.positive("subsampling_conv_channels")),
                       ("pos_emb_max_len", e.positive("max_position_embeddings"))):
        m.u32(f"{prefix}.{key}", value)
    m.bool(f"{prefix}.use_bias", use_bias)
    m.bool(f"{prefix}.xscaling", xscaling)


class Parakeet:
    """A Parakeet model file being made: the encoder, front end and vocabulary from the
    checkpoint's config, to which a head adds its keys and tensors."""

    def __init__(self, folder: Path, variant: str, c: Config, head_kind: str):
        self.folder, self.config = folder, c
        e = c.section("encoder_config")
        _check_architecture(e)
        self.d_model = e.positive("hidden_size")
        pre = feature_extractor(folder)
        mels = e.positive("num_mel_bins")
        if pre.positive("feature_size", mels) != mels:
            raise ConvertError(f"{pre.where}: feature_size {pre.get('feature_size', int)} is not num_mel_bins {mels}")
        self.entries = _entries(e, mels)
        self.model = m = Model("parakeet")
        m.str("stt.variant", variant)
        add_encoder_keys(m, "stt.parakeet.encoder", e, _uses_bias(e), e.get("scale_input", bool, True))
        m.str("stt.parakeet.encoder.att_context_style", "regular")
        m.str("stt.parakeet.encoder.conv_norm_type", "batch_norm")
        m.str("stt.parakeet.head_kind", head_kind)
        add_front_end(m, front_end_of(pre, mels))

    def finish(self, ckpt: Checkpoint, classes: int) -> Model:
        """Checks the checkpoint against every entry, then adds the vocabulary and the tensors."""
        tensors.check(ckpt, self.entries, lambda name: name.endswith(".num_batches_tracked"))
        _add_vocabulary(self.model, self.folder, classes)
        tensors.add(self.model, ckpt, self.entries)
        self.model.grouped |= grouped_products(self.entries)
        return self.model
