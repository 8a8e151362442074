"""GigaAM from the gigaam package's own checkpoint (v2_ctc.ckpt, v2_rnnt.ckpt and the like), chosen by
its cfg: the model class, the encoder's and the head's targets. The package's encoder runs as the
engine's GigaAM with its 2-D striding subsampling, its convolution modules' batch norm folded into a
scale and a shift, and centred frames."""
from pathlib import Path

import numpy as np

from .base import add_pieces, linear, norm, vec
from .errors import ConvertError
from .front_end import FrontEnd, add_front_end
from .gguf_out import Kind, Model
from .gigaam_file import open_gigaam
from .tensors import Entry

ENCODER = "gigaam.encoder.ConformerEncoder"
HEADS = {"ctc": "gigaam.decoder.CTCHead", "rnnt": "gigaam.decoder.RNNTHead"}
PREPROCESSOR = "gigaam.preprocess.FeatureExtractor"
# The engine's rotary frequency base; the package takes pos_emb_max_len as its base.
ROTARY_BASE = 5000
# torch.nn.BatchNorm1d's default, which the package keeps.
BN_EPS = 1e-5
# The package's FeatureExtractor: the spectrogram's power clamped to these before its logarithm.
LOG_CLAMP = (1e-9, 1e9)
# RNNTGreedyDecoding's default emissions per frame.
MAX_SYMBOLS = 10


def checkpoint_of(path: Path) -> Path | None:
    """The GigaAM checkpoint a path names: the .ckpt itself, or the only one in a folder."""
    if path.is_file():
        return path if path.suffix == ".ckpt" else None
    found = sorted(path.glob("*.ckpt")) if path.is_dir() else []
    if len(found) > 1:
        raise ConvertError(f"{path} holds {len(found)} GigaAM checkpoints ({', '.join(p.name for p in found)}): "
                           "name the one to convert")
    return found[0] if found else None


def _section(config: dict, key: str, where: str) -> dict:
    value = config.get(key)
    if not isinstance(value, dict):
        raise ConvertError(f"{where}: cfg has no \"{key}\" section")
    return value


def _int(section: dict, key: str, where: str) -> int:
    value = section.get(key)
    if not isinstance(value, int) or isinstance(value, bool) or value < 1:
        raise ConvertError(f"{where}: cfg {key} is {value!r}, not a positive whole number")
    return value


def model_class(config: dict, where: str) -> str:
    """The head the cfg names, with its encoder and preprocessor, or a refusal of what it names."""
    kind = config.get("model_class")
    if kind == "ssl":
        raise ConvertError(f"{where}: model_class ssl is GigaAM's self-supervised encoder, with no head to "
                           "transcribe with")
    if kind not in HEADS:
        raise ConvertError(f"{where}: model_class {kind!r} is not a GigaAM recogniser (this converter knows "
                           f"{', '.join(HEADS)})")
    for key, target in (("encoder", ENCODER), ("head", HEADS[kind]), ("preprocessor", PREPROCESSOR)):
        named = _section(config, key, where).get("_target_")
        if named != target:
            raise ConvertError(f"{where}: cfg {key} is {named!r}; a GigaAM {kind} model has {target}")
    return kind


def _put(t: dict, entries: list[Entry]) -> None:
    """The shared builders' entries into the table, by their publisher names."""
    for x in entries:
        t[x.source] = (x.target, x.kind, x.shape)


