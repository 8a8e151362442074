"""Writes the small torch files that the converter's torch reader is tested on, made by torch.save
itself (and NeMo's own packer, and omegaconf), with every tensor's values beside them in an .npz. A developer's tool, not run by CI; run it with the Python of
a publisher's environment, once per torch version:
  PYTHON scripts/references/torch_files.py [--out DIR]
DIR defaults to transcribe/tests/references/torch_files. Written per run, tagged by torch's version:
  weights-<torch>.pt, weights-<torch>.npz   a module's state_dict plus every dtype and layout
  nemo-<torch>/model.nemo, .npz             NeMo's tar of model_config.yaml and model_weights.ckpt
  funasr-<torch>/                           FunASR's folder: model.pt, config.yaml, configuration.json,
                                            am.mvn and a SentencePiece model
  gigaam-<torch>.ckpt, .npz, .json          {"cfg": DictConfig, "state_dict"} and the config as plain data
each of the last three where the Python running this has the publisher's package (nemo, funasr, gigaam).
The same environment gives the same bytes on a rerun."""
import argparse
import io
import json
import os
import shutil
import tarfile
import tempfile
from collections import OrderedDict
from pathlib import Path

import numpy as np
import torch

ROOT = Path(__file__).resolve().parents[2]


def module_state() -> OrderedDict:
    """What a module's state_dict holds: float weights, batch-norm statistics with their int64
    counter, and the _metadata attribute."""
    torch.manual_seed(3)
    m = torch.nn.Sequential(torch.nn.Linear(4, 3), torch.nn.BatchNorm1d(3))
    with torch.no_grad():
        m[1].running_mean.normal_()
        m[1].running_var.uniform_(0.5, 2.0)
        m[1].num_batches_tracked.fill_(7)
    return m.state_dict()


def every_layout() -> OrderedDict:
    """Each dtype the reader takes, and the layouts torch keeps on save: views sharing one storage at
    offsets, transposed and narrowed strides, a scalar, an empty tensor, a Parameter."""
    torch.manual_seed(5)
    sd = module_state()
    sd["f16"] = torch.randn(2, 3).half()
    sd["bf16"] = torch.randn(5).bfloat16()
    sd["f64"] = torch.randn(2, 2, dtype=torch.float64)
    sd["i64"] = torch.tensor([-(2 ** 40), -1, 0, 2 ** 50])
    sd["i32"] = torch.tensor([-7, 0, 2 ** 30], dtype=torch.int32)
    sd["i8"] = torch.tensor([-128, -1, 5, 127], dtype=torch.int8)
    sd["u8"] = torch.tensor([0, 200, 255], dtype=torch.uint8)
    sd["bool"] = torch.tensor([True, False, True])
    sd["scalar"] = torch.tensor(3.5)
    sd["empty"] = torch.zeros(0, 3)
    base = torch.randn(3, 4)
    sd["base"] = base
    sd["row"] = base[1]  # same storage, offset 4
    sd["narrow"] = base[:, 1:3]  # offset 1, strides (4, 1)
    sd["transposed"] = torch.randn(3, 5).t()  # strides (1, 5)
    sd["param"] = torch.nn.Parameter(torch.randn(2, 2))
    return sd


def values(sd: dict) -> dict:
    """Every tensor as numpy, in its own dtype; bfloat16 widened to float32, which holds it exactly."""
    out = {}
    for name, t in sd.items():
        t = t.detach()
        out[name] = (t.float() if t.dtype == torch.bfloat16 else t).numpy().copy()
    return out


def save_npz(path: Path, arrays: dict) -> None:
    # np.savez stamps no times into its zip, so the bytes repeat.
    np.savez(path, **arrays)


