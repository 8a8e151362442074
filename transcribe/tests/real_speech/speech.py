"""Makes the test speech: run by the speech environment's Python.

speech.py OUT_DIR writes OUT_DIR/piper/NN.wav and OUT_DIR/espeak/NN.wav, one a sentence, and
OUT_DIR/LANG/NN.wav, each of the FOREIGN sentences in espeak-ng's voice of its language, and
OUT_DIR/LANG-joined.wav, all of them in one clip,
OUT_DIR/long.wav, every Piper sentence joined with pauses, with OUT_DIR/long.json holding where
each sentence's speech starts in it, and OUT_DIR/noisy_de.wav, German speech under noise, on which
Whisper's temperature fallback samples.
"""
import json
import subprocess
import sys
import wave
from pathlib import Path

import numpy as np
from huggingface_hub import hf_hub_download
from piper import PiperVoice
from piper.config import SynthesisConfig

from sentences import FOREIGN, LONG_ORDER, LONG_PAUSES, SENTENCES

VOICE_REPO = "rhasspy/piper-voices"
VOICE = "en/en_US/ljspeech/medium/en_US-ljspeech-medium"
LEAD_IN = 0.3  # seconds of silence before the first sentence of the long form
NOISY_DE = ("Guten Morgen. Heute sprechen wir über das Wetter in den Bergen, über die Preise auf dem Markt, "
            "und über die Frage, warum die Straßenbahn am Sonntag so selten fährt. Danach gibt es Musik, "
            "Nachrichten und den Verkehr.")
# Without the generator's noise the voice says the same thing on every run, so the scores do too.
STEADY = SynthesisConfig(noise_scale=0.0, noise_w_scale=0.0)


def write_wav(path: Path, pcm: np.ndarray, rate: int) -> None:
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes((np.clip(pcm, -1, 1) * 32767).astype("<i2").tobytes())


def read_wav(path: Path) -> tuple[np.ndarray, int]:
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768, w.getframerate()


def onset(pcm: np.ndarray, rate: int) -> float:
    """Seconds to the first 10 ms frame louder than a fiftieth of the clip's loudest."""
    frame = rate // 100
    n = len(pcm) // frame
    rms = np.sqrt((pcm[: n * frame].reshape(n, frame) ** 2).mean(axis=1))
    return float(np.argmax(rms > rms.max() / 50)) * frame / rate


def main() -> None:
    out = Path(sys.argv[1])
    (out / "piper").mkdir(parents=True, exist_ok=True)
    (out / "espeak").mkdir(parents=True, exist_ok=True)
    model = hf_hub_download(VOICE_REPO, VOICE + ".onnx")
    config = hf_hub_download(VOICE_REPO, VOICE + ".onnx.json")
    voice = PiperVoice.load(model, config_path=config)
    clips = []
    for i, text in enumerate(SENTENCES):
        path = out / "piper" / f"{i:02d}.wav"
        with wave.open(str(path), "wb") as w:
            voice.synthesize_wav(text, w, syn_config=STEADY)
        clips.append(read_wav(path))
        subprocess.run(["espeak-ng", "-v", "en-us", "-w", str(out / "espeak" / f"{i:02d}.wav"), text], check=True)

    rate = clips[0][1]
    parts = [np.zeros(int(LEAD_IN * rate), np.float32)]
    at = LEAD_IN
    starts = []
    for i, pause in zip(LONG_ORDER, LONG_PAUSES):
        pcm = clips[i][0]
        starts.append(round(at + onset(pcm, rate), 3))
        parts += [pcm, np.zeros(int(pause * rate), np.float32)]
        at += (len(pcm) + int(pause * rate)) / rate
    write_wav(out / "long.wav", np.concatenate(parts), rate)

    subprocess.run(["espeak-ng", "-v", "de", "-s", "170", "-w", str(out / "de.wav"), NOISY_DE], check=True)
    de, de_rate = read_wav(out / "de.wav")
    noise = np.random.default_rng(1).standard_normal(len(de)).astype(np.float32)
    write_wav(out / "noisy_de.wav", de + 0.15 * noise, de_rate)
    for lang, texts in FOREIGN.items():
        (out / lang).mkdir(exist_ok=True)
        joined = []
        for i, text in enumerate(texts):
            path = out / lang / f"{i:02d}.wav"
            subprocess.run(["espeak-ng", "-v", lang, "-s", "130", "-w", str(path), text], check=True)
            joined.append(read_wav(path))
        write_wav(out / f"{lang}-joined.wav", np.concatenate([pcm for pcm, _ in joined]), joined[0][1])
    (out / "long.json").write_text(json.dumps({"order": LONG_ORDER, "starts": starts, "seconds": at}))


if __name__ == "__main__":
    main()
