"""SenseVoice: the reference folder that FunASR's own class made (config.yaml, model.pt, am.mvn, a
SentencePiece model), converted by scripts/get-model and run by the engine, held to the class's
outputs on the same clip: the stacked filter banks, the encoder, the CTC logits and the greedy
tokens, with the automatic language and without normalisation, and with English and normalisation
asked for."""
import json
import os
import shutil
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
import yaml
from safetensors.numpy import load_file

from hub_stand import ServingHub
from reference import clear_dumps, nmse, read_dump, wav_samples
from support import EngineCase, ROOT, converted, get_model, metadata_of, tensors_of
from test_torch_hostile import MARKER, payload, torch_zip

sys.path.insert(0, str(ROOT / "transcribe"))
from convert.sentencepiece_model import read_sentencepiece  # noqa: E402

REFERENCE = ROOT / "transcribe" / "tests" / "references" / "sensevoice"
CHECKPOINT = REFERENCE / "checkpoint"
PIECES = CHECKPOINT / "chn_jpn_yue_eng_ko_spectok.bpe.model"

# Bounds on the normalised mean squared error of the features, the encoder's output and the CTC
# logits, by type, and whether the greedy tokens must be the class's.
BOUNDS = {"f32": (1e-8, 1e-8, 1e-8, True), "f16": (1e-8, 1e-5, 1e-5, True), "q8_0": (1e-8, 1e-3, 1e-3, False)}

# Dumps are switched on once per process, before the library reads the variable.
_DUMPS = tempfile.mkdtemp(prefix="sensevoice-dumps-")
os.environ["TRANSCRIBE_DUMP_DIR"] = _DUMPS

from engine import Engine  # noqa: E402  (after the variable is set)

# The engine's itn value that asks for normalised text.
ITN_ON = 2


def said(ids) -> str:
    """The text of token ids as SentencePiece spells it, tags included."""
    pieces = [p.text for p in read_sentencepiece(PIECES).pieces]
    return "".join(pieces[int(i)] for i in ids).replace("\u2581", " ")


class Run:
    def __init__(self, engine: Engine, path: Path, **params):
        clear_dumps(Path(_DUMPS))
        with engine.session(path) as session:
            engine.run(session, wav_samples(REFERENCE / "input.wav"), **params)
            self.text = engine.lib.transcribe_raw_text(session).decode()
        self.features = read_dump(Path(_DUMPS), "frontend.fbank.lfr.cmvn.out").reshape(-1, 560)
        self.encoder = read_dump(Path(_DUMPS), "enc.tp_norm.out")
        self.logits = read_dump(Path(_DUMPS), "ctc.logits.raw")


