"""Moonshine in the published layout: the reference checkpoint converted by scripts/get-model and
run by the engine, against what transformers' own class gave on the same clip."""
import json
import shutil
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file

from engine import Engine
from reference import DumpsCase, nmse, read_dump, wav_samples
from support import ROOT, converted, get_model, metadata_of, tensors_of

REF = ROOT / "transcribe" / "tests" / "references" / "moonshine"
STATUS_TRUNCATED = 18  # a random decoder may not say eos before the position cap

# Per type: the normalised mean squared error allowed in the encoder output and in the logits, and
# how many greedy tokens must be the class's. Q8_0 also rounds the activations of every product:
# the path leaves the class's at its eighth token (where the class's own margin is 0.47), so at
# that type only the first step's logits and token are held.
BOUNDS = {"f32": (1e-8, 1e-8, 24), "f16": (5e-5, 1e-4, 24), "q8_0": (5e-3, 5e-2, 1)}


def samples() -> np.ndarray:
    return wav_samples(REF / "input.wav")


def text_of(tokens) -> str:
    """The tokens as the published tokenizer decodes them (Metaspace: "▁" is a space)."""
    doc = json.loads((REF / "checkpoint" / "tokenizer.json").read_text())
    pieces = {i: p for p, i in doc["model"]["vocab"].items()}
    special = {a["id"] for a in doc["added_tokens"] if a.get("special")}
    return "".join(pieces[int(t)] for t in tokens if int(t) not in special).replace("▁", " ")


def run(engine: Engine, path: Path, pcm: np.ndarray) -> tuple[int, str]:
    """Status and raw text of one run (a truncated run keeps its text)."""
    with engine.session(path, threads=4) as session:
        status = engine.run(session, pcm, truncated_ok=True)
        return status, engine.lib.transcribe_raw_text(session).decode()


