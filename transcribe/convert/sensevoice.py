"""SenseVoice (FunASR's SenseVoiceSmall, in FunASR's own folder: config.yaml, model.pt, am.mvn and a
SentencePiece model): Kaldi filter banks stacked and normalised by am.mvn, four learned queries
(language, event, emotion, normalisation) before the frames, a SAN-M encoder of two stacks and a
CTC head over the SentencePiece pieces, blank first."""
from pathlib import Path

import numpy as np

from .base import add_pieces, linear, norm, refusal
from .errors import ConvertError
from .files import MAX_LAYERS, Config
from .front_end import add_front_end, kaldi_fbank_lfr
from .funasr_folder import FunasrFolder
from .gguf_out import Kind, Model
from .sentencepiece_model import BYTE, CONTROL, UNKNOWN, USER_DEFINED, read_sentencepiece
from .tensors import Entry, add, check

# config.yaml's "model" names that convert.
FUNASR_MODELS = ("SenseVoiceSmall",)
# The class's own rows of its query table (not in config.yaml): languages, then normalisation.
QUERY_ROWS = {"lang_auto": 0, "lang_zh": 3, "lang_en": 4, "lang_yue": 7, "lang_ja": 11, "lang_ko": 12,
              "lang_nospeech": 13, "withitn": 14, "woitn": 15}
TABLE_ROWS = 16
LANGUAGES = ("zh", "en", "yue", "ja", "ko")


def open_weights(folder: Path):
    return FunasrFolder(folder).checkpoint()


def _named(c: Config, key: str, known: tuple[str, ...], what: str) -> None:
    got = c.get(key, object, None)
    if got not in known:
        raise refusal(c.where, key, got, f"the engine runs {what} ({', '.join(known)})")


def _layer(src: str, dst: str, width: int, d: int, ff: int, kernel: int) -> list[Entry]:
    return (norm(f"{src}.norm1", f"{dst}.norm_attn", width)
            + linear(f"{src}.self_attn.linear_q_k_v", f"{dst}.attn.qkv", 3 * d, width)
            + linear(f"{src}.self_attn.linear_out", f"{dst}.attn.out", d, d)
            + [Entry(f"{src}.self_attn.fsmn_block.weight", f"{dst}.attn.fsmn.weight", Kind.CONV, (d, 1, kernel))]
            + norm(f"{src}.norm2", f"{dst}.norm_ffn", d)
            + linear(f"{src}.feed_forward.w_1", f"{dst}.ffn.fc1", ff, d)
            + linear(f"{src}.feed_forward.w_2", f"{dst}.ffn.fc2", d, ff))


class _Encoder:
    """encoder_conf, checked for what the engine's encoder runs."""

    def __init__(self, config: Config, width: int):
        e = config.section("encoder_conf")
        self.d, self.heads = e.positive("output_size"), e.positive("attention_heads")
        self.ff, self.kernel = e.positive("linear_units"), e.positive("kernel_size")
        self.blocks, self.tp = e.positive("num_blocks"), e.get("tp_blocks", int, 0)
        self.width = width
        if self.d % self.heads:
            raise refusal(e.where, "attention_heads", self.heads, f"output_size {self.d} does not split into them")
        if self.blocks < 2:
            raise refusal(e.where, "num_blocks", self.blocks, "the engine runs the first layer and at least one more")
        if not 0 <= self.tp <= MAX_LAYERS or self.blocks > MAX_LAYERS:
            raise ConvertError(f"{e.where}: num_blocks {self.blocks} and tp_blocks {self.tp} are not layer counts "
                               f"from 0 to {MAX_LAYERS}")
        if self.kernel % 2 == 0:
            raise refusal(e.where, "kernel_size", self.kernel, "the engine's memory block is centred on an odd kernel")
        # The class's key, as it spells it.
        if e.get("sanm_shfit", int, 0) != 0:
            raise refusal(e.where, "sanm_shfit", e.get("sanm_shfit", int), "the engine's memory block is centred")
        if width == self.d:
            raise ConvertError(f"{e.where}: n_mels x lfr_m is output_size {self.d}, which gives the first layer a "
                               "residual the engine's encoder does not add")

    def entries(self) -> list[Entry]:
        out = _layer("encoder.encoders0.0", "enc.encoders0.0", self.width, self.d, self.ff, self.kernel)
        for i in range(self.blocks - 1):
            out += _layer(f"encoder.encoders.{i}", f"enc.encoders.{i}", self.d, self.d, self.ff, self.kernel)
        out += norm("encoder.after_norm", "enc.after_norm", self.d)
        for i in range(self.tp):
            out += _layer(f"encoder.tp_encoders.{i}", f"enc.tp_encoders.{i}", self.d, self.d, self.ff, self.kernel)
        return out + norm("encoder.tp_norm", "enc.tp_norm", self.d)


