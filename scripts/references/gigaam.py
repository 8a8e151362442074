"""Writes GigaAM's references: tiny random v2 checkpoints (CTC and RNN-T heads) made with the gigaam
package's own classes, saved as its loader finds them in its download folder
(v2_<head>.ckpt = torch.save({"cfg": DictConfig, "state_dict"})), loaded back through
gigaam.load_model, and its outputs on the fixed input. A developer's tool, not run by CI: gigaam
0.1.0 pins torch <= 2.5.1, so scripts/make-references runs it in an environment of its own
(.cache/reference-venv-gigaam, from requirements-gigaam.txt), not the transformers one:
  scripts/make-references [--out DIR] gigaam        or        PYTHON scripts/references/gigaam.py [--out DIR]
DIR defaults to transcribe/tests/references/gigaam; it gets v2_ctc/ and v2_rnnt/, each with the
checkpoint, input.wav, outputs.npz (features, encoder_out, and log_probs for CTC) and outputs.json
(the greedy ids and text). The same environment gives the same bytes on a rerun."""
import argparse
import json
import os
import shutil
import sys
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
HERE = Path(__file__).resolve().parent
# This file shares the package's name: the package is found first, then this folder's common.
sys.path = [p for p in sys.path if Path(p or ".").resolve() != HERE]

import numpy as np  # noqa: E402
import torch  # noqa: E402
from omegaconf import OmegaConf  # noqa: E402

import gigaam  # noqa: E402

sys.path.insert(0, str(HERE))
import common  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
SEED, GAIN = 1, 2.5
VOCAB = [" "] + list("абвгдежзийклмнопрстуфхцчшщъыьэюя")  # v2's characters; blank is the last id


def config(head: str):
    d, classes = 16, len(VOCAB) + 1
    cfg = {
        "model_class": head,
        "sample_rate": common.SAMPLE_RATE,
        "preprocessor": {"_target_": "gigaam.preprocess.FeatureExtractor", "sample_rate": common.SAMPLE_RATE,
                         "features": 64},
        "encoder": {"_target_": "gigaam.encoder.ConformerEncoder", "feat_in": 64, "n_layers": 2, "d_model": d,
                    "subsampling_factor": 4, "ff_expansion_factor": 4, "self_attention_model": "rotary",
                    "pos_emb_max_len": 5000, "n_heads": 2, "conv_kernel_size": 5, "flash_attn": False},
    }
    if head == "ctc":
        cfg["head"] = {"_target_": "gigaam.decoder.CTCHead", "feat_in": d, "num_classes": classes}
        cfg["decoding"] = {"_target_": "gigaam.decoding.CTCGreedyDecoding", "vocabulary": VOCAB}
    else:
        cfg["head"] = {"_target_": "gigaam.decoder.RNNTHead",
                       "decoder": {"pred_hidden": 12, "pred_rnn_layers": 1, "num_classes": classes},
                       "joint": {"enc_hidden": d, "pred_hidden": 12, "joint_hidden": 12, "num_classes": classes}}
        cfg["decoding"] = {"_target_": "gigaam.decoding.RNNTGreedyDecoding", "vocabulary": VOCAB,
                           "max_symbols_per_step": 3}
    return OmegaConf.create(cfg)


def make(head: str, out: Path) -> None:
    name = f"v2_{head}"
    final, tmp = out / name, out / f".{name}.tmp"
    if tmp.exists():
        shutil.rmtree(tmp)
    tmp.mkdir(parents=True)
    torch.manual_seed(SEED)
    model = gigaam.GigaAMASR(config(head)).eval()
    # Redrawn in full: the class leaves its rotary attention's pos_bias_u/v uninitialised.
    common.seed_weights(model, SEED, GAIN)
    torch.save({"cfg": model.cfg, "state_dict": model.state_dict()}, tmp / f"{name}.ckpt")

    m = gigaam.load_model(head, fp16_encoder=False, device="cpu", download_root=str(tmp))
    wave = common.waveform()
    x = torch.from_numpy(wave.astype(np.float32))[None]
    ids: list = []
    decode = m.decoding.tokenizer.decode
    m.decoding.tokenizer.decode = lambda t: (ids.append([int(i) for i in t]), decode(t))[1]
    with torch.inference_mode():
        feats, feat_len = m.preprocessor(x, torch.tensor([x.shape[1]]))
        enc, enc_len = m.encoder(feats, feat_len)
        text = m.decoding.decode(m.head, enc, enc_len)[0]
        arrays = {"features": feats[0].numpy(), "encoder_out": enc[0].numpy()}
        if head == "ctc":
            arrays["log_probs"] = m.head(enc)[0].numpy()
    np.savez(tmp / "outputs.npz", **{k: np.ascontiguousarray(v, dtype=np.float32) for k, v in arrays.items()})
    common.write_wav(tmp / "input.wav", wave)
    info = {"class": "gigaam.GigaAMASR", "gigaam": "0.1.0", "torch": torch.__version__.split("+")[0],
            "seed": SEED, "gain": GAIN, "feature_frames": int(feat_len[0]), "encoder_frames": int(enc_len[0]),
            "tokens": ids[0], "text": text, "blank_id": len(VOCAB),
            "shapes": {k: list(v.shape) for k, v in sorted(arrays.items())}}
    (tmp / "outputs.json").write_text(json.dumps(info, indent=2, sort_keys=True, ensure_ascii=False) + "\n")
    common.replace_folder(tmp, final)
    print(f"gigaam {name}: {final} ({sum(p.stat().st_size for p in final.iterdir()) // 1024} KB), "
          f"{len(ids[0])} tokens")


def main() -> None:
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", type=Path, default=ROOT / "transcribe" / "tests" / "references" / "gigaam")
    a = ap.parse_args()
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True, warn_only=True)
    for head in ("ctc", "rnnt"):
        make(head, a.out)


if __name__ == "__main__":
    main()
