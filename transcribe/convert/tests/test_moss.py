"""MOSS Transcribe Diarize checkpoints in the transformers layout, converted by scripts/get-model and
run by the engine, held to what the publisher's own class gave on the same checkpoint and input."""
import json
import shutil
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file, save_file

from engine import Engine
from reference import DumpsCase, clear_dumps, nmse, read_dump as dumped, wav_samples as pcm
from support import ROOT, converted, get_model, metadata_of, tensors_of

FIXTURE = ROOT / "transcribe" / "tests" / "references" / "moss"
# Each case: the type, the session's cache type (1 = F32, 0 = the default F16), whether flash
# attention runs, the largest normalised squared error the stages may leave, and how many of the
# class's greedy tokens the run must give (ALL: every one, and then the logits after eight of them
# too). Only the F32 path with an F32 cache and no flash attention (which rounds to F16) is held to
# 1e-8; it comes within 1e-11. The class's path wins its closest token by 0.37 in logit: Q8_0's
# rounding takes the seventh the other way.
ALL = None
CASES = [("f32", 1, False, 1e-8, ALL), ("f32", 0, True, 1e-4, ALL), ("f16", 0, True, 1e-4, ALL),
         ("bf16", 0, True, 1e-3, ALL), ("q8_0", 0, True, 1e-2, 6)]
# Four and five bits move this tiny model's logits too far for its tokens; these load and run.
LOOSE = ("q5_0", "q4_0")


def _bytes_of_pieces(vocab: dict, ids) -> bytes:
    """The text of byte-level pieces as bytes: each character stands for one byte (GPT-2's map)."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    back, n = {}, 0
    for b in range(256):
        if b in keep:
            back[chr(b)] = b
        else:
            back[chr(256 + n)] = b
            n += 1
    pieces = {i: p for p, i in vocab.items()}
    return bytes(back[ch] for i in ids for ch in pieces[int(i)])


class Run:
    """One transcription of the fixture's input, and the dumps it left."""

    def __init__(self, engine: Engine, model_file: Path, dumps: Path, samples: np.ndarray, kv_type: int = 0,
                 flash: bool = True):
        clear_dumps(dumps)
        with engine.session(model_file, kv_type=kv_type, flash=flash) as session:
            engine.run(session, samples, truncated_ok=True)
            self.raw = engine.lib.transcribe_raw_text(session)
        self.tower = dumped(dumps, "enc.ln_post.out")
        self.projector = dumped(dumps, "enc.adaptor.out")
        self.layer0 = dumped(dumps, "dec.block.0.out")
        self.prompt_logits = dumped(dumps, "dec.logits_raw").reshape(-1)
        self.gen8_logits = dumped(dumps, "dec.logits_raw.gen8").reshape(-1)


