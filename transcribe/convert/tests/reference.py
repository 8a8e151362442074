"""What the tests that hold a family to its class's committed outputs share: the clip, the engine's dumps and the
distance between them."""
import json
import os
import tempfile
import unittest
import wave
from pathlib import Path

import numpy as np

from support import EngineCase


class DumpsCase(EngineCase):
    """A test class whose engine writes its dumps into its scratch folder's dumps/."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.dumps = cls.dir / "dumps"
        cls.dumps.mkdir()
        # Read once, at the engine's first run.
        os.environ["TRANSCRIBE_DUMP_DIR"] = str(cls.dumps)

    @classmethod
    def tearDownClass(cls):
        os.environ.pop("TRANSCRIBE_DUMP_DIR", None)
        super().tearDownClass()


def nmse(got: np.ndarray, want: np.ndarray) -> float:
    """Normalised mean squared error, in double precision."""
    got, want = np.asarray(got, np.float64), np.asarray(want, np.float64)
    return float(np.sum((got - want) ** 2) / np.sum(want ** 2))


def wav_samples(path: Path) -> np.ndarray:
    """A reference clip (16 kHz, mono, 16-bit) as the floats the class was fed."""
    with wave.open(str(path)) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 16000)
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return pcm.astype(np.float32) / 32768


def read_dump(folder: Path, name: str) -> np.ndarray:
    """One tensor the engine dumped into `folder` (TRANSCRIBE_DUMP_DIR)."""
    shape = json.loads((Path(folder) / f"{name}.json").read_text())["shape"]
    return np.fromfile(Path(folder) / f"{name}.f32", dtype="<f4").reshape(shape)


def clear_dumps(folder: Path) -> None:
    """Empties the dump folder, so that what a run leaves is its own."""
    for f in Path(folder).iterdir():
        f.unlink()
