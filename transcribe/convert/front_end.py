"""The stt.frontend keys of a model file: one record of what the engine's front end reads, with the
values most families share, and one writer. A family sets what its feature extractor does otherwise;
None leaves a key out (its loader does not read it)."""
import types
import typing
from dataclasses import dataclass, fields

import numpy as np

from .gguf_out import Kind, Model


class _HalfRate:
    def __repr__(self) -> str:
        return "HALF_RATE"


HALF_RATE = _HalfRate()  # f_max at half the sample rate


@dataclass(frozen=True, kw_only=True)
class FrontEnd:
    # In the order the keys are written.
    type: str | None = "mel"  # "raw" hands the samples over as they are: only the rate is written
    num_mels: int | None = None
    sample_rate: int = 16000
    n_fft: int | None = None
    win_length: int | None = None  # None: n_fft
    hop_length: int = 160
    window: str = "hann_periodic"
    normalize: str | None = None
    fbank_style: str | None = None
    global_log_mel_max: float | None = None
    dither: float | None = 0.0
    upscale_samples: bool | None = None
    snip_edges: bool | None = None
    lfr_m: int | None = None
    lfr_n: int | None = None
    apply_cmvn: bool | None = None
    pre_emphasis: float | None = 0.0
    f_min: float | None = 0.0
    f_max: float | _HalfRate | None = HALF_RATE
    pad_mode: str | None = "reflect"
    center: bool | None = None
    mel_norm: str | None = None
    log_clamp_min: float | None = None
    log_clamp_max: float | None = None
    mel_lower_hz: float | None = None
    mel_upper_hz: float | None = None
    chunk_length: int | None = None
    n_samples: int | None = None
    nb_max_frames: int | None = None


def kaldi_fbank_lfr(*, win_length: int, **values) -> FrontEnd:
    """FunASR's WavFrontend: Kaldi's filter banks over a Hamming window, framed from the first sample,
    then stacked into frames at a lower rate."""
    return FrontEnd(type="kaldi_fbank_lfr", n_fft=1 << (win_length - 1).bit_length(), win_length=win_length,
                    window="hamming", fbank_style="kaldi_htk", snip_edges=True, pre_emphasis=None, f_min=None,
                    f_max=None, pad_mode=None, **values)


_WRITERS = {str: Model.str, int: Model.u32, float: Model.f32, bool: Model.bool}


def _writer(annotation):
    kinds = typing.get_args(annotation) if isinstance(annotation, types.UnionType) else (annotation,)
    return _WRITERS[kinds[0]]


_KEYS = tuple((f.name, _writer(f.type)) for f in fields(FrontEnd))


def add_front_end(m: Model, fe: FrontEnd, order: tuple[str, ...] = ()) -> None:
    """`order` names keys written first, in that order, for a family whose files have always had
    them so; the rest follow in the record's order."""
    if fe.type == "raw":
        m.str("stt.frontend.type", "raw")
        m.u32("stt.frontend.sample_rate", fe.sample_rate)
        return
    writers = dict(_KEYS)
    for name, write in [(n, writers[n]) for n in order] + [k for k in _KEYS if k[0] not in order]:
        value = getattr(fe, name)
        if name == "win_length" and value is None:
            value = fe.n_fft
        elif value is HALF_RATE:
            value = fe.sample_rate / 2
        if value is not None:
            write(m, f"stt.frontend.{name}", value)


def add_tables(m: Model, bank: np.ndarray, window: np.ndarray) -> None:
    """The mel filter bank and the analysis window, which the engine reads from the file."""
    m.tensor("frontend.mel_filterbank", Kind.F32, bank.shape, lambda: bank)
    m.tensor("frontend.window", Kind.F32, window.shape, lambda: window)