def table(config: dict, kind: str, where: str) -> dict[str, tuple[str | None, Kind, tuple[int, ...]]]:
    """Publisher name -> (engine name, kind, the shape the file holds). None names the tensors
    that go into another: the batch norms' statistics, folded into a scale and a shift."""
    enc = config["encoder"]
    d, layers, heads = _int(enc, "d_model", where), _int(enc, "n_layers", where), _int(enc, "n_heads", where)
    f, k, m = d * _int(enc, "ff_expansion_factor", where), _int(enc, "conv_kernel_size", where), \
        _int(enc, "feat_in", where)
    if d % heads:
        raise ConvertError(f"{where}: cfg d_model {d} is not a multiple of n_heads {heads}")
    rate = _int(config["preprocessor"], "sample_rate", where)
    bins, win = rate // 40 // 2 + 1, rate // 40
    t: dict[str, tuple[str | None, Kind, tuple[int, ...]]] = {
        "preprocessor.featurizer.0.mel_scale.fb": ("frontend.mel_filterbank", Kind.F32, (bins, m)),
        "preprocessor.featurizer.0.spectrogram.window": ("frontend.window", Kind.F32, (win,)),
    }
    # 2-D striding subsampling: log2(factor) 3x3 convolutions over (time, mel), then a linear layer.
    steps, width = _int(enc, "subsampling_factor", where).bit_length() - 1, m
    for s in range(steps):
        name = f"pre_encode.conv.{2 * s}"
        t[f"encoder.{name}.weight"] = (f"enc.{name}.weight", Kind.CONV, (d, 1 if s == 0 else d, 3, 3))
        _put(t, [vec(f"encoder.{name}.bias", f"enc.{name}.bias", d)])
        width = (width - 1) // 2 + 1
    _put(t, linear("encoder.pre_encode.out", "enc.pre_encode.out", d, d * width))
    norms = {"norm_feed_forward1": "norm_ff1", "norm_conv": "norm_conv", "norm_self_att": "norm_attn",
             "norm_feed_forward2": "norm_ff2", "norm_out": "norm_out"}
    for n in range(layers):
        src, dst = f"encoder.layers.{n}.", f"enc.blocks.{n}."
        for a, b in norms.items():
            _put(t, norm(f"{src}{a}", f"{dst}{b}", d))
        for a, b in (("feed_forward1", "ff1"), ("feed_forward2", "ff2")):
            _put(t, linear(f"{src}{a}.linear1", f"{dst}{b}.linear1", f, d))
            _put(t, linear(f"{src}{a}.linear2", f"{dst}{b}.linear2", d, f))
        for p in ("q", "k", "v", "out"):
            _put(t, linear(f"{src}self_attn.linear_{p}", f"{dst}attn.linear_{p}", d, d))
        for a, b, shape in (("pointwise_conv1", "pointwise1", (2 * d, d, 1)),
                            ("depthwise_conv", "depthwise", (d, 1, k)), ("pointwise_conv2", "pointwise2", (d, d, 1))):
            t[f"{src}conv.{a}.weight"] = (f"{dst}conv.{b}.weight", Kind.CONV, shape)
            _put(t, [vec(f"{src}conv.{a}.bias", f"{dst}conv.{b}.bias", shape[0])])
        for p in ("weight", "bias", "running_mean", "running_var"):
            t[f"{src}conv.batch_norm.{p}"] = (None, Kind.F32, (d,))
        t[f"{src}conv.batch_norm.num_batches_tracked"] = (None, Kind.F32, ())
    head = config["head"]
    if kind == "ctc":
        c = _int(head, "num_classes", where)
        t["head.decoder_layers.0.weight"] = ("head.ctc.weight", Kind.CONV, (c, d, 1))
        _put(t, [vec("head.decoder_layers.0.bias", "head.ctc.bias", c)])
        return t
    dec, joint = _section(head, "decoder", where), _section(head, "joint", where)
    h, c, j = _int(dec, "pred_hidden", where), _int(dec, "num_classes", where), _int(joint, "joint_hidden", where)
    _put(t, linear("head.decoder.embed", "pred.embed", c, h, bias=False))
    for n in range(_int(dec, "pred_rnn_layers", where)):
        # The engine takes one bias per layer: the input's and the state's, summed.
        t[f"head.decoder.lstm.weight_ih_l{n}"] = (f"pred.lstm.{n}.Wx", Kind.MATRIX, (4 * h, h))
        t[f"head.decoder.lstm.weight_hh_l{n}"] = (f"pred.lstm.{n}.Wh", Kind.MATRIX, (4 * h, h))
        t[f"head.decoder.lstm.bias_ih_l{n}"] = (f"pred.lstm.{n}.bias", Kind.F32, (4 * h,))
        t[f"head.decoder.lstm.bias_hh_l{n}"] = (f"pred.lstm.{n}.bias", Kind.F32, (4 * h,))
    _put(t, linear("head.joint.enc", "joint.enc", j, d) + linear("head.joint.pred", "joint.pred", j, h)
         + linear("head.joint.joint_net.1", "joint.out", c, j))
    return t