class MoonshineAgainstTheClass(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(REF / "outputs.safetensors"))
        cls.path = load_file(str(REF / "greedy_path.safetensors"))
        cls.pcm = samples()

    def convert(self, target: str) -> Path:
        return converted(self, REF / "checkpoint", self.dir / f"moonshine-{target}.gguf", target)

    def dump(self, name: str) -> np.ndarray:
        return read_dump(self.dumps, name)

    def test_the_engine_gives_the_class_outputs_at_every_type(self):
        np.testing.assert_array_equal(self.pcm, self.want["features"])
        np.testing.assert_array_equal(self.path["tokens"][:12], self.want["generated"])
        for target, (enc_bound, logit_bound, steps) in BOUNDS.items():
            with self.subTest(type=target):
                for f in self.dumps.iterdir():
                    f.unlink()
                status, text = run(self.engine, self.convert(target), self.pcm)
                self.assertIn(status, (0, STATUS_TRUNCATED), self.engine.messages[-3:])
                encoder = self.dump("enc.final")
                self.assertEqual(encoder.shape, self.want["encoder_output"].shape)
                self.assertLessEqual(nmse(encoder, self.want["encoder_output"]), enc_bound)
                # The first step sees the start token alone; at step 20 the rotary positions of
                # the cached tokens count.
                self.assertLessEqual(nmse(self.dump("dec.logits_raw"), self.want["logits"][0]), logit_bound)
                if steps > 20:
                    self.assertLessEqual(nmse(self.dump("dec.logits_raw.gen20"), self.path["logits"][20]), logit_bound)
                # Moonshine gives no token records: the raw text stands for the tokens.
                said = text_of(self.path["tokens"][:steps])
                self.assertEqual(text[:len(said)], said)

    def test_keys(self):
        meta = metadata_of(self.convert("f32"))
        for key, value in (("general.architecture", "moonshine"), ("stt.moonshine.conv_stem.channels", [32, 64, 32]),
                           ("stt.moonshine.conv_stem.kernel_sizes", [127, 7, 3]),
                           ("stt.moonshine.conv_stem.strides", [64, 3, 2]), ("stt.moonshine.encoder.n_heads", 2),
                           ("stt.moonshine.decoder.ffn_dim", 64), ("stt.moonshine.decoder_start_token_id", 1),
                           ("stt.moonshine.eos_token_id", 2), ("stt.moonshine.pad_token_id", 0),
                           ("stt.frontend.type", "raw"), ("tokenizer.ggml.model", "bpe")):
            with self.subTest(key):
                self.assertEqual(meta[key], value)
        self.assertAlmostEqual(meta["stt.moonshine.partial_rotary_factor"], 0.9, places=6)

    def test_every_type_has_the_loader_s_types_and_runs(self):
        for target in ("f32", "f16", "bf16", "q8_0", "q5_0", "q4_0"):
            out = self.convert(target)
            for name, (ggml_type, _, _) in tensors_of(out).items():
                with self.subTest(name, type=target):
                    norm = name.endswith((".bias", "norm.weight", "norm_attn.weight", "norm_ffn.weight",
                                          "norm_self.weight", "norm_cross.weight"))
                    want = "F32" if norm or target == "f32" else "F16" if name.startswith("enc.conv.") else target
                    self.assertEqual(ggml_type, want.upper())
            with self.subTest("run", type=target):
                status, text = run(self.engine, out, self.pcm)
                self.assertIn(status, (0, STATUS_TRUNCATED), self.engine.messages[-3:])
                self.assertNotEqual(text, "")

    def test_refusals(self):
        def edited(file, **change):
            def edit(folder: Path):
                doc = json.loads((folder / file).read_text())
                doc.update(change)
                (folder / file).write_text(json.dumps(doc))
            return edit

        def config(**change):
            return edited("config.json", **change)

        def tensors(change):
            def edit(folder: Path):
                from safetensors.numpy import save_file
                t = load_file(str(folder / "model.safetensors"))
                change(t)
                save_file(t, str(folder / "model.safetensors"))
            return edit

        cases = [
            ("heads differ", config(decoder_num_attention_heads=4, decoder_num_key_value_heads=4),
             "encoder_num_attention_heads 2 and decoder_num_attention_heads 4 differ"),
            ("grouped heads", config(encoder_num_key_value_heads=1), "grouped heads"),
            ("relu encoder", config(encoder_hidden_act="relu"), "encoder_hidden_act \"relu\" is not gelu"),
            ("untied head", config(tie_word_embeddings=False), "tie_word_embeddings false"),
            ("attention biases", config(attention_bias=True), "attention_bias true"),
            ("scaled rotary", config(rope_parameters={"rope_type": "linear", "factor": 2.0, "rope_theta": 1e4}),
             "rope_type \"linear\""),
            # Heads of 10 at 0.9 turn 9 dimensions, which the class rotates and the engine cannot pair.
            ("odd rotary share", config(hidden_size=20), "turns 9 of the 10 dimensions"),
            ("stem kernel", tensors(lambda t: t.update({"model.encoder.conv1.weight": t["model.encoder.conv1.weight"][..., :64]})),
             "\"model.encoder.conv1.weight\" has shape [32, 1, 64]; config.json makes it [32, 1, 127]"),
            ("no groupnorm bias", tensors(lambda t: t.pop("model.encoder.groupnorm.bias")),
             "lacks tensor \"model.encoder.groupnorm.bias\""),
            ("untied head stored", tensors(lambda t: t.update({"proj_out.weight": t["model.decoder.embed_tokens.weight"] + 1})),
             "proj_out.weight differs"),
            ("start token outside", edited("generation_config.json", decoder_start_token_id=103), "decoder_start_token_id 103 is outside"),
            ("normalised input", edited("processor_config.json", feature_extractor={
                **json.loads((REF / "checkpoint" / "processor_config.json").read_text())["feature_extractor"],
                "do_normalize": True}), "do_normalize true"),
        ]
        for label, edit, message in cases:
            with self.subTest(label):
                folder = self.dir / label.replace(" ", "_")
                shutil.copytree(REF / "checkpoint", folder)
                edit(folder)
                out = self.dir / f"{folder.name}.gguf"
                r = get_model(folder, out, "--type", "q8_0")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
