"""Writes each family's reference: the tiny checkpoint as save_pretrained leaves it, the fixed
input as input.wav, and the class's outputs on it (outputs.safetensors, outputs.json)."""
import argparse
import importlib
import shutil
import sys
import warnings
from pathlib import Path

import torch
import transformers

import common

FAMILIES = ["canary", "cohere_asr", "moonshine", "moonshine_streaming", "lasr_ctc", "qwen3_asr", "funasr_nano",
            "granite_speech", "voxtral", "voxtral_realtime", "moss"]


def make(name: str, out: Path) -> None:
    family = importlib.import_module(name)
    torch.manual_seed(family.SEED)
    model, processor = family.build()
    common.seed_weights(model, family.SEED, family.GAIN, family.EMBED, family.GAINS)

    final = out / name
    tmp = out / f".{name}.tmp"
    if tmp.exists():
        shutil.rmtree(tmp)
    ckpt = tmp / "checkpoint"
    ckpt.mkdir(parents=True)
    model.save_pretrained(ckpt)
    processor.save_pretrained(ckpt)

    # The outputs come from what was saved, read back as a user of the hub would read it.
    model, processor = family.load(ckpt)
    model.eval()
    wave = common.waveform()
    tensors, info, steps = family.run(model, processor, wave)
    common.check_varied(steps, f"{name}'s greedy tokens")
    # The processor's mask, as a count: the valid frames come first.
    mask = tensors.pop("features_mask")
    assert bool(mask[: int(mask.sum())].all())
    info["features_valid"] = int(mask.sum())

    info.update({
        "class": family.CLASS,
        "transformers": transformers.__version__,
        "torch": torch.__version__.split("+")[0],
        "seed": family.SEED,
        "weights": {"gain": family.GAIN, "embedding_std": family.EMBED, "gains": family.GAINS},
        "input": {"file": "input.wav", "sample_rate": common.SAMPLE_RATE, "samples": int(wave.shape[0])},
        "checkpoint_files": sorted(p.name for p in ckpt.iterdir()),
    })
    common.write_wav(tmp / "input.wav", wave)
    common.save_outputs(tmp, tensors, info)
    common.replace_folder(tmp, final)
    print(f"{name}: {final} ({sum(p.stat().st_size for p in final.rglob('*') if p.is_file()) // 1024} KB), "
          f"greedy {steps}")


def main() -> None:
    parser = argparse.ArgumentParser(prog="make-references")
    parser.add_argument("--root", type=Path, required=True)
    parser.add_argument("--out", type=Path)
    parser.add_argument("families", nargs="*", metavar="FAMILY", help=", ".join(FAMILIES) + " (default: all)")
    args = parser.parse_args()
    unknown = [f for f in args.families if f not in FAMILIES]
    if unknown:
        parser.error(f"no such family: {' '.join(unknown)} (families: {', '.join(FAMILIES)})")
    out = args.out or args.root / "transcribe" / "tests" / "references"
    out.mkdir(parents=True, exist_ok=True)
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True)
    transformers.utils.logging.disable_progress_bar()
    # LASR's even depthwise kernel with 'same' padding: torch notes it pads a copy, which is expected.
    warnings.filterwarnings("ignore", message="Using padding='same' with even kernel")
    for name in args.families or FAMILIES:
        make(name, out)


if __name__ == "__main__":
    sys.exit(main())
