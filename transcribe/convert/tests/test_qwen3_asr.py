"""Qwen3-ASR checkpoints in the transformers layout, converted by scripts/get-model and run by the engine,
held to what the publisher's own class gave on the same checkpoint and input."""
import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file, save_file

from engine import Engine
from reference import DumpsCase, clear_dumps, nmse, read_dump as dumped, wav_samples as pcm
from support import ROOT, converted, get_model, metadata_of, tensors_of

FIXTURE = ROOT / "transcribe" / "tests" / "references" / "qwen3_asr"
CHECKPOINT = FIXTURE / "checkpoint"
# Each case: the type, the session's cache type (1 = F32, 0 = the default F16), whether flash
# attention runs, the largest normalised squared error the tower, the projector and the logits may
# leave, and how many bytes of the class's answer the run must give (ALL: the whole answer and its
# end). Flash attention rounds its masks and the default cache its keys and values to F16: only the
# F32 path without either is held to 1e-8. The class's greedy path wins a token by 0.04 in logit at
# its narrowest: BF16 and Q8_0 weights take one the other way within the answer.
ALL = None
CASES = [("f32", 1, False, 1e-8, ALL), ("f32", 0, True, 1e-5, ALL), ("f16", 0, True, 2e-5, ALL),
         ("bf16", 0, True, 1e-3, 16), ("q8_0", 0, True, 1e-2, 64)]
# Four and five bits move this tiny model's logits too far for its tokens; these load and run.
LOOSE = ("q5_0", "q4_0")


def byte_decoder() -> dict[str, int]:
    """The byte-level BPE's map from its printable characters back to the bytes they stand for."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), 256))
    chars, n = list(keep), 0
    for b in range(256):
        if b not in keep:
            keep.append(b)
            chars.append(256 + n)
            n += 1
    return {chr(c): b for b, c in zip(keep, chars)}


class Run:
    """One transcription of the fixture's input, and the dumps it left."""

    def __init__(self, engine: Engine, model_file: Path, dumps: Path, samples: np.ndarray, kv_type: int = 0,
                 flash: bool = True, language: str | None = "en"):
        clear_dumps(dumps)
        with engine.session(model_file, kv_type=kv_type, flash=flash) as session:
            self.status = engine.run(session, samples, truncated_ok=True, language=language)
            self.raw = engine.lib.transcribe_raw_text(session)
        self.tower = dumped(dumps, "enc.ln_post")
        self.projected = dumped(dumps, "enc.proj")
        self.embedded = dumped(dumps, "dec.token_emb")
        self.hidden = dumped(dumps, "dec.out_before_head")
        self.last_logits = dumped(dumps, "dec.logits_raw")


