"""Canary checkpoints in the transformers layout, converted by scripts/get-model and run by the engine,
held to what the publisher's own class gave on the same checkpoint and input."""
import json
import shutil
import unittest
from pathlib import Path

import numpy as np
from gguf import GGUFReader, GGUFValueType, GGUFWriter
from safetensors.numpy import load_file

from engine import Engine
from reference import DumpsCase, clear_dumps, nmse, read_dump as dumped, wav_samples as pcm
from support import ROOT, converted, get_model, metadata_of, tensors_of

FIXTURE = ROOT / "transcribe" / "tests" / "references" / "canary"
# Each case: the type, the session's cache type (1 = F32, 0 = the default F16), whether flash
# attention runs, the largest normalised squared error the encoder output and the logits may leave,
# and how many of the class's greedy tokens the run must give. Flash attention rounds its masks,
# which carry the encoder's position scores, to F16, and the default cache holds F16 keys and
# values: only the F32 path without either is held to 1e-8. The class's path wins its seventh
# token by 0.19 in logit and its fifth by 0.4: rounded weights may take those the other way.
ALL = None
CASES = [("f32", 1, False, 1e-8, ALL), ("f32", 0, True, 1e-5, ALL), ("f16", 0, True, 1e-4, 6),
         ("bf16", 0, True, 1e-3, 6), ("q8_0", 0, True, 1e-2, 4)]
# Four and five bits move this tiny model's logits too far for its tokens; these load and run.
LOOSE = ("q5_0", "q4_0")


def without_key(source: Path, out: Path, key: str) -> None:
    """A copy of an F32 model file without one of its keys, as a file made by hand may lack it."""
    reader = GGUFReader(source)
    writer = GGUFWriter(out, reader.fields["general.architecture"].contents())
    for name, f in reader.fields.items():
        if name.startswith("GGUF.") or name in ("general.architecture", key):
            continue
        writer.add_key_value(name, f.contents(), f.types[0], f.types[-1] if f.types[0] == GGUFValueType.ARRAY else None)
    for t in reader.tensors:
        writer.add_tensor(t.name, np.asarray(t.data), raw_dtype=t.tensor_type)
    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


class Run:
    """One transcription of the fixture's input with every token kept, and the dumps it left."""

    def __init__(self, engine: Engine, model_file: Path, dumps: Path, samples: np.ndarray, kv_type: int = 0,
                 flash: bool = True):
        clear_dumps(dumps)
        with engine.session(model_file, kv_type=kv_type, flash=flash) as session:
            self.status = engine.run(session, samples, truncated_ok=True, keep_special_tokens=True)
            self.text = engine.lib.transcribe_full_text(session).decode()
        self.encoder = dumped(dumps, "enc.final")
        self.prompt_logits = dumped(dumps, "dec.logits_raw")


