"""What transformers' own Canary class hears on the real-speech test's clips: the bounds the test
holds our canary-1b-v2 files to. Run by the reference environment's Python:
  .cache/reference-venv/bin/python scripts/references/canary_speech.py SPEECH_DIR [MODEL_ID]
SPEECH_DIR is the folder the real-speech test made (.cache/real-speech/speech-*). Prints one JSON
object: the word error of each clip set and the chrF of each translation, with the texts heard.
"""
import json
import subprocess
import sys
import tempfile
import wave
from pathlib import Path

import numpy as np
import torch
from transformers import CanaryForConditionalGeneration, CanaryProcessor

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "transcribe" / "tests" / "real_speech"))
import score  # noqa: E402
from sentences import FOREIGN, INTO_ENGLISH, INTO_GERMAN, SENTENCES  # noqa: E402


def samples_16k(path: Path) -> np.ndarray:
    # sox resamples with the same library the CLI uses.
    with tempfile.TemporaryDirectory() as d:
        out = Path(d) / "16k.wav"
        subprocess.run(["sox", str(path), "-r", "16000", "-c", "1", "-b", "16", str(out)], check=True)
        with wave.open(str(out), "rb") as w:
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768


@torch.no_grad()
def heard(model, processor, clips: list[Path], source: str, target: str | None = None) -> list[str]:
    texts = []
    for clip in clips:
        inputs = processor.apply_transcription_request(audio=samples_16k(clip), source_language=source,
                                                       target_language=target)
        prompt = inputs["decoder_input_ids"]
        seq = model.generate(**inputs, max_new_tokens=200, do_sample=False, num_beams=1)
        texts.append(processor.tokenizer.decode(seq[0, prompt.shape[1]:], skip_special_tokens=True).strip())
    return texts


def main() -> None:
    speech = Path(sys.argv[1])
    model_id = sys.argv[2] if len(sys.argv) > 2 else "nvidia/canary-1b-v2"
    torch.set_num_threads(8)
    model = CanaryForConditionalGeneration.from_pretrained(model_id).eval()
    processor = CanaryProcessor.from_pretrained(model_id)
    out = {"model": model_id}
    for kind in ("piper", "espeak"):
        texts = heard(model, processor, sorted((speech / kind).glob("*.wav")), "en")
        out[f"en-{kind}"] = {"wer": score.wer(SENTENCES, texts), "texts": texts}
    for lang, refs in FOREIGN.items():
        texts = heard(model, processor, sorted((speech / lang).glob("*.wav")), lang)
        out[lang] = {"wer": score.wer(refs, texts), "texts": texts}
    for lang, refs in INTO_ENGLISH.items():
        texts = heard(model, processor, sorted((speech / lang).glob("*.wav")), lang, "en")
        out[f"{lang}>en"] = {"chrf": score.chrf(refs, texts), "texts": texts}
    clips = sorted((speech / "piper").glob("*.wav"))[:len(INTO_GERMAN)]
    texts = heard(model, processor, clips, "en", "de")
    out["en>de"] = {"chrf": score.chrf(INTO_GERMAN, texts), "texts": texts}
    json.dump(out, sys.stdout, ensure_ascii=False, indent=1)
    print()


if __name__ == "__main__":
    main()