class Qwen3AsrConversion(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(FIXTURE / "outputs.safetensors"))
        cls.info = json.loads((FIXTURE / "outputs.json").read_text())
        cls.samples = np.ascontiguousarray(pcm(FIXTURE / "input.wav"))
        cls.vocab = json.loads((CHECKPOINT / "tokenizer.json").read_text())
        cls.pieces = {i: p for p, i in cls.vocab["model"]["vocab"].items()}
        cls.pieces.update({t["id"]: t["content"] for t in cls.vocab["added_tokens"]})
        cls.embedding = load_file(str(CHECKPOINT / "model.safetensors"))["model.language_model.embed_tokens.weight"]

    def convert(self, target: str, source: Path = CHECKPOINT) -> Path:
        return converted(self, source, self.dir / f"{source.name}-{target}.gguf", target)

    def transcribe(self, target: str, kv_type: int = 0, flash: bool = True, language: str | None = "en") -> Run:
        return Run(self.engine, self.convert(target), self.dumps, self.samples, kv_type, flash, language)

    def said(self) -> bytes:
        """The class's greedy answer as the engine's raw text: every piece's bytes, the closing end
        token left off."""
        tokens = [int(t) for t in self.want["generated"]]
        end = metadata_of(self.convert("f32"))["tokenizer.ggml.eos_token_id"]
        self.assertEqual(tokens[-1], end, "the fixture's answer ends on the engine's end token")
        bytes_of = byte_decoder()
        added = {t["id"] for t in self.vocab["added_tokens"]}
        return b"".join(self.pieces[t].encode() if t in added else bytes(bytes_of[ch] for ch in self.pieces[t])
                        for t in tokens[:-1])

    def test_every_type_gives_the_class_tower_projector_logits_and_tokens(self):
        prompt = len(self.info["prompt"])
        said = self.said()
        for target, kv_type, flash, bound, length in CASES:
            with self.subTest(type=target, kv_type=kv_type, flash=flash):
                run = self.transcribe(target, kv_type, flash)
                self.assertEqual(run.tower.shape, self.want["encoder_output"].shape)
                self.assertLessEqual(nmse(run.tower, self.want["encoder_output"]), bound)
                self.assertEqual(run.projected.shape, self.want["projector_output"].shape)
                self.assertLessEqual(nmse(run.projected, self.want["projector_output"]), bound)
                # The engine's prompt, the forced language included, is the class's: its rows are the
                # first rows of the teacher-forced pass, through the tied head.
                self.assertEqual(run.hidden.shape, (prompt, self.embedding.shape[1]))
                self.assertLessEqual(nmse(run.hidden @ self.embedding.T, self.want["logits"][:prompt]), bound)
                self.assertLessEqual(nmse(run.last_logits, self.want["logits"][prompt - 1]), bound)
                if length is ALL:
                    self.assertEqual(run.status, 0)
                    self.assertEqual(run.raw, said)
                else:
                    self.assertEqual(run.raw[:length], said[:length])

    def test_the_prompt_is_the_class_prompt(self):
        # At F32 each embedded row names its token; the audio rows are the placeholder's.
        run = self.transcribe("f32", 1, False)
        ids = [int(np.argmin(((self.embedding - row) ** 2).sum(axis=1))) for row in run.embedded]
        self.assertEqual([self.pieces[i] for i in ids], self.info["prompt"])

    def test_without_a_language_the_prompt_stops_before_the_forced_one(self):
        run = self.transcribe("f32", 1, False, language=None)
        plain = self.info["prompt_without_language"]
        self.assertEqual(run.hidden.shape[0], plain)
        self.assertLessEqual(nmse(run.last_logits, self.want["logits"][plain - 1]), 1e-8)

    def test_a_clip_under_half_a_second_is_padded_as_the_class_pads_it(self):
        short = np.ascontiguousarray(self.samples[:self.info["short_samples"]])
        Run(self.engine, self.convert("f32"), self.dumps, short, 1, False)
        tower = dumped(self.dumps, "enc.ln_post")
        self.assertEqual(tower.shape, self.want["short_encoder_output"].shape)
        self.assertLessEqual(nmse(tower, self.want["short_encoder_output"]), 1e-8)

    def test_the_other_types_load_and_run(self):
        for target in LOOSE:
            with self.subTest(type=target):
                run = self.transcribe(target)
                self.assertEqual(run.projected.shape, self.want["projector_output"].shape)
                self.assertLess(nmse(run.projected, self.want["projector_output"]), 0.5)
                self.assertNotEqual(run.raw, b"")

    def test_the_model_file_carries_the_prompt_pieces(self):
        meta = metadata_of(self.convert("f32"))
        ids = {p: i for i, p in self.pieces.items()}
        config = json.loads((CHECKPOINT / "config.json").read_text())
        self.assertEqual(meta["stt.qwen3_asr.audio_token_id"], config["audio_token_id"])
        self.assertEqual(meta["stt.qwen3_asr.audio_start_token_id"], ids["<|audio_start|>"])
        self.assertEqual(meta["stt.qwen3_asr.audio_end_token_id"], ids["<|audio_end|>"])
        self.assertEqual(meta["tokenizer.ggml.eos_token_id"], ids["<|im_end|>"])
        self.assertIn(meta["tokenizer.ggml.eos_token_id"], config["eos_token_id"])
        self.assertEqual(meta["tokenizer.chat_template"], (CHECKPOINT / "chat_template.jinja").read_text())
        self.assertEqual(meta["stt.qwen3_asr.encoder.n_window_infer"], config["audio_config"]["n_window_infer"])

    def edited(self, label: str, edit_config=None, edit_weights=None, edit_folder=None) -> Path:
        folder = self.dir / label
        if folder.exists():
            shutil.rmtree(folder)
        shutil.copytree(CHECKPOINT, folder)
        if edit_folder:
            edit_folder(folder)
        if edit_config:
            config = json.loads((folder / "config.json").read_text())
            edit_config(config)
            (folder / "config.json").write_text(json.dumps(config))
        if edit_weights:
            weights = load_file(str(folder / "model.safetensors"))
            edit_weights(weights)
            save_file(weights, str(folder / "model.safetensors"), metadata={"format": "pt"})
        return folder

    def test_a_stored_head_equal_to_the_embedding_is_taken_and_another_refused(self):
        embed = "model.language_model.embed_tokens.weight"

        def stored(w):
            w["lm_head.weight"] = w[embed].copy()

        def other(w):
            w["lm_head.weight"] = w[embed][::-1].copy()

        folder = self.edited("stored_head", edit_weights=stored)
        np.testing.assert_array_equal(tensors_of(self.convert("f32", folder))["dec.token_embd.weight"][1],
                                      self.embedding)
        r = get_model(self.edited("other_head", edit_weights=other), self.dir / "refused.gguf", "--type", "f32")
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("lm_head.weight differs", r.stderr)

    def test_layouts_the_engine_does_not_run_are_refused(self):
        def text(key, value):
            return lambda c: c["text_config"].__setitem__(key, value)

        def audio(key, value):
            return lambda c: c["audio_config"].__setitem__(key, value)

        def untie(c):
            c["tie_word_embeddings"] = False

        def thinker(c):
            c["thinker_config"] = {"audio_config": c.pop("audio_config"), "text_config": c.pop("text_config")}

        def drop(name):
            return lambda w: w.pop(name)

        def transpose(name):
            return lambda w: w.__setitem__(name, np.ascontiguousarray(w[name].T))

        def template(old, new):
            def edit(folder):
                path = folder / "chat_template.jinja"
                path.write_text(path.read_text().replace(old, new))
            return edit

        cases = [
            ("untied head", untie, None, "tie_word_embeddings"),
            ("original layout", thinker, None, "-hf"),
            ("attention bias", text("attention_bias", True), None, "attention_bias"),
            ("sliding window", text("use_sliding_window", True), None, "use_sliding_window"),
            ("scaled rope", text("rope_parameters", {"rope_type": "yarn", "rope_theta": 1e6, "factor": 2.0}), None,
             "rope_type"),
            ("gelu decoder", text("hidden_act", "gelu"), None, "hidden_act"),
            ("ragged windows", audio("n_window_infer", 150), None, "n_window_infer"),
            ("tower too narrow", audio("output_dim", 32), None, "output_dim"),
            ("missing projector", None, drop("model.multi_modal_projector.linear_2.bias"), "linear_2.bias"),
            ("transposed conv_out", None, transpose("model.audio_tower.conv_out.weight"), "conv_out.weight"),
        ]
        prompts = [
            ("no system turn", template("{{- '<|im_start|>system\\n' ~ ns.system ~ '<|im_end|>\\n' -}}", ""),
             "the chat template's prompt"),
            ("audio without its end", template("<|audio_pad|><|audio_end|>", "<|audio_pad|>"),
             "the chat template's prompt"),
        ]
        cases = [(label, edit_config, edit_weights, None, says) for label, edit_config, edit_weights, says in cases]
        cases += [(label, None, None, edit_folder, says) for label, edit_folder, says in prompts]
        for label, edit_config, edit_weights, edit_folder, says in cases:
            with self.subTest(label):
                folder = self.edited(label.replace(" ", "_"), edit_config, edit_weights, edit_folder)
                r = get_model(folder, self.dir / "refused.gguf", "--type", "f32")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(says, r.stderr)
                self.assertFalse((self.dir / "refused.gguf").exists())

    def test_a_batch_gives_each_utterance_its_single_run_answer(self):
        # Dumps send a batch through single runs, so the batched graphs run in a process without them.
        longer = np.concatenate([self.samples, self.samples[::-1]])
        script = (
            "import sys, ctypes as C, numpy as np\n"
            "from engine import Engine, _RunParams, _SessionParams\n"
            "e = Engine(); lib = e.lib\n"
            "lib.transcribe_batch_raw_text.restype = C.c_char_p\n"
            "lib.transcribe_raw_text.restype = C.c_char_p\n"
            "waves = [np.load(p).astype(np.float32) for p in sys.argv[2:]]\n"
            "with e.load(sys.argv[1]) as m:\n"
            "    sp = _SessionParams(); lib.transcribe_session_params_init(C.byref(sp)); sp.n_threads = 2\n"
            "    s = C.c_void_p(); e._check(lib.transcribe_session_init(m.handle, C.byref(sp), C.byref(s)), 's')\n"
            "    rp = _RunParams(); lib.transcribe_run_params_init(C.byref(rp)); rp.language = b'en'\n"
            "    singles = []\n"
            "    for w in waves:\n"
            "        lib.transcribe_run(s, w.ctypes.data_as(C.POINTER(C.c_float)), len(w), C.byref(rp))\n"
            "        singles.append(lib.transcribe_raw_text(C.c_void_p(s.value)))\n"
            "    ptrs = (C.POINTER(C.c_float) * len(waves))(*[w.ctypes.data_as(C.POINTER(C.c_float)) for w in waves])\n"
            "    counts = (C.c_int32 * len(waves))(*[len(w) for w in waves])\n"
            "    e._check(lib.transcribe_run_batch(s, ptrs, counts, len(waves), C.byref(rp)), 'batch')\n"
            "    for i, single in enumerate(singles):\n"
            "        got = lib.transcribe_batch_raw_text(C.c_void_p(s.value), i)\n"
            "        print(i, got == single and len(single) > 0)\n"
            "    lib.transcribe_session_free(s)\n")
        files = []
        for i, w in enumerate((self.samples, longer)):
            files.append(self.dir / f"wave{i}.npy")
            np.save(files[-1], w)
        env = {k: v for k, v in os.environ.items() if k != "TRANSCRIBE_DUMP_DIR"}
        r = subprocess.run([sys.executable, "-c", script, str(self.convert("f32")), *map(str, files)],
                           capture_output=True, text=True, env=env, cwd=Path(__file__).parent, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.split(), ["0", "True", "1", "True"])


if __name__ == "__main__":
    unittest.main()
