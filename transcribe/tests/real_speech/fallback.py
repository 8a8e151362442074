"""Word errors with and without Whisper's temperature fallback, over many short clips: a
measurement for choosing transcribe-cli's default, not a test.

speech-venv/bin/python fallback.py --cli BUILT_CLI --root PROJECT MODEL.gguf...
Each of the 100 sentences (sentences.py and short_sentences.py) is spoken by Piper and by
espeak-ng (with --noisy RMS: espeak-ng's under noise alone); the clips are kept under
PROJECT/.cache/real-speech. Prints, for each model and each
way, the errors over the reference words, and the clips whose words the fallback changed.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import wave
from pathlib import Path

import prepare
import score
from sentences import SENTENCES
from short_sentences import MORE_SENTENCES

HERE = Path(__file__).resolve().parent
ALL = SENTENCES + MORE_SENTENCES


def noisy(folder: Path, espeak: list[Path], level: float) -> list[Path]:
    """espeak-ng's clips under steady noise of this RMS (the noisy German clip of the test speech has 0.15)."""
    import numpy as np
    from speech import read_wav, write_wav

    (folder / f"noisy-{level}").mkdir(exist_ok=True)
    out = []
    for i, path in enumerate(espeak):
        target = folder / f"noisy-{level}" / path.name
        if not target.exists():
            pcm, rate = read_wav(path)
            write_wav(target, pcm + level * np.random.default_rng(i).standard_normal(len(pcm)).astype(np.float32), rate)
        out.append(target)
    return out


def clips(root: Path) -> list[Path]:
    """Piper's clips, then espeak-ng's, made once."""
    from huggingface_hub import hf_hub_download
    from piper import PiperVoice
    from speech import STEADY, VOICE, VOICE_REPO

    cache = root / ".cache" / "real-speech"
    key = prepare.digest([HERE / "sentences.py", HERE / "short_sentences.py",
                          HERE / "speech.py", HERE / "requirements.txt"])
    with prepare.locked(cache / "fallback.lock"):
        out = prepare.kept(cache, "fallback", key)
        if not (out / "done").exists():
            (out / "piper").mkdir(parents=True, exist_ok=True)
            (out / "espeak").mkdir(parents=True, exist_ok=True)
            voice = PiperVoice.load(hf_hub_download(VOICE_REPO, VOICE + ".onnx"),
                                    config_path=hf_hub_download(VOICE_REPO, VOICE + ".onnx.json"))
            for i, text in enumerate(ALL):
                with wave.open(str(out / "piper" / f"{i:03d}.wav"), "wb") as w:
                    voice.synthesize_wav(text, w, syn_config=STEADY)
                subprocess.run(["espeak-ng", "-v", "en-us", "-w", str(out / "espeak" / f"{i:03d}.wav"), text], check=True)
            (out / "done").write_text("")
    return [out / "piper" / f"{i:03d}.wav" for i in range(len(ALL))] + \
           [out / "espeak" / f"{i:03d}.wav" for i in range(len(ALL))]


def heard(cli: str, model: Path, files: list[Path], extra: list[str], threads: int) -> list[dict]:
    t = time.monotonic()
    r = subprocess.run([cli, "-m", str(model), "-f", "json", "-l", "en", "-t", str(threads)] + extra +
                       [str(f) for f in files], capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"transcribe-cli failed ({r.returncode}): {r.stderr}")
    print(f"{model.name} {' '.join(extra) or '(fallback)'}: {time.monotonic() - t:.1f} s", flush=True)
    return [json.loads(line) for line in r.stdout.splitlines()]


def errors(refs: list[str], results: list[dict]) -> int:
    return sum(score.edits(score.normalise(r), score.normalise(h["text"])) for r, h in zip(refs, results))


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--root", required=True, type=Path)
    ap.add_argument("--threads", type=int, default=min(6, os.cpu_count() or 1))
    ap.add_argument("--noisy", type=float, default=0, metavar="RMS",
                    help="espeak-ng's clips under noise of this RMS in place of the clean ones")
    ap.add_argument("models", nargs="+", type=Path)
    args = ap.parse_args()
    files = clips(args.root)
    half = len(ALL)
    if args.noisy:
        files = noisy(files[half].parent.parent, files[half:], args.noisy)
    refs = ALL + ALL if not args.noisy else ALL
    words = sum(len(score.normalise(r)) for r in refs)
    for model in args.models:
        runs = {way: heard(args.cli, model, files, extra, args.threads)
                for way, extra in (("fallback", []), ("no fallback", ["--no-fallback"]))}
        for way, results in runs.items():
            fell = sum(1 for r in results if any(s.get("fallbacks", 0) > 0 for s in r["segments"]))
            parts = "" if args.noisy else (f" (Piper {errors(refs[:half], results[:half])}, "
                                           f"espeak-ng {errors(refs[half:], results[half:])})")
            print(f"{model.name}, {way}: {errors(refs, results)} errors in {words} words{parts}; "
                  f"{fell} clips fell back", flush=True)
        for i, (a, b) in enumerate(zip(runs["fallback"], runs["no fallback"])):
            if a["text"] != b["text"]:
                ea = score.edits(score.normalise(refs[i]), score.normalise(a["text"]))
                eb = score.edits(score.normalise(refs[i]), score.normalise(b["text"]))
                print(f"  {files[i].parent.name}/{files[i].name}: fallback {ea} {a['text']!r} / none {eb} {b['text']!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
