"""Sortformer speaker diarisers (nvidia/diar_sortformer_4spk-v1, nvidia/diar_streaming_sortformer_4spk-v2),
published as NeMo .nemo files: a FastConformer encoder, a projection to a post-LN Transformer, and a
sigmoid head of one unit per speaker."""
from pathlib import Path

from . import parakeet_encoder, tensors
from .base import linear, norm
from .errors import ConvertError
from .files import Config
from .front_end import FrontEnd, add_front_end
from .gguf_out import Model
from .tensors import Entry

NEMO_TARGETS = ("nemo.collections.asr.models.SortformerEncLabelModel",
                "nemo.collections.asr.models.sortformer_diar_models.SortformerEncLabelModel")
MODEL_TYPES: tuple[str, ...] = ()
FILES: list[str] = []

_TRANSFORMER = "nemo.collections.asr.modules.transformer.transformer_encoders.TransformerEncoder"
# The offline model runs the whole input as one chunk: no cache is ever filled.
_WHOLE = 1 << 20
# Streaming options the engine runs with fixed values: left and right context, silence rows.
_FIXED_STREAM = {"chunk_left_context": 1, "chunk_right_context": 1, "spkcache_sil_frames_per_spk": 3}


def _want(c: Config, key: str, value) -> None:
    parakeet_encoder.want(c, key, value, "Sortformer")


def _encoder(e: Config, mels: int) -> tuple[list[Entry], dict[str, int]]:
    _want(e, "xscaling", True)
    return parakeet_encoder.nemo_encoder(e, mels, "Sortformer")


def _transformer(t: Config, tf: int) -> tuple[list[Entry], dict[str, int]]:
    _want(t, "_target_", _TRANSFORMER)
    _want(t, "pre_ln", False)
    _want(t, "hidden_act", "relu")
    if t.positive("hidden_size") != tf:
        raise ConvertError(f"{t.where}: hidden_size {t.get('hidden_size', int)} is not tf_d_model {tf}")
    heads, ff = t.positive("num_attention_heads"), t.positive("inner_size")
    if tf % heads:
        raise ConvertError(f"{t.where}: hidden_size {tf} does not split into {heads} heads")
    out = []
    for i in range(t.positive("num_layers")):
        src, dst = f"transformer_encoder.layers.{i}", f"tf.blocks.{i}"
        for s, d in (("query_net", "q"), ("key_net", "k"), ("value_net", "v"), ("out_projection", "out")):
            out += linear(f"{src}.first_sub_layer.{s}", f"{dst}.attn.{d}", tf, tf)
        out += linear(f"{src}.second_sub_layer.dense_in", f"{dst}.ff.in", ff, tf)
        out += linear(f"{src}.second_sub_layer.dense_out", f"{dst}.ff.out", tf, ff)
        for n in (1, 2):
            out += norm(f"{src}.layer_norm_{n}", f"{dst}.norm_{n}", tf)
    return out, {"n_layers": t.positive("num_layers"), "d_model": tf, "n_heads": heads, "d_ff": ff}


def _head(s: Config, fc: int, tf: int, speakers: int) -> list[Entry]:
    _want(s, "num_spks", speakers)
    _want(s, "subsampling_factor", 8)
    out = []
    for src, dst, rows, cols in (("encoder_proj", "diar.encoder_proj", tf, fc),
                                 ("first_hidden_to_hidden", "diar.fc1", tf, tf),
                                 ("single_hidden_to_spks", "diar.single_spk_head", speakers, tf),
                                 ("hidden_to_spks", "diar.spk_head", speakers, 2 * tf)):
        out += linear(f"sortformer_modules.{src}", dst, rows, cols)
    return out


def _front_end(m: Model, p: Config, streaming: bool) -> tuple[int, int]:
    _want(p, "_target_", "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor")
    _want(p, "sample_rate", 16000)
    _want(p, "window", "hann")
    _want(p, "frame_splicing", 1)
    _want(p, "normalize", "NA" if streaming else "per_feature")
    rate = 16000
    win, hop = round(p.get("window_size", float, 0.025) * rate), round(p.get("window_stride", float, 0.01) * rate)
    mels = p.positive("features", 128)
    # NeMo dithers only while training.
    add_front_end(m, FrontEnd(type=None, num_mels=mels, n_fft=p.positive("n_fft", 512),
                              win_length=win, hop_length=hop, window="hann",
                              normalize="none" if streaming else "per_feature",
                              pre_emphasis=p.get("preemph", float, 0.97), f_min=None, f_max=None, pad_mode=None))
    return mels, hop


def _stream(m: Model, s: Config, streaming: bool) -> None:
    if not streaming:
        for key in ("chunk_len", "spkcache_len", "fifo_len", "spkcache_update_period"):
            m.u32(f"stt.sortformer.stream.{key}", 0 if key == "fifo_len" else _WHOLE)
        return
    for key, value in _FIXED_STREAM.items():
        _want(s, key, value)
    speakers = s.positive("num_spks")
    cache = s.positive("spkcache_len", 188)
    if cache < (1 + _FIXED_STREAM["spkcache_sil_frames_per_spk"]) * speakers:
        raise ConvertError(f"{s.where}: spkcache_len {cache} is shorter than 4 rows per speaker")
    m.u32("stt.sortformer.stream.chunk_len", s.positive("chunk_len", 188))
    m.u32("stt.sortformer.stream.spkcache_len", cache)
    m.u32("stt.sortformer.stream.fifo_len", s.get("fifo_len", int, 0))
    m.u32("stt.sortformer.stream.spkcache_update_period", s.positive("spkcache_update_period", 188))


def convert(folder: Path, variant: str, config: dict, ckpt) -> Model:
    c = Config(config, "model_config.yaml")
    streaming = c.get("streaming_mode", bool, False)
    speakers = c.positive("max_num_of_spks")
    m = Model("sortformer")
    m.str("stt.variant", variant)
    mels, hop = _front_end(m, c.section("preprocessor"), streaming)
    encoder, enc = _encoder(c.section("encoder"), mels)
    fc = enc["d_model"]
    s = c.section("sortformer_modules")
    tf = s.positive("tf_d_model")
    if s.positive("fc_d_model") != fc:
        raise ConvertError(f"{s.where}: fc_d_model {s.get('fc_d_model', int)} is not the encoder's d_model {fc}")
    if fc == tf:
        raise ConvertError(f"{s.where}: fc_d_model equals tf_d_model ({fc}), which NeMo runs without a projection; "
                           "the engine needs one")
    transformer, tfs = _transformer(c.section("transformer_encoder"), tf)
    entries = encoder + transformer + _head(s, fc, tf, speakers)
    m.u32("stt.sortformer.max_speakers", speakers)
    m.u32("stt.sortformer.frame_hop", 8 * hop)
    for key, value in enc.items():
        m.u32(f"stt.sortformer.encoder.{key}", value)
    m.str("stt.sortformer.encoder.conv_norm_type", "batch_norm")
    for key, value in tfs.items():
        m.u32(f"stt.sortformer.transformer.{key}", value)
    m.str("stt.sortformer.transformer.activation", "relu")
    m.bool("stt.sortformer.transformer.pre_ln", False)
    m.bool("stt.sortformer.peak_normalize", not streaming)  # as the class's offline forward does
    _stream(m, s, streaming)
    tensors.check(ckpt, entries,
                  lambda n: n.endswith(".num_batches_tracked") or n.startswith("preprocessor.featurizer."))
    tensors.add(m, ckpt, entries)
    return m

