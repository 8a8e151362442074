"""Whisper checkpoints converted by scripts/get-model and run by the engine."""
import shutil
import unittest
from pathlib import Path

import numpy as np

from support import EngineCase, get_model, metadata_of, noise, tensors_of
from tiny import WINDOW_SAMPLES, whisper_checkpoint, whisper_vocab


def expected_type(name: str, target: str) -> str:
    """The type the engine's Whisper loader allows for each role, given the chosen one."""
    if name.endswith(".bias") or "norm" in name or "pos_emb" in name or name.startswith("frontend."):
        return "F32"
    if name.startswith("enc.conv."):
        return "F32" if target == "f32" else "F16"
    return target.upper()


class WhisperConversion(EngineCase):
    def convert(self, label: str, target: str, **checkpoint) -> tuple[Path, dict]:
        folder = self.dir / label.replace(" ", "_")
        source = whisper_checkpoint(folder, **checkpoint)
        out = self.dir / f"{folder.name}.gguf"
        r = get_model(folder, out, "--type", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(str(out), r.stdout)
        return out, source

    def test_every_type_and_layout_loads_and_says_hello_world(self):
        cases = [
            ("multilingual", "f32", {}),
            ("multilingual", "f16", {}),
            ("multilingual", "bf16", {}),
            ("multilingual", "q8_0", {}),
            ("multilingual", "q5_0", {}),
            ("multilingual", "q4_0", {}),
            ("English-only", "f16", {"multilingual": False}),
            ("128 mel bins", "q8_0", {"mels": 128}),
            ("F16 weights in two shards", "f32", {"dtype": "F16", "shards": 2}),
            ("BF16 weights", "f16", {"dtype": "BF16"}),
        ]
        for label, target, checkpoint in cases:
            with self.subTest(label, type=target):
                out, _ = self.convert(f"{label} {target}", target, **checkpoint)
                with self.engine.load(out) as model:
                    self.assertEqual(model.arch(), "whisper")
                    self.assertEqual(model.transcribe(noise(WINDOW_SAMPLES), language="en"), "hello world")
                for name, (ggml_type, _, _) in tensors_of(out).items():
                    self.assertEqual(ggml_type, expected_type(name, target), name)

    def test_q8_0_stores_the_products_weights_in_row_groups(self):
        out, _ = self.convert("grouped", "q8_0")
        step = ("self_attn.q", "self_attn.k", "self_attn.v", "self_attn.out", "cross_attn.q", "cross_attn.out",
                "ffn.fc1", "ffn.fc2")
        block = ("attn.q", "attn.k", "attn.v", "attn.out", "ffn.fc1", "ffn.fc2")

        def named(prefix, products):
            return {n for n in tensors_of(out)
                    if n.startswith(prefix) and n.split(".", 3)[3] in {f"{w}.weight" for w in products}}

        expected = {"dec.token_embd.weight"} | named("dec.blocks.", step) | named("enc.blocks.", block)
        self.assertTrue(named("enc.blocks.", block))
        self.assertEqual(set(metadata_of(out)["stt.q8_grouped_rows"]), expected)
        f16, _ = self.convert("grouped f16", "f16")
        self.assertNotIn("stt.q8_grouped_rows", metadata_of(f16))
        # A list that names a weight no product of ours reads is refused, not read in the wrong order.
        data = out.read_bytes()
        name = b"dec.blocks.0.self_attn.q.weight"
        self.assertLess(data.index(name), data.index(b"enc.conv.0.weight"))  # the first is the list's
        wrong = self.dir / "grouped_wrong.gguf"
        wrong.write_bytes(data.replace(name, b"enc.blocks.0.self_attn.q.weight"[:len(name)], 1))
        with self.assertRaisesRegex(RuntimeError, "grouped rows"):
            self.engine.load(wrong)

    def test_a_second_copy_of_the_weights_in_other_files_is_left_alone(self):
        folder = self.dir / "two_copies"
        whisper_checkpoint(folder)
        # As some repositories keep the weights again in another precision, in shards of their own.
        shutil.copy(folder / "model.safetensors", folder / "model.fp32-00001-of-00001.safetensors")
        out = self.dir / "two_copies.gguf"
        r = get_model(folder, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with self.engine.load(out) as model:
            self.assertEqual(model.transcribe(noise(WINDOW_SAMPLES), language="en"), "hello world")

    def test_tensors_keep_their_values_under_their_new_names(self):
        out, source = self.convert("values", "f32")
        written = tensors_of(out)
        pairs = [
            ("model.encoder.conv1.weight", "enc.conv.0.weight"),
            ("model.encoder.conv2.weight", "enc.conv.1.weight"),
            ("model.encoder.layers.0.self_attn.q_proj.weight", "enc.blocks.0.attn.q.weight"),
            ("model.encoder.layers.0.self_attn.k_proj.weight", "enc.blocks.0.attn.k.weight"),
            ("model.encoder.layers.0.self_attn.v_proj.weight", "enc.blocks.0.attn.v.weight"),
            ("model.encoder.layers.0.self_attn.out_proj.bias", "enc.blocks.0.attn.out.bias"),
            ("model.encoder.layers.0.final_layer_norm.weight", "enc.blocks.0.norm_ffn.weight"),
            ("model.encoder.layers.0.fc1.weight", "enc.blocks.0.ffn.fc1.weight"),
            ("model.decoder.layers.0.self_attn.k_proj.weight", "dec.blocks.0.self_attn.k.weight"),
            ("model.decoder.layers.0.encoder_attn.k_proj.weight", "dec.blocks.0.cross_attn.k.weight"),
            ("model.decoder.layers.0.encoder_attn.v_proj.weight", "dec.blocks.0.cross_attn.v.weight"),
            ("model.decoder.layers.0.encoder_attn_layer_norm.bias", "dec.blocks.0.norm_cross.bias"),
            ("model.encoder.embed_positions.weight", "enc.pos_emb.weight"),
        ]
        for src, dst in pairs:
            with self.subTest(dst):
                np.testing.assert_array_equal(written[dst][1], source[src])

    def test_front_end_tables(self):
        out, _ = self.convert("front end", "f16")
        written = tensors_of(out)
        bank, window = written["frontend.mel_filterbank"][1], written["frontend.window"][1]
        self.assertEqual(bank.shape, (80, 201))
        # Entries of the 80-band bank that openai/whisper-* publish in preprocessor_config.json.
        for (band, bin_, value) in ((0, 1, 0.02486259490251541), (40, 43, 0.014735566452145576),
                                    (79, 192, 0.0031647118739783764), (79, 199, 0.0004487590049393475)):
            self.assertAlmostEqual(float(bank[band, bin_]), value, delta=1e-8)
        self.assertEqual(int(np.count_nonzero(bank[79])), 14)
        self.assertEqual(float(bank[0, 0]), 0.0)
        # Periodic Hann: zero at the start, one in the middle, never zero at the end.
        self.assertEqual(window.shape, (400,))
        self.assertAlmostEqual(float(window[0]), 0.0)
        self.assertAlmostEqual(float(window[200]), 1.0)
        self.assertAlmostEqual(float(window[100]), 0.5, places=6)
        self.assertGreater(float(window[399]), 0.0)
        big, _ = self.convert("front end 128", "f16", mels=128)
        self.assertEqual(tensors_of(big)["frontend.mel_filterbank"][1].shape, (128, 201))

    def test_tokenizer_encodes_through_the_engine_as_gpt2_does(self):
        out, _ = self.convert("tokenizer", "f16")
        pieces, _ = whisper_vocab()
        with self.engine.load(out) as model:
            self.assertEqual(model.tokenize(" hello world"), [pieces.index("Ġhello"), pieces.index("Ġworld")])
            # GPT-2 keeps a run of digits in one piece, so "1 2" merges there.
            self.assertEqual(model.tokenize(" 123"), [pieces.index("Ġ"), pieces.index("12"), pieces.index("3")])

    def test_languages_follow_the_vocabulary(self):
        multi, _ = self.convert("languages multilingual", "f16")
        english, _ = self.convert("languages English", "f16", multilingual=False)
        self.assertEqual(metadata_of(multi)["general.languages"], ["en", "de"])
        self.assertEqual(metadata_of(english)["general.languages"], ["en"])
        with self.engine.load(multi) as model:
            self.assertEqual(model.transcribe(noise(WINDOW_SAMPLES), language="de"), "hello world")
        with self.engine.load(english) as model:
            with self.assertRaisesRegex(RuntimeError, "unsupported language"):
                model.transcribe(noise(WINDOW_SAMPLES), language="de")


if __name__ == "__main__":
    unittest.main()