def check_table(t: dict, ckpt, where: str) -> None:
    """The file holds exactly the table's tensors, each in its shape."""
    names = ckpt.names()
    missing = sorted(set(t) - names)
    if missing:
        raise ConvertError(f"{where}: no tensor \"{missing[0]}\"" + (f" (and {len(missing) - 1} more)"
                                                                     if len(missing) > 1 else ""))
    extra = sorted(names - set(t))
    if extra:
        raise ConvertError(f"{where}: tensor \"{extra[0]}\" is not in GigaAM's layout for this cfg"
                           + (f" (and {len(extra) - 1} more)" if len(extra) > 1 else ""))
    for name, (_, _, shape) in t.items():
        if tuple(ckpt.shape(name)) != shape:
            raise ConvertError(f"{where}: tensor \"{name}\" has shape {list(ckpt.shape(name))}, "
                               f"where the cfg gives {list(shape)}")


def _vocabulary(config: dict, classes: int, where: str) -> list[str]:
    """The decoding's characters, one per class but the blank, which is the last."""
    decoding = _section(config, "decoding", where)
    if decoding.get("model_path") is not None:
        raise ConvertError(f"{where}: cfg decoding names a SentencePiece model; this converter reads GigaAM's "
                           "character vocabulary only")
    vocab = decoding.get("vocabulary")
    if not isinstance(vocab, list) or not all(isinstance(v, str) and v for v in vocab):
        raise ConvertError(f"{where}: cfg decoding.vocabulary is not a list of characters")
    if len(vocab) + 1 != classes:
        raise ConvertError(f"{where}: cfg decoding.vocabulary has {len(vocab)} characters; the head has {classes} "
                           "classes, one of them the blank")
    return vocab


def check(config: dict, ckpt, where: str) -> str:
    """Checks the cfg and the tensors whole; the head's kind, or a refusal of what does not run, in one line."""
    kind = model_class(config, where)
    enc = config["encoder"]
    attention = enc.get("self_attention_model")
    if attention != "rotary":
        raise ConvertError(f"{where}: self_attention_model {attention!r}: the engine runs rotary attention only")
    check_table(table(config, kind, where), ckpt, where)
    if _int(enc, "subsampling_factor", where) != 4:
        raise ConvertError(f"{where}: cfg subsampling_factor {enc['subsampling_factor']}: the engine subsamples by 4")
    if _int(enc, "pos_emb_max_len", where) != ROTARY_BASE:
        raise ConvertError(f"{where}: cfg pos_emb_max_len {enc['pos_emb_max_len']} is the package's rotary base; "
                           f"the engine's is {ROTARY_BASE}")
    if _int(enc, "conv_kernel_size", where) % 2 == 0:
        raise ConvertError(f"{where}: cfg conv_kernel_size {enc['conv_kernel_size']} is even")
    if _int(config["preprocessor"], "features", where) != enc["feat_in"]:
        raise ConvertError(f"{where}: cfg preprocessor features {config['preprocessor']['features']} is not the "
                           f"encoder's feat_in {enc['feat_in']}")
    return kind


def read_config(path: Path) -> dict:
    """The checkpoint's cfg, the tensors checked against it."""
    config, ckpt = open_gigaam(path)
    with ckpt:
        check(config, ckpt, path.name)
    return config


def open_weights(path: Path):
    return open_gigaam(path)[1]


def _fold(ckpt, block: str) -> tuple[np.ndarray, np.ndarray]:
    """A batch norm as x * scale + shift, worked in double precision."""
    def get(p):
        return ckpt.array(f"{block}conv.batch_norm.{p}").astype(np.float64)
    scale = get("weight") / np.sqrt(get("running_var") + BN_EPS)
    return scale.astype(np.float32), (get("bias") - get("running_mean") * scale).astype(np.float32)


def _front_end(m: Model, pre: dict, where: str) -> None:
    # torchaudio's MelSpectrogram as the package sets it: a 25 ms periodic Hann window and FFT, a 10 ms
    # hop, frames centred on the signal reflected at both ends, the power through the stored bank.
    rate, mels = _int(pre, "sample_rate", where), _int(pre, "features", where)
    add_front_end(m, FrontEnd(type="gigaam_mel", num_mels=mels, sample_rate=rate, n_fft=rate // 40,
                              hop_length=rate // 100, normalize="none", center=True, mel_norm="none",
                              log_clamp_min=LOG_CLAMP[0], log_clamp_max=LOG_CLAMP[1]),
                  order=("type", "sample_rate", "num_mels", "n_fft", "win_length", "hop_length", "window", "normalize",
                         "dither", "pre_emphasis", "f_min", "f_max", "center"))