class CanaryConversion(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(FIXTURE / "outputs.safetensors"))
        cls.info = json.loads((FIXTURE / "outputs.json").read_text())
        cls.samples = np.ascontiguousarray(pcm(FIXTURE / "input.wav"))
        cls.vocab = json.loads((FIXTURE / "checkpoint" / "tokenizer.json").read_text())
        cls.eos = json.loads((FIXTURE / "checkpoint" / "config.json").read_text())["eos_token_id"]

    def convert(self, target: str, source: Path = FIXTURE / "checkpoint") -> Path:
        return converted(self, source, self.dir / f"canary-{target}.gguf", target)

    def transcribe(self, target: str, kv_type: int = 0, flash: bool = True) -> Run:
        return Run(self.engine, self.convert(target), self.dumps, self.samples, kv_type, flash)

    def said(self, n: int | None = None, generated=None) -> str:
        """The class's greedy tokens (the first n) as the engine prints them with every token kept:
        the pieces in order, the end-of-text left off, word marks as spaces, less one leading space."""
        pieces = {i: p for p, i in self.vocab["model"]["vocab"].items()}
        tokens = [int(t) for t in (self.want["generated"] if generated is None else generated)][:n]
        if tokens and tokens[-1] == self.eos:
            tokens = tokens[:-1]
        text = "".join(pieces[t] for t in tokens).replace("▁", " ")
        return text[1:] if text.startswith(" ") else text

    def test_every_type_gives_the_class_encoder_output_logits_and_tokens(self):
        prompt = len(self.info["prompt"])
        for target, kv_type, flash, bound, tokens in CASES:
            with self.subTest(type=target, kv_type=kv_type, flash=flash):
                run = self.transcribe(target, kv_type, flash)
                self.assertEqual(run.encoder.shape, self.want["encoder_output"].shape)
                self.assertLessEqual(nmse(run.encoder, self.want["encoder_output"]), bound)
                # The engine's prompt is the class's: its logits are the first rows of the
                # teacher-forced pass.
                self.assertEqual(run.prompt_logits.shape, (prompt, self.want["logits"].shape[1]))
                self.assertLessEqual(nmse(run.prompt_logits, self.want["logits"][:prompt]), bound)
                if tokens is ALL:
                    self.assertEqual(run.status, 0)
                    self.assertEqual(run.text, self.said())
                else:
                    self.assertTrue(run.text.startswith(self.said(tokens)), run.text)

    def test_the_other_types_load_and_run(self):
        for target in LOOSE:
            with self.subTest(type=target):
                run = self.transcribe(target)
                self.assertEqual(run.encoder.shape, self.want["encoder_output"].shape)
                self.assertLess(nmse(run.encoder, self.want["encoder_output"]), 0.5)
                self.assertNotEqual(run.text, "")

    def test_the_prompt_tokens_are_the_class_prompt(self):
        meta = metadata_of(self.convert("f32"))
        ids = {p: i for p, i in self.vocab["model"]["vocab"].items()}
        prompt = [ids[p] for p in self.info["prompt"]]
        self.assertEqual(prompt[:3], [meta["stt.canary.special.startofcontext_id"],
                                      meta["stt.canary.special.startoftranscript_id"], ids["<|emo:undefined|>"]])
        self.assertEqual(prompt[3:5], [meta["stt.canary.special.lang.en_id"]] * 2)
        self.assertEqual(prompt[5:], [meta[f"stt.canary.special.{k}_id"] for k in ("pnc", "noitn", "notimestamp",
                                                                                   "nodiarize")])
        self.assertEqual(meta["stt.canary.tokenizer.prompt_format"], "canary2")
        self.assertEqual(meta["tokenizer.ggml.eos_token_id"], self.eos)
        self.assertEqual(len(meta["general.languages"]), 25)
        self.assertIn("de>en", meta["stt.translation.pairs"])
        self.assertIn("en>de", meta["stt.translation.pairs"])
        self.assertNotIn("de>fr", meta["stt.translation.pairs"])

    def test_a_tied_save_takes_its_head_from_the_embedding(self):
        written = tensors_of(self.convert("f32"))
        np.testing.assert_array_equal(written["dec.head.weight"][1], written["dec.embed.token.weight"][1])

    def edited(self, label: str, edit) -> Path:
        folder = self.dir / label
        if folder.exists():
            shutil.rmtree(folder)
        shutil.copytree(FIXTURE / "checkpoint", folder)
        config = json.loads((folder / "config.json").read_text())
        edit(config)
        (folder / "config.json").write_text(json.dumps(config))
        return folder

    def test_a_scaled_input_is_run_as_the_class_runs_it(self):
        want = load_file(str(FIXTURE / "scaled_input.safetensors"))
        folder = self.edited("scaled", lambda c: c["encoder_config"].__setitem__("scale_input", True))
        out = self.dir / "scaled.gguf"
        r = get_model(folder, out, "--type", "f32")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIs(metadata_of(out)["stt.canary.encoder.xscaling"], True)
        run = Run(self.engine, out, self.dumps, self.samples, kv_type=1, flash=False)
        self.assertLessEqual(nmse(run.encoder, want["encoder_output"]), 1e-8)
        # Unscaled, the blocks see other inputs: the bound tells the two apart.
        self.assertGreater(nmse(run.encoder, self.want["encoder_output"]), 1e-4)
        prompt = len(self.info["prompt"])
        self.assertLessEqual(nmse(run.prompt_logits, want["logits"][:prompt]), 1e-8)
        self.assertTrue(run.text.startswith(self.said(generated=want["generated"])), run.text)

    def test_the_padding_a_file_names_decides_which_frames_are_normalised(self):
        # Zero padding (as get-model writes, from the published front end): the last frame lies past
        # the samples, is left out of each band's mean and deviation, and is not encoded. A file that
        # names no padding is read as reflect padding, whose every frame is normalised and encoded.
        named = self.convert("f32")
        unnamed = self.dir / "unnamed-padding.gguf"
        without_key(named, unnamed, "stt.frontend.pad_mode")
        noise = (np.random.default_rng(5).standard_normal(16000) * 0.1).astype(np.float32)
        for label, path, frames in (("zero padding", named, 100), ("reflect padding", unnamed, 101)):
            with self.subTest(label):
                Run(self.engine, path, self.dumps, noise, kv_type=1, flash=False)
                mel = dumped(self.dumps, "enc.mel.in")
                mel = mel if mel.shape[1] == 128 else mel.T
                self.assertEqual(mel.shape[0], frames)
                self.assertLess(np.abs(mel.mean(axis=0)).max(), 1e-4)
                self.assertLess(np.abs(mel.std(axis=0, ddof=1) - 1.0).max(), 1e-3)

    def test_layouts_the_engine_does_not_run_are_refused(self):
        def untie(c):
            c["tie_word_embeddings"] = False

        def grouped(c):
            c["decoder_config"]["num_key_value_heads"] = 1

        def gelu(c):
            c["decoder_config"]["hidden_act"] = "gelu"

        cases = [("untied head", untie, "proj_out.weight"), ("grouped heads", grouped, "num_key_value_heads"),
                 ("gelu", gelu, "hidden_act")]
        for label, edit, says in cases:
            with self.subTest(label):
                folder = self.edited(label.replace(" ", "_"), edit)
                r = get_model(folder, self.dir / "refused.gguf", "--type", "f32")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(says, r.stderr)
                self.assertFalse((self.dir / "refused.gguf").exists())


if __name__ == "__main__":
    unittest.main()