def _front_end(m: Model, f: Config) -> int:
    """The stt.frontend keys of WavFrontend's frontend_conf; returns the stacked width."""
    mels, lfr_m, lfr_n = f.positive("n_mels", 80), f.positive("lfr_m", 1), f.positive("lfr_n", 1)
    if f.get("window", str, "hamming") != "hamming":
        raise refusal(f.where, "window", f.get("window", str), "the engine's filter banks use a Hamming window")
    if not f.get("snip_edges", bool, True):
        raise refusal(f.where, "snip_edges", False, "the engine's filter banks frame the audio from its first sample")
    rate = f.positive("fs", 16000)
    win, hop = rate * f.positive("frame_length", 25) // 1000, rate * f.positive("frame_shift", 10) // 1000
    if win < 1 or hop < 1:
        raise ConvertError(f"{f.where}: frame_length and frame_shift give windows of {win} and hops of {hop} samples")
    # The features are normalised by am.mvn, frame by frame. The engine's features are the same on every
    # run; the class's dither (1.0 unless set) adds noise of about one 16-bit step.
    add_front_end(m, kaldi_fbank_lfr(num_mels=mels, sample_rate=rate, win_length=win, hop_length=hop,
                                     normalize="per_feature", upscale_samples=f.get("upsacle_samples", bool, True),
                                     lfr_m=lfr_m, lfr_n=lfr_n))
    return mels * lfr_m


def _cmvn(folder: FunasrFolder, width: int) -> tuple[np.ndarray, np.ndarray]:
    if folder.cmvn_file is None:  # the class then leaves the features as they are
        return np.zeros(width, np.float32), np.ones(width, np.float32)
    shift, scale = folder.cmvn()
    if shift.size != width:
        raise ConvertError(f"{folder.cmvn_file} holds {shift.size} values per row; the features are {width} wide")
    return shift, scale


def _types(pieces) -> list[int]:
    """GGUF's token types: the tags (<|en|>, <|HAPPY|>, ...) are control pieces, which the text leaves
    out, whichever type the trainer gave them."""
    out = []
    for p in pieces:
        tag = len(p.text) > 4 and p.text.startswith("<|") and p.text.endswith("|>")
        out.append(CONTROL if p.type == CONTROL or tag else
                   {UNKNOWN: UNKNOWN, BYTE: BYTE, USER_DEFINED: USER_DEFINED}.get(p.type, 1))
    return out


def convert(folder: Path, variant: str, config: dict, ckpt) -> Model:
    c = Config(config, "config.yaml")
    funasr = FunasrFolder(folder)
    _named(c, "encoder", ("SenseVoiceEncoderSmall",), "SenseVoice's encoder")
    _named(c, "frontend", ("WavFrontend", "wav_frontend"), "WavFrontend's filter banks")
    _named(c, "tokenizer", ("SentencepiecesTokenizer",), "a SentencePiece vocabulary")
    model_conf = c.section("model_conf") if "model_conf" in config else Config({}, "config.yaml \"model_conf\"")
    if model_conf.get("blank_id", int, 0) != 0:
        raise refusal(model_conf.where, "blank_id", model_conf.get("blank_id", int), "the engine's CTC blank is 0")
    if funasr.tokenizer is None:
        raise ConvertError(f"{folder}: neither configuration.json nor config.yaml names the SentencePiece model")
    sp = read_sentencepiece(funasr.tokenizer)
    vocab = len(sp.pieces)

    m = Model("sensevoice")
    m.str("stt.variant", variant)
    frontend = c.section("frontend_conf") if "frontend_conf" in config else Config({}, "config.yaml \"frontend_conf\"")
    width = _front_end(m, frontend)
    enc = _Encoder(c, width)
    entries = [Entry("embed.weight", "enc.embed.weight", Kind.F32, (TABLE_ROWS, width))]
    entries += enc.entries() + linear("ctc.ctc_lo", "ctc.head", vocab, enc.d)
    check(ckpt, entries, config_name="config.yaml")
    shift, scale = _cmvn(funasr, width)

    key = "stt.sensevoice.encoder."
    for name, value in (("n_blocks", enc.blocks), ("tp_blocks", enc.tp), ("d_model", enc.d), ("d_input", width),
                        ("n_heads", enc.heads), ("d_ff", enc.ff), ("kernel_size", enc.kernel), ("sanm_shift", 0)):
        m.u32(key + name, value)
    m.str(key + "attention_type", "sanm")
    # The class's layers normalise first whatever encoder_conf says.
    m.bool(key + "normalize_before", True)
    for name, row in QUERY_ROWS.items():
        m.u32(f"stt.sensevoice.special.{name}", row)
    m.strs("general.languages", list(LANGUAGES))
    m.bool("stt.capability.translate", False)

    # The engine only spells the pieces out, the same for every SentencePiece model type.
    add_pieces(m, sp.model_type if sp.model_type in ("bpe", "unigram") else "unigram", [p.text for p in sp.pieces],
               scores=[float(p.score) for p in sp.pieces], types=_types(sp.pieces))
    m.u32("tokenizer.ggml.blank_token_id", 0)
    unknown = [i for i, p in enumerate(sp.pieces) if p.type == UNKNOWN]
    if unknown:
        m.u32("tokenizer.ggml.unknown_token_id", unknown[0])
    for name, value in (("bos_token_id", model_conf.get("sos", int, 1)),
                        ("eos_token_id", model_conf.get("eos", int, 2))):
        if 0 <= value < vocab:
            m.u32(f"tokenizer.ggml.{name}", value)

    m.tensor("frontend.cmvn.shift", Kind.F32, (width,), lambda: shift)
    m.tensor("frontend.cmvn.scale", Kind.F32, (width,), lambda: scale)
    add(m, ckpt, entries)
    return m
