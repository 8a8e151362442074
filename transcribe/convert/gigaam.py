"""GigaAM from the gigaam package's own checkpoint (v2_ctc.ckpt, v2_rnnt.ckpt and the like), chosen by
its cfg: the model class, the encoder's and the head's targets. The tensor table maps every tensor
the file holds; the package's encoder (2-D striding subsampling into a linear layer, batch norm in
the convolution modules, centred frames) is then refused, since the engine runs GigaAM's 1-D
convolution subsampling with layer norm only."""
from pathlib import Path

from .errors import ConvertError
from .gguf_out import Kind
from .gigaam_file import open_gigaam

ENCODER = "gigaam.encoder.ConformerEncoder"
HEADS = {"ctc": "gigaam.decoder.CTCHead", "rnnt": "gigaam.decoder.RNNTHead"}
PREPROCESSOR = "gigaam.preprocess.FeatureExtractor"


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


def table(config: dict, kind: str, where: str) -> dict[str, tuple[str | None, Kind, tuple[int, ...]]]:
    """Publisher name -> (engine name, kind, the shape the file holds). None names the tensors
    the engine has no counterpart for."""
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
        t[f"encoder.pre_encode.conv.{2 * s}.weight"] = (None, Kind.CONV, (d, 1 if s == 0 else d, 3, 3))
        t[f"encoder.pre_encode.conv.{2 * s}.bias"] = (None, Kind.F32, (d,))
        width = (width - 1) // 2 + 1
    t["encoder.pre_encode.out.weight"] = (None, Kind.MATRIX, (d, d * width))
    t["encoder.pre_encode.out.bias"] = (None, Kind.F32, (d,))
    norms = {"norm_feed_forward1": "norm_ff1", "norm_conv": "norm_conv", "norm_self_att": "norm_attn",
             "norm_feed_forward2": "norm_ff2", "norm_out": "norm_out"}
    for n in range(layers):
        src, dst = f"encoder.layers.{n}.", f"enc.blocks.{n}."
        for a, b in norms.items():
            for p in ("weight", "bias"):
                t[f"{src}{a}.{p}"] = (f"{dst}{b}.{p}", Kind.F32, (d,))
        for a, b in (("feed_forward1", "ff1"), ("feed_forward2", "ff2")):
            t[f"{src}{a}.linear1.weight"] = (f"{dst}{b}.linear1.weight", Kind.MATRIX, (f, d))
            t[f"{src}{a}.linear1.bias"] = (f"{dst}{b}.linear1.bias", Kind.F32, (f,))
            t[f"{src}{a}.linear2.weight"] = (f"{dst}{b}.linear2.weight", Kind.MATRIX, (d, f))
            t[f"{src}{a}.linear2.bias"] = (f"{dst}{b}.linear2.bias", Kind.F32, (d,))
        for p in ("q", "k", "v", "out"):
            t[f"{src}self_attn.linear_{p}.weight"] = (f"{dst}attn.linear_{p}.weight", Kind.MATRIX, (d, d))
            t[f"{src}self_attn.linear_{p}.bias"] = (f"{dst}attn.linear_{p}.bias", Kind.F32, (d,))
        for a, b, shape in (("pointwise_conv1", "pointwise1", (2 * d, d, 1)),
                            ("depthwise_conv", "depthwise", (d, 1, k)), ("pointwise_conv2", "pointwise2", (d, d, 1))):
            t[f"{src}conv.{a}.weight"] = (f"{dst}conv.{b}.weight", Kind.CONV, shape)
            t[f"{src}conv.{a}.bias"] = (f"{dst}conv.{b}.bias", Kind.F32, (shape[0],))
        for p in ("weight", "bias", "running_mean", "running_var"):
            t[f"{src}conv.batch_norm.{p}"] = (None, Kind.F32, (d,))
        t[f"{src}conv.batch_norm.num_batches_tracked"] = (None, Kind.F32, ())
    head = config["head"]
    if kind == "ctc":
        c = _int(head, "num_classes", where)
        t["head.decoder_layers.0.weight"] = ("head.ctc.weight", Kind.CONV, (c, d, 1))
        t["head.decoder_layers.0.bias"] = ("head.ctc.bias", Kind.F32, (c,))
        return t
    dec, joint = _section(head, "decoder", where), _section(head, "joint", where)
    h, c, j = _int(dec, "pred_hidden", where), _int(dec, "num_classes", where), _int(joint, "joint_hidden", where)
    t["head.decoder.embed.weight"] = ("pred.embed.weight", Kind.MATRIX, (c, h))
    for n in range(_int(dec, "pred_rnn_layers", where)):
        # The engine takes one bias per layer: the input's and the state's, summed.
        t[f"head.decoder.lstm.weight_ih_l{n}"] = (f"pred.lstm.{n}.Wx", Kind.MATRIX, (4 * h, h))
        t[f"head.decoder.lstm.weight_hh_l{n}"] = (f"pred.lstm.{n}.Wh", Kind.MATRIX, (4 * h, h))
        t[f"head.decoder.lstm.bias_ih_l{n}"] = (f"pred.lstm.{n}.bias", Kind.F32, (4 * h,))
        t[f"head.decoder.lstm.bias_hh_l{n}"] = (f"pred.lstm.{n}.bias", Kind.F32, (4 * h,))
    t["head.joint.enc.weight"] = ("joint.enc.weight", Kind.MATRIX, (j, d))
    t["head.joint.enc.bias"] = ("joint.enc.bias", Kind.F32, (j,))
    t["head.joint.pred.weight"] = ("joint.pred.weight", Kind.MATRIX, (j, h))
    t["head.joint.pred.bias"] = ("joint.pred.bias", Kind.F32, (j,))
    t["head.joint.joint_net.1.weight"] = ("joint.out.weight", Kind.MATRIX, (c, j))
    t["head.joint.joint_net.1.bias"] = ("joint.out.bias", Kind.F32, (c,))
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


def check(config: dict, ckpt, where: str) -> None:
    """Checks the cfg and the tensors whole; what they hold is then refused, in one line."""
    kind = model_class(config, where)
    attention = config["encoder"].get("self_attention_model")
    if attention != "rotary":
        raise ConvertError(f"{where}: self_attention_model {attention!r}: the engine runs rotary attention only")
    check_table(table(config, kind, where), ckpt, where)
    raise ConvertError(f"{where}: GigaAM {kind} with 2-D striding subsampling, batch norm in its convolution "
                       "modules and centred frames (the gigaam package's v1/v2 encoder), which the engine does not "
                       "run: it runs GigaAM's 1-D convolution subsampling with layer norm")


def read(path: Path) -> None:
    config, ckpt = open_gigaam(path)
    with ckpt:
        check(config, ckpt, path.name)