class SenseVoiceAgainstTheClass(EngineCase):
    dumps = _DUMPS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(REFERENCE / "outputs.safetensors"))

    def convert(self, target: str, source: Path = CHECKPOINT) -> Path:
        return converted(self, source, self.dir / f"{source.name}-{target}.gguf", target)

    def test_the_engine_gives_the_class_outputs_at_every_type(self):
        for target, (features, encoder, logits, tokens) in BOUNDS.items():
            with self.subTest(type=target):
                run = Run(self.engine, self.convert(target))
                self.assertLess(nmse(run.features, self.want["features"]), features)
                self.assertLess(nmse(run.encoder, self.want["encoder_output"]), encoder)
                self.assertLess(nmse(run.logits, self.want["logits"]), logits)
                if tokens:
                    self.assertEqual(run.text, said(self.want["generated"]))

    def test_the_asked_language_and_normalisation_take_the_class_rows(self):
        run = Run(self.engine, self.convert("f32"), language="en", itn=ITN_ON)
        self.assertLess(nmse(run.logits, self.want["logits_en_itn"]), 1e-8)
        self.assertEqual(run.text, said(self.want["generated_en_itn"]))

    def test_the_file_keeps_the_published_tables_and_keys(self):
        written, meta = tensors_of(self.convert("f32")), metadata_of(self.convert("f32"))
        mvn = (CHECKPOINT / "am.mvn").read_text().splitlines()
        shift = np.array(mvn[4].split()[3:-1], np.float32)
        np.testing.assert_array_equal(written["frontend.cmvn.shift"][1], shift)
        sp = read_sentencepiece(PIECES).pieces
        self.assertEqual(meta["tokenizer.ggml.tokens"], [p.text for p in sp])
        types = meta["tokenizer.ggml.token_type"]
        # unk (the blank) unknown, <s> and </s> control, the tags control, the learnt pieces normal.
        self.assertEqual(types[:3], [2, 3, 3])
        self.assertTrue(all(t == 3 for p, t in zip(sp, types) if p.text.startswith("<|")))
        self.assertTrue(all(t == 1 for p, t in zip(sp, types) if not p.text.startswith("<")))
        for key, value in (("stt.sensevoice.encoder.n_blocks", 3), ("stt.sensevoice.encoder.tp_blocks", 2),
                           ("stt.sensevoice.encoder.d_input", 560), ("stt.sensevoice.special.lang_en", 4),
                           ("stt.sensevoice.special.withitn", 14), ("stt.frontend.lfr_n", 6),
                           ("stt.frontend.win_length", 400), ("stt.frontend.upscale_samples", True)):
            with self.subTest(key):
                self.assertEqual(meta[key], value)

    def test_a_hub_repository_in_funasr_layout_converts_as_its_folder(self):
        with ServingHub("someone/SenseVoiceSmall", {"main": CHECKPOINT}) as hub:
            out = self.dir / "hub.gguf"
            r = get_model("someone/SenseVoiceSmall", out, "--type", "f32",
                          env={"HF_ENDPOINT": hub.endpoint, "HF_HOME": str(self.dir / "hf")})
        self.assertEqual(r.returncode, 0, r.stderr)
        local, fetched = tensors_of(self.convert("f32")), tensors_of(out)
        self.assertEqual(sorted(local), sorted(fetched))
        for name in local:
            np.testing.assert_array_equal(fetched[name][1], local[name][1])
        self.assertEqual(metadata_of(out)["stt.variant"], "SenseVoiceSmall")

    def edited(self, label: str, config: dict, remove=()) -> Path:
        """A copy of the fixture's folder with config.yaml entries set (a dotted key reaches into a section)
        and files removed."""
        folder = self.dir / label
        shutil.copytree(CHECKPOINT, folder)
        for name in remove:
            (folder / name).unlink()
        doc = yaml.safe_load((folder / "config.yaml").read_text())
        for key, value in config.items():
            *path, leaf = key.split(".")
            place = doc
            for part in path:
                place = place[part]
            place[leaf] = value
        (folder / "config.yaml").write_text(yaml.safe_dump(doc, sort_keys=False))
        return folder

    def test_refusals_name_what_is_wrong(self):
        cases = [
            ("other-model", {"model": "Paraformer"}, "model 'Paraformer' does not convert"),
            ("missing", {"encoder_conf.tp_blocks": 3}, "lacks tensor \"encoder.tp_encoders.2.norm1.weight\""),
            ("extra", {"encoder_conf.tp_blocks": 1}, "has tensor \"encoder.tp_encoders.1."),
            ("misshapen", {"encoder_conf.linear_units": 48}, "tensor \"encoder.encoders0.0.feed_forward.w_1.weight\" "
             "has shape [32, 16]; config.yaml makes it [48, 16]"),
            ("shifted", {"encoder_conf.sanm_shfit": 2}, "\"sanm_shfit\" is 2"),
            ("other-encoder", {"encoder": "SANMEncoder"}, "\"encoder\" is 'SANMEncoder'"),
            ("hann", {"frontend_conf.window": "hanning"}, "\"window\" is 'hanning'"),
            ("blank", {"model_conf.blank_id": 5}, "\"blank_id\" is 5"),
            # config.yaml names neither the vocabulary nor the statistics: configuration.json does.
            ("no-configuration", {}, "names the SentencePiece model", ["configuration.json"]),
            ("no-weights", {}, "has no 'model.pt' (the weights)", ["model.pt"]),
        ]
        for label, config, message, *remove in cases:
            with self.subTest(label):
                folder = self.edited(label, config, *remove)
                r = get_model(folder, self.dir / f"{label}.gguf", "--type", "q8_0")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
                self.assertFalse((self.dir / f"{label}.gguf").exists())

    def test_a_file_name_no_file_system_can_hold_is_refused_in_one_line(self):
        folder = self.edited("unencodable", {})
        metas = json.loads((folder / "configuration.json").read_text())
        metas["file_path_metas"]["frontend_conf"]["cmvn_file"] = "am\ud800.mvn"  # a lone surrogate
        (folder / "configuration.json").write_text(json.dumps(metas))
        r = get_model(folder, self.dir / "unencodable.gguf")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("'am\\ud800.mvn' is no name a file system can hold", r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    def test_a_model_pt_that_would_run_code_is_refused_and_runs_nothing(self):
        folder = self.dir / "hostile"
        shutil.copytree(CHECKPOINT, folder)
        torch_zip(folder / "model.pt", payload("os", "system")(folder))
        r = get_model(folder, self.dir / "hostile.gguf")
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("names 'os.system'", r.stderr)
        self.assertFalse((folder / MARKER).exists(), "the payload ran")
        self.assertFalse((self.dir / "hostile.gguf").exists())


if __name__ == "__main__":
    unittest.main()
