"""Our engine against transformers' own class on PyTorch, on the same clips, threads and cores: the
engine time transcribe-cli reports (mel, encode and decode) against the class's features, forward pass
and decode, in rounds that alternate which goes first. Run by scripts/torch-bench."""
import argparse
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import torch
import transformers

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "transcribe" / "tests" / "real_speech"))
import score  # noqa: E402
from sentences import SENTENCES  # noqa: E402

DTYPES = {"bf16": torch.bfloat16, "f32": torch.float32, "f16": torch.float16}


def read_16k(path: Path) -> np.ndarray:
    import wave
    with wave.open(str(path), "rb") as w:
        assert w.getframerate() == 16000 and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768


class Class:
    """The publisher's class for a CTC checkpoint (Parakeet CTC) or a sequence-to-sequence one (Whisper)."""

    def __init__(self, hub: str, dtype: torch.dtype):
        config = transformers.AutoConfig.from_pretrained(hub)
        self.ctc = config.model_type in ("parakeet_ctc", "lasr_ctc")
        kind = transformers.AutoModelForCTC if self.ctc else transformers.AutoModelForSpeechSeq2Seq
        self.model = kind.from_pretrained(hub, dtype=dtype).eval()
        self.processor = transformers.AutoProcessor.from_pretrained(hub)
        self.dtype = dtype

    @torch.inference_mode()
    def texts(self, clips: list[np.ndarray]) -> list[str]:
        out = []
        for pcm in clips:
            inputs = self.processor(pcm, sampling_rate=16000, return_tensors="pt")
            inputs = {k: (v.to(self.dtype) if v.is_floating_point() else v) for k, v in inputs.items()}
            if self.ctc:
                ids = self.model(**inputs).logits.argmax(-1)
                out.append(self.processor.batch_decode(ids)[0])
            else:
                ids = self.model.generate(**inputs, language="en", task="transcribe", num_beams=1, do_sample=False)
                out.append(self.processor.batch_decode(ids, skip_special_tokens=True)[0])
        return out


def ours(cli: str, model: str, files: list[Path], threads: int) -> tuple[float, list[str]]:
    r = subprocess.run([cli, "-m", model, "-t", str(threads), "-f", "json"] + [str(f) for f in files],
                       capture_output=True, text=True, check=True)
    results = [json.loads(line) for line in r.stdout.splitlines()]
    spent = sum(j["timings"]["mel_ms"] + j["timings"]["encode_ms"] + j["timings"]["decode_ms"] for j in results)
    return spent / 1000, [j["text"] for j in results]


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--cli", required=True)
    ap.add_argument("--model", required=True, help="our model file")
    ap.add_argument("--hub", required=True, help="the checkpoint's hub id, for the class")
    ap.add_argument("--dtype", default="bf16", choices=sorted(DTYPES))
    ap.add_argument("--speech", required=True, type=Path, help="the real-speech folder (piper/*.wav)")
    ap.add_argument("--clips", type=int, default=5)
    ap.add_argument("--threads", default="3,4")
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()
    wavs = sorted((args.speech / "piper").glob("*.wav"))[:args.clips]
    refs = SENTENCES[:len(wavs)]
    with tempfile.TemporaryDirectory() as d:
        files = []
        for w in wavs:  # both sides get the same 16 kHz samples
            files.append(Path(d) / w.name)
            subprocess.run(["sox", str(w), "-r", "16000", "-b", "16", str(files[-1])], check=True,
                           capture_output=True)
        pcm = [read_16k(f) for f in files]
        cls = Class(args.hub, DTYPES[args.dtype])
        for threads in [int(t) for t in args.threads.split(",")]:
            torch.set_num_threads(threads)
            cls.texts(pcm[:1])  # the first pass pays for allocations
            ours(args.cli, args.model, files[:1], threads)
            mine, theirs, ratios = [], [], []
            for r in range(args.rounds):
                for side in ((0, 1) if r % 2 == 0 else (1, 0)):
                    if side == 0:
                        spent, our_texts = ours(args.cli, args.model, files, threads)
                        mine.append(spent)
                    else:
                        t0 = time.perf_counter()
                        class_texts = cls.texts(pcm)
                        theirs.append(time.perf_counter() - t0)
                ratios.append(mine[-1] / theirs[-1])
            print(f"{Path(args.model).name} against {args.hub} {args.dtype}, {threads} threads, {len(files)} clips: "
                  f"ours {statistics.median(mine):.3f} s, class {statistics.median(theirs):.3f} s (medians); "
                  f"ours/class min {min(ratios):.3f} median {statistics.median(ratios):.3f} max {max(ratios):.3f}; "
                  f"WER ours {score.wer(refs, our_texts):.3f}, class {score.wer(refs, class_texts):.3f}", flush=True)


if __name__ == "__main__":
    main()