class MossConversion(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(FIXTURE / "outputs.safetensors"))
        cls.samples = np.ascontiguousarray(pcm(FIXTURE / "input.wav"))
        cls.vocab = json.loads((FIXTURE / "checkpoint" / "tokenizer.json").read_text())
        cls.vocab = {**cls.vocab["model"]["vocab"], **{t["content"]: t["id"] for t in cls.vocab["added_tokens"]}}

    def convert(self, target: str, source: Path = FIXTURE / "checkpoint", name: str = "moss") -> Path:
        return converted(self, source, self.dir / f"{name}-{target}.gguf", target)

    def said(self, n: int | None = None) -> bytes:
        return _bytes_of_pieces(self.vocab, self.want["generated"][:n])

    def test_every_type_gives_the_class_stages_logits_and_tokens(self):
        T = len(self.want["prompt"])
        kept = self.want["audio_tower_output"].shape[0]
        for target, kv_type, flash, bound, tokens in CASES:
            with self.subTest(type=target, kv_type=kv_type, flash=flash):
                run = Run(self.engine, self.convert(target), self.dumps, self.samples, kv_type, flash)
                # The tower runs over the whole window; the projector reads the frames of the audio.
                self.assertLessEqual(nmse(run.tower[:kept], self.want["audio_tower_output"]), bound)
                self.assertEqual(run.projector.shape, self.want["projector_output"].shape)
                self.assertLessEqual(nmse(run.projector, self.want["projector_output"]), bound)
                # The first layer over the whole prompt: the audio rows in their places.
                self.assertEqual(run.layer0.shape, self.want["decoder_layer0"].shape)
                self.assertLessEqual(nmse(run.layer0, self.want["decoder_layer0"]), bound)
                # Teacher-forced rows: the prompt's last, and the one after eight greedy tokens.
                self.assertLessEqual(nmse(run.prompt_logits, self.want["logits"][T - 1]), bound)
                if tokens is ALL:
                    self.assertLessEqual(nmse(run.gen8_logits, self.want["logits"][T - 1 + 8]), bound)
                self.assertTrue(run.raw.startswith(self.said(tokens)), (run.raw[:60], self.said(tokens)))

    def test_the_other_types_load_and_run(self):
        for target in LOOSE:
            with self.subTest(type=target):
                run = Run(self.engine, self.convert(target), self.dumps, self.samples)
                self.assertLess(nmse(run.projector, self.want["projector_output"]), 0.5)
                self.assertNotEqual(run.raw, b"")

    def test_the_prompt_is_the_class_prompt(self):
        meta = metadata_of(self.convert("f32"))
        audio, digits = meta["stt.moss.audio_token_id"], meta["stt.moss.digit_tokens"]
        self.assertEqual(digits, [self.vocab[d] for d in "0123456789"])
        self.assertEqual(audio, self.vocab["<|audio_pad|>"])
        # 19 audio tokens of 80 ms with a marker each second: twelve, the digit 1, seven.
        span = [audio] * 12 + [digits[1]] + [audio] * 7
        prompt = list(meta["stt.moss.prompt_prefix_tokens"]) + span + list(meta["stt.moss.prompt_suffix_tokens"])
        self.assertEqual(prompt, [int(t) for t in self.want["prompt"]])
        self.assertEqual(meta["stt.moss.time_marker_every_seconds"], 1)
        self.assertEqual(meta["tokenizer.ggml.eos_token_id"], self.vocab["<|im_end|>"])

    def edited(self, label: str, config_edit=None, weights_edit=None, processor_edit=None) -> Path:
        folder = self.dir / label
        if folder.exists():
            shutil.rmtree(folder)
        shutil.copytree(FIXTURE / "checkpoint", folder)
        for name, edit in (("config.json", config_edit), ("processor_config.json", processor_edit)):
            if edit is not None:
                values = json.loads((folder / name).read_text())
                edit(values)
                (folder / name).write_text(json.dumps(values))
        if weights_edit is not None:
            weights = load_file(str(folder / "model.safetensors"))
            weights_edit(weights)
            save_file(weights, str(folder / "model.safetensors"))
        return folder

    def test_a_stored_head_equal_to_the_embedding_is_the_tied_head(self):
        embed = "model.language_model.embed_tokens.weight"

        def store_head(w):
            w["lm_head.weight"] = w[embed].copy()

        written = tensors_of(self.convert("f32", self.edited("stored_head", weights_edit=store_head), "stored"))
        fixture = tensors_of(self.convert("f32"))
        self.assertEqual(sorted(written), sorted(fixture))
        np.testing.assert_array_equal(written["dec.token_embd.weight"][1], fixture["dec.token_embd.weight"][1])

    def test_an_embedding_padded_past_the_tokenizer_converts_and_runs(self):
        # As Qwen's: rows past the tokenizer's last id, which no text names.
        embed, extra = "model.language_model.embed_tokens.weight", 10

        def more_rows(w):
            w[embed] = np.concatenate([w[embed], np.full((extra, w[embed].shape[1]), -3.0, np.float32)])

        def more_vocab(c):
            c["text_config"]["vocab_size"] += extra

        folder = self.edited("padded", config_edit=more_vocab, weights_edit=more_rows)
        model = self.convert("f32", folder, "padded")
        meta = metadata_of(model)
        self.assertEqual(len(meta["tokenizer.ggml.tokens"]), len(self.vocab) + extra)
        self.assertEqual(meta["tokenizer.ggml.token_type"][-extra:], [3] * extra)
        run = Run(self.engine, model, self.dumps, self.samples, 1, False)
        self.assertEqual(run.prompt_logits.shape, (len(self.vocab) + extra,))
        last = self.want["logits"][len(self.want["prompt"]) - 1]
        self.assertLessEqual(nmse(run.prompt_logits[:len(self.vocab)], last), 1e-8)

    def test_layouts_the_engine_does_not_run_are_refused(self):
        embed = "model.language_model.embed_tokens.weight"

        def set_text(key, value):
            return lambda c: c["text_config"].__setitem__(key, value)

        def other_head(w):
            w["lm_head.weight"] = w[embed] * 2

        def drop(name):
            return lambda w: w.pop(name)

        def narrow(name):
            return lambda w: w.__setitem__(name, w[name][:, :-1].copy())

        k_bias = "model.language_model.layers.0.self_attn.k_proj.bias"
        cases = [
            ("untied", dict(config_edit=lambda c: c.__setitem__("tie_word_embeddings", False)), "tie_word_embeddings"),
            ("untied text", dict(config_edit=set_text("tie_word_embeddings", False)), "tie_word_embeddings"),
            ("other head", dict(weights_edit=other_head), "lm_head.weight differs"),
            ("biased attention", dict(config_edit=set_text("attention_bias", True)), "attention_bias"),
            ("scaled rope", dict(config_edit=set_text("rope_parameters", {"rope_type": "linear", "factor": 2.0,
                                                                           "rope_theta": 1e6})), "rope_type"),
            ("relu tower", dict(config_edit=lambda c: c["audio_config"].__setitem__("activation_function", "relu")),
             "activation_function"),
            ("merge mismatch", dict(processor_edit=lambda p: p.__setitem__("audio_merge_size", 2)), "audio_merge_size"),
            ("missing norm", dict(weights_edit=drop("model.multi_modal_projector.norm.weight")),
             "multi_modal_projector.norm.weight"),
            ("narrow q", dict(weights_edit=narrow("model.language_model.layers.1.self_attn.q_proj.weight")),
             "q_proj.weight"),
            ("extra bias", dict(weights_edit=lambda w: w.__setitem__(k_bias, np.zeros(32, np.float32))), k_bias),
        ]
        for label, edits, says in cases:
            with self.subTest(label):
                folder = self.edited(label.replace(" ", "_"), **edits)
                r = get_model(folder, self.dir / "refused.gguf", "--type", "f32")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(says, r.stderr)
                self.assertFalse((self.dir / "refused.gguf").exists())


if __name__ == "__main__":
    unittest.main()
