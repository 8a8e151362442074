"""What the converter's tests share: running scripts/get-model, reading model files, the engine."""
import os
import shutil
import subprocess
import tempfile
import unittest
from pathlib import Path

import numpy as np
from gguf import GGUFReader

from engine import Engine

ROOT = Path(__file__).resolve().parents[3]
GET_MODEL = ROOT / "scripts" / "get-model"


def get_model(source, out, *args: str, env: dict | None = None, preexec=None, cwd=None) -> subprocess.CompletedProcess:
    return subprocess.run([str(GET_MODEL), str(source), str(out), *args], capture_output=True, text=True,
                          env={**os.environ, **(env or {})}, preexec_fn=preexec, cwd=cwd, timeout=600)


def converted(case, source: Path, out: Path, target: str) -> Path:
    """OUT, converted from SOURCE at TARGET the first time a test of the class asks for it."""
    if not out.exists():
        r = get_model(source, out, "--type", target)
        case.assertEqual(r.returncode, 0, r.stderr)
    return out


def tensors_of(path: Path) -> dict:
    """name -> (ggml type name, data, ggml's ne) of a model file; F32 data in numpy order."""
    reader = GGUFReader(path)
    return {t.name: (t.tensor_type.name, np.array(t.data), [int(n) for n in t.shape]) for t in reader.tensors}


def metadata_of(path: Path) -> dict:
    reader = GGUFReader(path)
    out = {}
    for name, f in reader.fields.items():
        if not f.types:
            continue
        out[name] = f.contents()
    return out


def noise(n: int, seed: int = 0) -> np.ndarray:
    return np.random.default_rng(seed).normal(0.0, 0.05, n).astype(np.float32)


class EngineCase(unittest.TestCase):
    """A test class with the engine and a scratch folder (`dir`) of its own; `dumps`, when a class sets it, is the
    folder the engine writes its dumps to, removed with the class."""

    dumps = None

    @classmethod
    def setUpClass(cls):
        cls.engine = Engine()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()
        if cls.dumps:
            shutil.rmtree(cls.dumps, ignore_errors=True)
