"""Sortformer's reference, made with NeMo's own SortformerEncLabelModel in the publishers' environment
(requirements-publishers.txt), not the transformers one:
  PYTHON scripts/references/sortformer.py --out DIR
DIR/sortformer/ gets the two models' folders.
Two tiny diarisers, offline (shaped as diar_sortformer_4spk-v1) and streaming (as
diar_streaming_sortformer_4spk-v2), each saved as the hub holds it (a .nemo tar of model_config.yaml
and model_weights.ckpt), restored from that file and run on the fixed clip. The clip is long enough
for the streaming one to fill its speaker cache and compress it."""
import argparse
import io
import logging
import tarfile
from pathlib import Path

import numpy as np
import torch
from omegaconf import OmegaConf

import common

# 48100 samples: off the 160-sample hop, so the part-hop frame at the end, which the class does not count, is there.
SEED, GAIN, SECONDS = 1, 1.0, 3.00625
NOISE = 0.1
HERE = Path(__file__).resolve().parent
NAMES = {False: "diar_sortformer_4spk-v1", True: "diar_streaming_sortformer_4spk-v2"}


def config(streaming: bool) -> dict:
    fc, tf = 32, 16  # unequal, as published (512, 192): equal widths drop the projection
    modules = {"_target_": "nemo.collections.asr.modules.sortformer_modules.SortformerModules",
               "num_spks": 4, "dropout_rate": 0.5, "fc_d_model": fc, "tf_d_model": tf, "subsampling_factor": 8}
    if streaming:
        # The cache holds (1 + 3 silence rows) per speaker at least; 38 frames overflow it.
        modules.update({"spkcache_len": 16, "fifo_len": 4, "chunk_len": 4, "spkcache_update_period": 4,
                        "chunk_left_context": 1, "chunk_right_context": 1, "spkcache_sil_frames_per_spk": 3})
    return {
        "sample_rate": 16000, "pil_weight": 0.5, "ats_weight": 0.5, "max_num_of_spks": 4,
        "streaming_mode": streaming, "model_defaults": {"fc_d_model": fc, "tf_d_model": tf},
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "normalize": "NA" if streaming else "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "sample_rate": 16000, "window": "hann", "features": 64,
                         "n_fft": 512, "frame_splicing": 1, "dither": 0.00001},
        "sortformer_modules": modules,
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": 64, "feat_out": -1,
                    "n_layers": 2, "d_model": fc, "subsampling": "dw_striding", "subsampling_factor": 8,
                    "subsampling_conv_channels": 8, "causal_downsampling": False, "ff_expansion_factor": 4,
                    "self_attention_model": "rel_pos", "n_heads": 2, "att_context_size": [-1, -1],
                    "att_context_style": "regular", "xscaling": True, "untie_biases": True,
                    "pos_emb_max_len": 5000, "conv_kernel_size": 9, "conv_norm_type": "batch_norm",
                    "dropout": 0.1, "dropout_pre_encoder": 0.1, "dropout_emb": 0.0, "dropout_att": 0.1},
        "transformer_encoder": {
            "_target_": "nemo.collections.asr.modules.transformer.transformer_encoders.TransformerEncoder",
            "num_layers": 2, "hidden_size": tf, "inner_size": 4 * tf, "num_attention_heads": 2,
            "attn_score_dropout": 0.5, "attn_layer_dropout": 0.5, "ffn_dropout": 0.5, "hidden_act": "relu",
            "pre_ln": False, "pre_ln_final_layer_norm": True},
        "loss": {"_target_": "nemo.collections.asr.losses.bce_loss.BCELoss", "weight": None, "reduction": "mean"},
    }


def waveform() -> np.ndarray:
    """The shared chirp with more seeded noise: it keeps every mel band well above the rounding of
    a float32 FFT, which a random network would otherwise magnify past the bound the test holds."""
    x = common.waveform(SECONDS) + np.random.default_rng(SEED).standard_normal(int(SECONDS * 16000)) * NOISE
    return (np.round(np.clip(x, -1, 1) * 32767.0).astype(np.int16).astype(np.float32) / 32768.0)


def fixed_tar(path: Path) -> None:
    """save_to stamps each tar header with the time: the same members again, with fixed headers."""
    with tarfile.open(path) as t:
        members = [(m, t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()]
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for m, data in members:
            m.mtime, m.uid, m.gid, m.uname, m.gname = 0, 0, 0, "", ""
            t.addfile(m, io.BytesIO(data) if data is not None else None)
    path.write_bytes(out.getvalue())


def make(streaming: bool, out: Path) -> None:
    from nemo.collections.asr.models import SortformerEncLabelModel

    name = NAMES[streaming]
    tmp = out / f".{name}.tmp"
    if tmp.exists():
        import shutil
        shutil.rmtree(tmp)
    (tmp / "checkpoint").mkdir(parents=True)
    torch.manual_seed(SEED)
    model = SortformerEncLabelModel(cfg=OmegaConf.create(config(streaming))).eval()
    common.seed_weights(model, SEED, GAIN)
    nemo = tmp / "checkpoint" / f"{name}.nemo"
    model.save_to(str(nemo))
    fixed_tar(nemo)

    m = SortformerEncLabelModel.restore_from(str(nemo), map_location="cpu").eval()
    wave = waveform()
    x = torch.from_numpy(wave)[None]
    n = torch.tensor([x.shape[1]])
    with torch.inference_mode():
        probs = m.forward(audio_signal=x, audio_signal_length=n)[0]
    active = (probs > 0.5).sum(0).tolist()
    assert sum(0 < a < probs.shape[0] for a in active) >= 2, f"{name}: too few speakers come and go: {active}"
    common.write_wav(tmp / "input.wav", wave)
    common.save_outputs(tmp, {"speaker_probs": probs}, {
        "class": "nemo.collections.asr.models.SortformerEncLabelModel", "streaming": streaming,
        "torch": torch.__version__.split("+")[0], "seed": SEED, "weights": {"gain": GAIN},
        "input": {"file": "input.wav", "sample_rate": common.SAMPLE_RATE, "samples": int(wave.shape[0])},
        "frames_active_per_speaker": active})
    common.replace_folder(tmp, out / name)
    print(f"{name}: {probs.shape[0]} frames, active per speaker {active}")


def main() -> None:
    from nemo.utils import logging as nemo_logging

    nemo_logging.setLevel(logging.ERROR)
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True, warn_only=True)
    parser = argparse.ArgumentParser(prog="sortformer.py")
    parser.add_argument("--out", type=Path, default=HERE.parents[1] / "transcribe" / "tests" / "references")
    out = parser.parse_args().out / "sortformer"
    out.mkdir(parents=True, exist_ok=True)
    for streaming in (False, True):
        make(streaming, out)


if __name__ == "__main__":
    main()