def convert(path: Path, variant: str, config: dict, ckpt) -> Model:
    where = path.name
    kind = check(config, ckpt, where)
    enc, head, decoding = config["encoder"], config["head"], _section(config, "decoding", where)
    d = enc["d_model"]
    m = Model("gigaam")
    m.str("stt.variant", variant)
    m.str("stt.gigaam.head_kind", kind)
    p = "stt.gigaam.encoder"
    for key, value in (("n_layers", enc["n_layers"]), ("d_model", d), ("n_heads", enc["n_heads"]),
                       ("d_ff", d * enc["ff_expansion_factor"]), ("conv_kernel", enc["conv_kernel_size"]),
                       ("subsampling_factor", 4), ("subs_kernel_size", 3), ("pos_emb_max_len", ROTARY_BASE),
                       ("feat_in", enc["feat_in"])):
        m.u32(f"{p}.{key}", value)
    m.str(f"{p}.self_attention_model", "rotary")
    m.str(f"{p}.subsampling", "conv2d")
    m.str(f"{p}.conv_norm_type", "batch_norm")
    if kind == "ctc":
        classes = head["num_classes"]
        m.u32("stt.gigaam.head.feat_in", d)
        m.u32("stt.gigaam.head.num_classes", classes)
    else:
        dec, joint = head["decoder"], head["joint"]
        classes = dec["num_classes"]
        if joint.get("num_classes") != classes or joint.get("pred_hidden") != dec["pred_hidden"] \
                or joint.get("enc_hidden") != d:
            raise ConvertError(f"{where}: cfg head.joint's enc_hidden, pred_hidden and num_classes are not the "
                               "encoder's d_model and the decoder's pred_hidden and num_classes")
        m.u32("stt.gigaam.predictor.hidden", dec["pred_hidden"])
        m.u32("stt.gigaam.predictor.n_layers", dec["pred_rnn_layers"])
        m.u32("stt.gigaam.predictor.vocab", classes)
        m.u32("stt.gigaam.joint.hidden", joint["joint_hidden"])
        m.u32("stt.gigaam.joint.num_classes", classes)
        m.str("stt.gigaam.joint.activation", "relu")
        symbols = decoding.get("max_symbols_per_step", MAX_SYMBOLS)
        if not isinstance(symbols, int) or isinstance(symbols, bool) or symbols < 1:
            raise ConvertError(f"{where}: cfg decoding.max_symbols_per_step is {symbols!r}, not a positive whole "
                               "number")
        m.u32("stt.gigaam.decoding.max_symbols", symbols)
    vocab = _vocabulary(config, classes, where)
    _front_end(m, config["preprocessor"], where)
    m.strs("general.languages", ["ru"])
    add_pieces(m, "char", vocab + ["<blank>"])
    m.u32("tokenizer.ggml.blank_token_id", classes - 1)

    t = table(config, kind, where)
    sources: dict[str, list[str]] = {}
    for source, (target, _, _) in t.items():
        if target is not None:
            sources.setdefault(target, []).append(source)
    for target, names in sources.items():
        _, k, shape = t[names[0]]
        if target == "frontend.mel_filterbank":
            # The package's bank is (bins, mels); the engine reads a row of bins per band.
            m.tensor(target, k, shape[::-1], lambda s=names[0]: np.ascontiguousarray(ckpt.array(s).T))
        else:
            m.tensor(target, k, shape, lambda ns=names: sum((ckpt.array(s) for s in ns[1:]), ckpt.array(ns[0])))
    for n in range(enc["n_layers"]):
        block = f"encoder.layers.{n}."
        for i, part in enumerate(("scale", "shift")):
            m.tensor(f"enc.blocks.{n}.conv.bn.{part}", Kind.F32, (d,), lambda b=block, i=i: _fold(ckpt, b)[i])
    return m