def fixed_tar(path: Path) -> None:
    """The same members and bytes with fixed headers (mtime 0, root owner), so the bytes repeat."""
    with tarfile.open(path) as t:
        items = [(m, t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()]
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for m, data in items:
            m.mtime, m.uid, m.gid, m.uname, m.gname = 0, 0, 0, "", ""
            t.addfile(m, io.BytesIO(data) if data is not None else None)
    path.write_bytes(buf.getvalue())


def nemo(out: Path, tag: str) -> None:
    from nemo.core.connectors.save_restore_connector import SaveRestoreConnector

    folder = out / f"nemo-{tag}"
    folder.mkdir()
    sd = module_state()
    with tempfile.TemporaryDirectory() as tmp:
        (Path(tmp) / "model_config.yaml").write_text(
            "target: nemo.collections.asr.models.SortformerEncLabelModel\nsample_rate: 16000\n"
            "encoder:\n  d_model: 4\n  n_layers: 1\n")
        torch.save(sd, Path(tmp) / "model_weights.ckpt")
        SaveRestoreConnector._make_nemo_file_from_folder(str(folder / "model.nemo"), tmp)
    fixed_tar(folder / "model.nemo")
    save_npz(folder / "values.npz", values(sd))


def write_mvn(path: Path, shift: np.ndarray, scale: np.ndarray) -> None:
    """Kaldi nnet text as FunASR's am.mvn holds it."""
    dim = len(shift)

    def row(v):
        return " ".join(f"{x:.6f}" for x in v)

    path.write_text(f"<Nnet>\n<Splice> {dim} {dim}\n[ 0 ]\n<AddShift> {dim} {dim}\n<LearnRateCoef> 0 [ {row(shift)} ]\n"
                    f"<Rescale> {dim} {dim}\n<LearnRateCoef> 0 [ {row(scale)} ]\n</Nnet>\n")


def funasr(out: Path, tag: str) -> None:
    import sentencepiece as spm
    import yaml

    folder = out / f"funasr-{tag}"
    folder.mkdir()
    sd = module_state()
    torch.save(sd, folder / "model.pt")
    (folder / "config.yaml").write_text(yaml.safe_dump({
        "model": "SenseVoiceSmall", "encoder": "SenseVoiceEncoderSmall",
        "encoder_conf": {"output_size": 4, "num_blocks": 1},
        "tokenizer": "SentencepiecesTokenizer", "tokenizer_conf": {"bpemodel": None},
        "frontend": "WavFrontend", "frontend_conf": {"fs": 16000, "lfr_m": 2, "cmvn_file": None}}, sort_keys=False))
    (folder / "configuration.json").write_text(json.dumps({
        "framework": "pytorch", "task": "auto-speech-recognition", "model": {"type": "funasr"},
        "file_path_metas": {"init_param": "model.pt", "config": "config.yaml",
                            "tokenizer_conf": {"bpemodel": "tiny.bpe.model"}, "frontend_conf": {"cmvn_file": "am.mvn"}}},
        indent=1, sort_keys=True) + "\n")
    rng = np.random.default_rng(11)
    shift, scale = -(12 + rng.standard_normal(6)), 0.2 + 0.1 * rng.random(6)
    write_mvn(folder / "am.mvn", shift, scale)
    # The model keeps the names it was trained with: relative ones, in the folder, so the bytes repeat.
    (folder / "text.txt").write_text("a cab\nbad cab\nabc dab\n" * 4)
    cwd = os.getcwd()
    os.chdir(folder)
    try:
        spm.SentencePieceTrainer.train(input="text.txt", model_prefix="tiny.bpe", vocab_size=12, model_type="bpe",
                                       normalization_rule_name="identity", num_threads=1, minloglevel=2)
    finally:
        os.chdir(cwd)
    for scrap in ("text.txt", "tiny.bpe.vocab"):
        (folder / scrap).unlink()
    # What FunASR's load_cmvn gives for am.mvn: the numbers as the text holds them, as float32.
    mvn = [np.array([float(f"{x:.6f}") for x in v], np.float32) for v in (shift, scale)]
    save_npz(folder / "values.npz", {**values(sd), "am.mvn.shift": mvn[0], "am.mvn.scale": mvn[1]})


def gigaam(out: Path, tag: str) -> None:
    from omegaconf import OmegaConf

    cfg = OmegaConf.create({
        "model_class": "ctc", "sample_rate": 16000,
        "preprocessor": {"_target_": "gigaam.preprocess.FeatureExtractor", "sample_rate": 16000, "features": 64},
        "encoder": {"_target_": "gigaam.encoder.ConformerEncoder", "n_layers": 1, "d_model": 4,
                    "self_attention_model": "rotary", "dropout": 0.1, "flash_attn": False, "missing": None},
        "head": {"_target_": "gigaam.decoder.CTCHead", "feat_in": 4, "num_classes": 4},
        "decoding": {"_target_": "gigaam.decoding.CTCGreedyDecoding", "vocabulary": [" ", "а", "б"]},
        "nested": [[1, 2], {"k": -0.5}],
    })
    sd = module_state()
    torch.save({"cfg": cfg, "state_dict": sd}, out / f"gigaam-{tag}.ckpt")
    save_npz(out / f"gigaam-{tag}.npz", values(sd))
    (out / f"gigaam-{tag}.json").write_text(
        json.dumps(OmegaConf.to_container(cfg), indent=1, ensure_ascii=False, sort_keys=True) + "\n")


def main() -> None:
    parser = argparse.ArgumentParser(prog="torch_files")
    parser.add_argument("--out", type=Path, default=ROOT / "transcribe" / "tests" / "references" / "torch_files")
    out = parser.parse_args().out
    out.mkdir(parents=True, exist_ok=True)
    tag = ".".join(torch.__version__.split("+")[0].split(".")[:2])
    for old in out.glob(f"*-{tag}*"):
        shutil.rmtree(old) if old.is_dir() else old.unlink()
    sd = every_layout()
    torch.save(sd, out / f"weights-{tag}.pt")
    save_npz(out / f"weights-{tag}.npz", values(sd))
    made = ["weights"]
    # Each publisher's layout from the environment that holds its package, so with its torch.
    for name, maker, needs in (("nemo", nemo, "nemo"), ("funasr", funasr, "funasr"), ("gigaam", gigaam, "gigaam")):
        try:
            __import__(needs)
        except ImportError:
            continue
        maker(out, tag)
        made.append(name)
    print(f"torch {tag}: {', '.join(made)} in {out}")


if __name__ == "__main__":
    main()
