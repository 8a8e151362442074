"""The class's outputs on a family's fixture with its encoder's scale_input turned on: the same
weights and input, the subsampled features scaled by sqrt(hidden_size) before the blocks, as other
checkpoints of these families are saved. Run in scripts/make-references' environment:
  .cache/reference-venv/bin/python scripts/references/scaled_input.py canary transcribe/tests/references/canary
  .cache/reference-venv/bin/python scripts/references/scaled_input.py cohere_asr transcribe/tests/references/cohere_asr"""
import importlib
import json
import shutil
import sys
import tempfile
from pathlib import Path

import torch
from safetensors.torch import save_file

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

family = importlib.import_module(sys.argv[1])
folder = Path(sys.argv[2])
torch.set_num_threads(1)
torch.use_deterministic_algorithms(True)
with tempfile.TemporaryDirectory() as tmp:
    ckpt = Path(tmp) / "checkpoint"
    shutil.copytree(folder / "checkpoint", ckpt)
    config = json.loads((ckpt / "config.json").read_text())
    config["encoder_config"]["scale_input"] = True
    (ckpt / "config.json").write_text(json.dumps(config))
    model, processor = family.load(ckpt)
    model.eval()
    tensors, info, steps = family.run(model, processor, common.waveform())
kept = {k: tensors[k].contiguous() for k in ("encoder_output", "logits", "generated")}
save_file(kept, str(folder / "scaled_input.safetensors"), metadata={"format": "pt"})
(folder / "scaled_input.json").write_text(json.dumps(
    {"encoder_config": {"scale_input": True}, "of": "checkpoint, input.wav", "greedy": steps,
     "greedy_margin": info.get("greedy_margin")}, indent=1) + "\n")
print(f"{sys.argv[1]}: scaled input, greedy {steps}")
