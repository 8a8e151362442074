"""The class's outputs on the fixture's clip cut to 23713 samples: 296 whole 80-sample frames and
33 samples of a 297th, which the processor marks as padding and the class zeroes. Run in scripts/make-references' environment:
  .cache/reference-venv/bin/python scripts/references/moonshine_streaming_partial.py transcribe/tests/references/moonshine_streaming"""
import json
import sys
from pathlib import Path

import torch
from safetensors.torch import save_file

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402
import moonshine_streaming as family  # noqa: E402

SAMPLES = 23713
folder = Path(sys.argv[1])
model, processor = family.load(folder / "checkpoint")
model.eval()
wave = common.waveform()[:SAMPLES]
with torch.no_grad():
    inputs = processor(audio=wave, sampling_rate=16000)
    values, mask = inputs["input_values"], inputs["attention_mask"]
    enc = model.model.encoder(values, attention_mask=mask).last_hidden_state.clone()
    seq = model.generate(input_values=values, attention_mask=mask, max_new_tokens=family.MAX_NEW_TOKENS,
                         do_sample=False, num_beams=1)
    path = model(input_values=values, attention_mask=mask, decoder_input_ids=seq).logits[0, :-1]
tensors = {"encoder_output": enc[0].contiguous(), "generated": seq[0, 1:].to(torch.int64).contiguous()}
save_file(tensors, str(folder / "partial_frame.safetensors"), metadata={"format": "pt"})
info = {"samples": SAMPLES, "of": "input.wav, its first samples", "padded_to": int(values.shape[1]),
        "features_valid": int(mask.sum()), "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": family.MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1},
        "tensors": {n: {"dtype": str(t.dtype).replace("torch.", ""), "shape": list(t.shape)} for n, t in tensors.items()}}
(folder / "partial_frame.json").write_text(json.dumps(info, indent=2, sort_keys=True) + "\n")
print(info, seq[0, 1:].tolist())
