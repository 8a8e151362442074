"""What every family's reference shares: the fixed input, the seeded weights, and how the
results are written."""
import json
import math
import shutil
import struct
import zlib
from pathlib import Path

import numpy as np
import torch

SAMPLE_RATE = 16000


def waveform(seconds: float = 1.5, seed: int = 7) -> np.ndarray:
    """A rising chirp with a little seeded noise, rounded to 16-bit steps so that input.wav holds
    exactly the samples the class saw."""
    n = int(seconds * SAMPLE_RATE)
    t = np.arange(n, dtype=np.float64) / SAMPLE_RATE
    f0, f1 = 150.0, 3500.0
    phase = 2 * np.pi * (f0 * t + (f1 - f0) * t * t / (2 * seconds))
    envelope = 0.5 + 0.3 * np.sin(2 * np.pi * 1.7 * t)
    noise = np.random.default_rng(seed).standard_normal(n) * 0.03
    x = np.clip(envelope * np.sin(phase) * 0.6 + noise, -1.0, 1.0)
    pcm = np.round(x * 32767.0).astype(np.int16)
    return (pcm.astype(np.float32) / 32768.0)


def write_wav(path: Path, samples: np.ndarray) -> None:
    pcm = np.round(samples.astype(np.float64) * 32768.0).clip(-32768, 32767).astype("<i2").tobytes()
    header = b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVE"
    header += b"fmt " + struct.pack("<IHHIIHH", 16, 1, 1, SAMPLE_RATE, SAMPLE_RATE * 2, 2, 16)
    header += b"data" + struct.pack("<I", len(pcm))
    path.write_bytes(header + pcm)


def _normal(name: str, seed: int, shape) -> torch.Tensor:
    g = torch.Generator().manual_seed((zlib.crc32(name.encode()) ^ seed) & 0x7FFFFFFF)
    return torch.randn(tuple(shape), generator=g, dtype=torch.float32)


@torch.no_grad()
def seed_weights(model: torch.nn.Module, seed: int, gain: float, embed: float = 1.0,
                 gains: dict[str, float] | None = None) -> None:
    """Weights drawn anew, each from its own name's seed, and larger than the classes' own
    initialisation (std 0.02), which leaves a tiny decoder saying one token over and over.
    Matrices get gain / sqrt(fan_in) (or the gain of the first key of `gains` in their name),
    embedding tables `embed`; norm scales vary around 1; biases and the norms' unit-offset
    gains are small but far from 0, so a dropped bias or offset shows."""
    embeddings = {id(m.weight) for m in model.modules() if isinstance(m, torch.nn.Embedding)}
    for name, p in model.named_parameters():
        z = _normal(name, seed, p.shape)
        leaf = name.rsplit(".", 1)[-1]
        if id(p) in embeddings:
            p.copy_(embed * z)
        elif leaf == "gamma":
            p.copy_(0.3 * z)
        elif leaf == "log_k":
            p.copy_(math.log(0.75) + 0.2 * z)
        elif leaf == "bias":
            p.copy_(0.1 * z)
        elif p.dim() <= 1:
            p.copy_(1.0 + 0.2 * z)
        else:
            fan_in = p[0].numel()
            g = next((v for k, v in (gains or {}).items() if k in name), gain)
            p.copy_(z * (g / math.sqrt(fan_in)))
    for name, b in model.named_buffers():
        leaf = name.rsplit(".", 1)[-1]
        if leaf == "running_mean":
            b.copy_(0.1 * _normal(name, seed, b.shape))
        elif leaf == "running_var":
            b.copy_(1.0 + 0.4 * torch.tanh(_normal(name, seed, b.shape)))


def check_varied(tokens: list[int], what: str, least: int = 4) -> None:
    """Refuses outputs that would prove nothing: too few steps, or one token said again and again."""
    changes = sum(1 for a, b in zip(tokens, tokens[1:]) if a != b)
    if len(tokens) < least or len(set(tokens)) < least or changes < (len(tokens) - 1) * 0.6:
        raise SystemExit(f"make-references: {what} do not vary enough to check anything: {tokens}")


def least_margin(logits: torch.Tensor) -> float:
    """The smallest gap between the best and the second-best logit over the steps: how far the
    greedy choice is from flipping."""
    top = logits.float().topk(2, dim=-1).values
    return round(float((top[..., 0] - top[..., 1]).min()), 4)


def save_outputs(folder: Path, tensors: dict[str, torch.Tensor], info: dict) -> None:
    """outputs.safetensors (F32 values, I64 token ids) and outputs.json (what was run, in words)."""
    # Here, not at the top: the gigaam environment has no safetensors.
    from safetensors.torch import save_file

    stored = {}
    for name, t in tensors.items():
        t = t.detach().cpu().contiguous()
        stored[name] = t.to(torch.int64) if not t.is_floating_point() else t.to(torch.float32)
    save_file(stored, str(folder / "outputs.safetensors"), metadata={"format": "pt"})
    info = dict(info)
    info["tensors"] = {n: {"dtype": str(stored[n].dtype).replace("torch.", ""), "shape": list(stored[n].shape)}
                       for n in sorted(stored)}
    (folder / "outputs.json").write_text(json.dumps(info, indent=2, sort_keys=True, ensure_ascii=False) + "\n")


def replace_folder(tmp: Path, final: Path) -> None:
    """The new fixture, written in full beside the old one, takes its place by renames: a reader
    finds the old files or the new ones, never a half-written set."""
    old = final.with_name("." + final.name + ".old")
    if old.exists():
        shutil.rmtree(old)
    if final.exists():
        final.rename(old)
    tmp.rename(final)
    if old.exists():
        shutil.rmtree(old)
