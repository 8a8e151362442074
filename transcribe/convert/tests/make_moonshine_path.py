"""The Moonshine reference's greedy path, longer than its outputs.safetensors holds: the tokens of the
class's generate() and its logits at every step of that path, for test_moonshine. A developer's
tool, run in scripts/make-references' environment, never in CI:
  .cache/reference-venv/bin/python transcribe/convert/tests/make_moonshine_path.py \
      transcribe/tests/references/moonshine transcribe/tests/references/moonshine/greedy_path.safetensors"""
import sys
import wave
from pathlib import Path

import numpy as np
import torch
from safetensors.torch import save_file
from transformers import MoonshineForConditionalGeneration

STEPS = 24


@torch.no_grad()
def main(folder: Path, out: Path) -> None:
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True)
    with wave.open(str(folder / "input.wav")) as w:
        pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    values = torch.from_numpy(pcm.astype(np.float32) / 32768.0)[None]
    model = MoonshineForConditionalGeneration.from_pretrained(folder / "checkpoint").eval()
    seq = model.generate(input_values=values, max_new_tokens=STEPS, do_sample=False, num_beams=1)
    logits = model(input_values=values, decoder_input_ids=seq).logits[0, :-1]
    save_file({"tokens": seq[0, 1:].contiguous(), "logits": logits.contiguous()}, str(out))


if __name__ == "__main__":
    main(Path(sys.argv[1]), Path(sys.argv[2]))
