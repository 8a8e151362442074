"""SenseVoice (FunASR's SenseVoiceSmall): a tiny random model built with FunASR's own classes and
saved as the hub repository holds it (config.yaml, configuration.json, model.pt, am.mvn and the
SentencePiece model), read back with funasr.AutoModel from that folder, and its outputs on the
fixed clip. Runs in the publishers' environment (requirements-publishers.txt), not the
transformers one:
  PYTHON scripts/references/sensevoice.py --out DIR
DIR/sensevoice/ gets checkpoint/, input.wav, outputs.safetensors and outputs.json."""
import argparse
import io
import json
import shutil
import sys
from pathlib import Path

import numpy as np
import sentencepiece as spm
import torch
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parent))
import common  # noqa: E402

CLASS = "SenseVoiceSmall"
SEED = 61
GAIN = 2.0
MELS, LFR_M, LFR_N = 80, 7, 6
BPE = "chn_jpn_yue_eng_ko_spectok.bpe.model"
# The published vocabulary's rich-transcription tags, each one piece.
TAGS = ["<|zh|>", "<|en|>", "<|yue|>", "<|ja|>", "<|ko|>", "<|nospeech|>", "<|HAPPY|>", "<|SAD|>", "<|ANGRY|>",
        "<|NEUTRAL|>", "<|EMO_UNKNOWN|>", "<|Speech|>", "<|BGM|>", "<|Laughter|>", "<|Applause|>",
        "<|Event_UNK|>", "<|withitn|>", "<|woitn|>"]
TEXT = ["the quick brown fox jumps over the lazy dog", "she sells sea shells by the sea shore",
        "a stitch in time saves nine", "to be or not to be that is the question"]


def config() -> dict:
    """config.yaml with the published keys; only the sizes are tiny. Dither 0: the class's default
    of 1.0 adds torch's random noise to every clip."""
    return {
        "encoder": "SenseVoiceEncoderSmall",
        "encoder_conf": {"output_size": 16, "attention_heads": 2, "linear_units": 32, "num_blocks": 3,
                         "tp_blocks": 2, "dropout_rate": 0.1, "positional_dropout_rate": 0.1,
                         "attention_dropout_rate": 0.1, "input_layer": "pe",
                         "pos_enc_class": "SinusoidalPositionEncoder", "normalize_before": True,
                         "kernel_size": 11, "sanm_shfit": 0, "selfattention_layer_type": "sanm"},
        "model": CLASS,
        "model_conf": {"length_normalized_loss": True, "sos": 1, "eos": 2, "ignore_id": -1},
        "tokenizer": "SentencepiecesTokenizer",
        "tokenizer_conf": {"bpemodel": None, "unk_symbol": "<unk>", "split_with_space": True},
        "frontend": "WavFrontend",
        "frontend_conf": {"fs": 16000, "window": "hamming", "n_mels": MELS, "frame_length": 25, "frame_shift": 10,
                          "lfr_m": LFR_M, "lfr_n": LFR_N, "dither": 0.0, "cmvn_file": None},
        "ctc_conf": {"dropout_rate": 0.0, "ctc_type": "builtin", "reduce": True, "ignore_nan_grad": True},
        "normalize": None,
    }


def write_files(folder: Path) -> int:
    """Every file but the weights; returns the vocabulary's size."""
    model = io.BytesIO()
    # unk (the CTC blank), <s> and </s> first, then the tags, as in the published model.
    spm.SentencePieceTrainer.train(
        sentence_iterator=iter(TEXT * 4), model_writer=model, model_type="bpe", vocab_size=80,
        user_defined_symbols=TAGS, character_coverage=1.0, num_threads=1, unk_id=0, bos_id=1, eos_id=2,
        pad_id=-1, normalization_rule_name="identity", minloglevel=2)
    (folder / BPE).write_bytes(model.getvalue())
    rng = np.random.default_rng(SEED)
    dim = MELS * LFR_M
    row = lambda v: " ".join(f"{x:.6f}" for x in v)  # noqa: E731
    # Kaldi nnet text: minus the means, then the inverse deviations.
    (folder / "am.mvn").write_text(
        f"<Nnet>\n<Splice> {dim} {dim}\n[ 0 ]\n"
        f"<AddShift> {dim} {dim}\n<LearnRateCoef> 0 [ {row(-(12.0 + 2.0 * rng.standard_normal(dim)))} ]\n"
        f"<Rescale> {dim} {dim}\n<LearnRateCoef> 0 [ {row(0.25 + 0.05 * rng.random(dim))} ]\n</Nnet>\n")
    (folder / "config.yaml").write_text(yaml.safe_dump(config(), sort_keys=False))
    (folder / "configuration.json").write_text(json.dumps({
        "framework": "pytorch", "task": "auto-speech-recognition", "model": {"type": "funasr"},
        "pipeline": {"type": "funasr-pipeline"},
        "file_path_metas": {"init_param": "model.pt", "config": "config.yaml", "tokenizer_conf": {"bpemodel": BPE},
                            "frontend_conf": {"cmvn_file": "am.mvn"}}}, indent=4) + "\n")
    return spm.SentencePieceProcessor(model_file=str(folder / BPE)).get_piece_size()


