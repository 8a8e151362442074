"""Front-end tables that a model file stores: the Slaney mel filter bank and the periodic Hann window."""
import numpy as np

from .files import check_table


def slaney_filterbank(sample_rate: int, n_fft: int, n_mels: int, f_min: float, f_max: float) -> np.ndarray:
    """n_mels rows of n_fft // 2 + 1 weights: triangles on the Slaney mel scale (linear below
    1 kHz, logarithmic above), each scaled to unit area in Hz."""
    check_table("mel filter bank", n_mels + 2, n_fft // 2 + 1)
    hz_per_mel = 200.0 / 3.0
    log_step = np.log(6.4) / 27.0
    knee = 1000.0 / hz_per_mel  # the mel value of 1 kHz

    def to_mel(f):
        f = np.asarray(f, dtype=np.float64)
        return np.where(f < 1000.0, f / hz_per_mel, knee + np.log(np.maximum(f, 1e-10) / 1000.0) / log_step)

    def to_hz(m):
        m = np.asarray(m, dtype=np.float64)
        return np.where(m >= knee, 1000.0 * np.exp((m - knee) * log_step), m * hz_per_mel)

    bins = np.arange(n_fft // 2 + 1, dtype=np.float64) * sample_rate / n_fft
    low, high = to_mel(f_min), to_mel(f_max)
    edges = to_hz(low + np.arange(n_mels + 2) * (high - low) / (n_mels + 1))
    width = np.diff(edges)
    rising = (bins[None, :] - edges[:-2, None]) / width[:-1, None]
    falling = (edges[2:, None] - bins[None, :]) / width[1:, None]
    weights = np.maximum(0.0, np.minimum(rising, falling))
    return (weights * (2.0 / (edges[2:] - edges[:-2]))[:, None]).astype(np.float32)


def hann_periodic(n: int) -> np.ndarray:
    check_table("window", n)
    return (0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(n) / n)).astype(np.float32)