class Capture:
    """The features, the encoder's output and the CTC head's logits of each generate() call, and the
    ids the tokenizer is asked to decode."""

    def __init__(self, am):
        self.runs: list[dict] = []
        model = am.model

        def keep(key, pick):
            def hook(module, inputs, output):  # returns None: the output goes on unchanged
                self.runs[-1].setdefault(key, pick(output).detach().clone())
            return hook
        model.encoder.register_forward_hook(keep("encoder", lambda o: o[0][0]))
        model.ctc.ctc_lo.register_forward_hook(keep("logits", lambda o: o[0]))
        # AutoModel hands each call a copy of its tokenizer: the class's decode is where the ids pass.
        cls = type(am.kwargs["tokenizer"])
        inner = cls.decode

        def decode(tok, ids, *rest, **kw):
            self.runs[-1]["ids"] = [int(i) for i in ids]
            return inner(tok, ids, *rest, **kw)
        cls.decode = decode

    def run(self, am, wave: np.ndarray, **kwargs) -> dict:
        self.runs.append({})
        self.runs[-1]["text"] = am.generate(input=wave, cache={}, disable_pbar=True, **kwargs)[0]["text"]
        return self.runs[-1]


def make(out: Path) -> None:
    from funasr import AutoModel
    from funasr.models.sense_voice.model import SenseVoiceSmall

    final, tmp = out / "sensevoice", out / ".sensevoice.tmp"
    if tmp.exists():
        shutil.rmtree(tmp)
    ckpt = tmp / "checkpoint"
    ckpt.mkdir(parents=True)
    vocab = write_files(ckpt)
    cfg = config()
    conf = {k: cfg[k] for k in ("encoder", "encoder_conf", "ctc_conf", "normalize")}
    torch.manual_seed(SEED)
    model = SenseVoiceSmall(**conf, **cfg["model_conf"], input_size=MELS * LFR_M, vocab_size=vocab).eval()
    common.seed_weights(model, SEED, GAIN)
    torch.save(model.state_dict(), ckpt / "model.pt")

    # The outputs come from the folder, read back as a user of the hub would read it.
    am = AutoModel(model=str(ckpt), device="cpu", disable_update=True, ncpu=1, disable_log=True)
    capture = Capture(am)
    wave = common.waveform()
    plain = capture.run(am, wave, language="auto", use_itn=False)
    asked = capture.run(am, wave, language="en", use_itn=True)
    with torch.inference_mode():
        feats, _ = am.kwargs["frontend"](torch.from_numpy(wave)[None], [len(wave)])
    common.check_varied(plain["ids"], "sensevoice's greedy tokens")
    tensors = {"features": feats[0], "encoder_output": plain["encoder"], "logits": plain["logits"],
               "generated": torch.tensor(plain["ids"]), "logits_en_itn": asked["logits"],
               "generated_en_itn": torch.tensor(asked["ids"])}
    import funasr
    info = {
        "class": CLASS, "funasr": funasr.__version__, "torch": torch.__version__.split("+")[0], "seed": SEED,
        "weights": {"gain": GAIN}, "text": plain["text"], "text_en_itn": asked["text"],
        "requests": {"logits": {"language": "auto", "use_itn": False},
                     "logits_en_itn": {"language": "en", "use_itn": True}},
        # The encoder's first four rows are the queries (language, event, emotion, normalisation).
        "query_rows": 4, "features_valid": int(feats.shape[1]),
        "input": {"file": "input.wav", "sample_rate": common.SAMPLE_RATE, "samples": int(wave.shape[0])},
        "checkpoint_files": sorted(p.name for p in ckpt.iterdir()),
        "greedy_margin": common.least_margin(plain["logits"]),
    }
    common.write_wav(tmp / "input.wav", wave)
    common.save_outputs(tmp, tensors, info)
    common.replace_folder(tmp, final)
    print(f"sensevoice: {final} ({sum(p.stat().st_size for p in final.rglob('*') if p.is_file()) // 1024} KB), "
          f"greedy {plain['ids']}")


def main() -> None:
    parser = argparse.ArgumentParser(prog="sensevoice.py")
    parser.add_argument("--out", type=Path, default=Path(__file__).resolve().parents[2] / "transcribe" / "tests" /
                        "references")
    args = parser.parse_args()
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True, warn_only=True)
    make(args.out)


if __name__ == "__main__":
    main()
