"""Voxtral checkpoints in the transformers layout, converted by scripts/get-model and run by the engine,
held to what the publisher's own class gave on the same checkpoint and clip."""
import base64
import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file, save_file

from engine import STATUS_TRUNCATED, Engine
from reference import DumpsCase, clear_dumps, nmse, read_dump, wav_samples
from support import ROOT, converted, get_model, metadata_of, tensors_of

FIXTURE = ROOT / "transcribe" / "tests" / "references" / "voxtral"
# Each case: the type, the session's cache type (1 = F32, 0 = the default F16), whether flash
# attention runs, the largest normalised squared error the tower's and projector's outputs may
# leave, the same for the logits, and how many of the class's greedy tokens the run must give. Only
# F32 weights with an F32 cache and no flash attention (which rounds its inputs to F16) are held to
# 1e-8. The class's path wins its closest token by 0.82 in logit; Q8_0, which also rounds the
# activations of every product, takes its fifth token the other way.
ALL = 12
CASES = [("f32", 1, False, 1e-8, 1e-8, ALL), ("f32", 0, True, 1e-8, 5e-5, ALL), ("f16", 0, True, 1e-5, 5e-4, ALL),
         ("bf16", 0, True, 5e-4, 5e-2, ALL), ("q8_0", 0, True, 5e-3, 2e-1, 4)]
# Four and five bits move this tiny model too far for its tokens; these load and run.
LOOSE = ("q5_0", "q4_0")


class Run:
    """One run of the fixture's clip, and the dumps it left."""

    def __init__(self, engine: Engine, model_file: Path, dumps: Path, samples: np.ndarray, kv_type: int = 0,
                 flash: bool = True, language: str | None = "en", translate_to: str | None = None):
        clear_dumps(dumps)
        task = {} if translate_to is None else {"task": 1, "target_language": translate_to}
        with engine.session(model_file, kv_type=kv_type, flash=flash) as session:
            self.status = engine.run(session, samples, truncated_ok=True, language=language, **task)
            self.raw = engine.lib.transcribe_raw_text(session)
        self.dumps = dumps

    def __getitem__(self, name: str) -> np.ndarray:
        return read_dump(self.dumps, name)


class VoxtralConversion(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(FIXTURE / "outputs.safetensors"))
        cls.info = json.loads((FIXTURE / "outputs.json").read_text())
        cls.samples = np.ascontiguousarray(wav_samples(FIXTURE / "input.wav"))
        cls.head = load_file(str(FIXTURE / "checkpoint" / "model.safetensors"))["language_model.lm_head.weight"]
        cls.tekken = json.loads((FIXTURE / "checkpoint" / "tekken.json").read_text())

    def convert(self, target: str, source: Path = FIXTURE / "checkpoint", name: str = "voxtral") -> Path:
        return converted(self, source, self.dir / f"{name}-{target}.gguf", target)

    def transcribe(self, target: str, kv_type: int = 0, flash: bool = True, **kw) -> Run:
        return Run(self.engine, self.convert(target), self.dumps, self.samples, kv_type, flash, **kw)

    def said(self, n: int, tokens: str = "generated") -> bytes:
        """The class's first n greedy tokens as the engine writes them: each token's bytes, a control
        token as its name."""
        specials = {t["rank"]: t["token_str"] for t in self.tekken["special_tokens"]}
        n_special = self.tekken["config"]["default_num_special_tokens"]
        out = b""
        for t in (int(t) for t in self.want[tokens][:n]):
            out += specials[t].encode() if t < n_special else base64.b64decode(
                self.tekken["vocab"][t - n_special]["token_bytes"])
        return out

    def prompt_of(self, run: Run, table: np.ndarray) -> list[int]:
        """The prompt the engine ran, read back from its token embeddings (the rows of the table)."""
        rows = run["dec.token_emb"].reshape(-1, table.shape[1])
        return [int(np.argmin(((table - r) ** 2).sum(axis=1))) for r in rows]

    def test_every_type_gives_the_class_outputs_and_tokens(self):
        T = self.info["prompt_length"]
        logits = self.want["logits"]
        for target, kv_type, flash, bound, logit_bound, tokens in CASES:
            with self.subTest(type=target, kv_type=kv_type, flash=flash):
                run = self.transcribe(target, kv_type, flash)
                for dump, want in (("enc.out", "audio_tower_output"), ("proj.out", "projector_output")):
                    got = run[dump].reshape(self.want[want].shape)
                    self.assertLessEqual(nmse(got, self.want[want]), bound, dump)
                # Every prompt row through the class's head, the last one through the engine's own,
                # and the eighth step's, fed the class's answer so far.
                hidden = run["dec.out_before_head"].reshape(T, -1)
                self.assertLessEqual(nmse(hidden @ self.head.T, logits[:T]), logit_bound)
                self.assertLessEqual(nmse(run["dec.logits_raw"].reshape(-1), logits[T - 1]), logit_bound)
                if tokens > 8:
                    self.assertLessEqual(nmse(run["dec.logits_raw.gen8"].reshape(-1), logits[T + 7]), logit_bound)
                # The class's answer was cut at 12 tokens; the engine's goes on to its end token or budget.
                self.assertIn(run.status, (0, STATUS_TRUNCATED))
                self.assertTrue(run.raw.startswith(self.said(tokens)), (run.raw[:40], self.said(tokens)))

    def test_two_windows_give_the_class_outputs_and_tokens(self):
        samples = np.ascontiguousarray(np.concatenate([self.samples, self.samples[::-1]]))
        run = Run(self.engine, self.convert("f32"), self.dumps, samples, 1, False)
        info, audio, logits = self.info["two_windows"], self.want["two_windows_projector_output"], \
            self.want["two_windows_logits"]
        # Both windows' rows where the prompt holds its placeholders, in time order.
        rows = run["dec.audio_injected"].reshape(info["prompt_length"], -1)[3:3 + len(audio)]
        self.assertLessEqual(nmse(rows, audio), 1e-8)
        self.assertLessEqual(nmse(run["dec.logits_raw"].reshape(-1), logits[0]), 1e-8)
        self.assertLessEqual(nmse(run["dec.logits_raw.gen8"].reshape(-1), logits[8]), 1e-8)
        self.assertTrue(run.raw.startswith(self.said(ALL, "two_windows_generated")))

    def test_a_prompt_prefilled_in_chunks_gives_the_class_logits(self):
        # Chunks of 16 cut the audio rows (3 .. 27) across two chunk borders.
        os.environ["TRANSCRIBE_PREFILL_CHUNK"] = "16"
        try:
            run = self.transcribe("f32", 1, False)
        finally:
            os.environ.pop("TRANSCRIBE_PREFILL_CHUNK")
        self.assertFalse((self.dumps / "dec.out_before_head.json").exists())  # the chunked path ran
        T = self.info["prompt_length"]
        self.assertLessEqual(nmse(run["dec.logits_raw"].reshape(-1), self.want["logits"][T - 1]), 1e-8)
        self.assertTrue(run.raw.startswith(self.said(ALL)))

    def test_a_batch_gives_the_class_tokens(self):
        # The batched path runs only without dumps, which this process has on: a process of its own.
        code = (
            "import ctypes as C, sys, numpy as np\n"
            "from engine import Engine, _RunParams, _SessionParams\n"
            "from reference import wav_samples\n"
            "e = Engine(); lib = e.lib\n"
            "lib.transcribe_batch_raw_text.restype = C.c_char_p\n"
            "lib.transcribe_batch_raw_text.argtypes = [C.c_void_p, C.c_int32]\n"
            "pcm = np.ascontiguousarray(wav_samples(sys.argv[2]))\n"
            "clips = [pcm, np.ascontiguousarray(pcm[::-1][:16000])]\n"
            "with e.load(sys.argv[1]) as m:\n"
            "    sp = _SessionParams(); lib.transcribe_session_params_init(C.byref(sp)); sp.n_threads = 2\n"
            "    s = C.c_void_p(); e._check(lib.transcribe_session_init(m.handle, C.byref(sp), C.byref(s)), 's')\n"
            "    rp = _RunParams(); lib.transcribe_run_params_init(C.byref(rp)); rp.language = b'en'\n"
            "    ptrs = (C.POINTER(C.c_float) * 2)(*[c.ctypes.data_as(C.POINTER(C.c_float)) for c in clips])\n"
            "    e._check(lib.transcribe_run_batch(s, ptrs, (C.c_int32 * 2)(*map(len, clips)), 2, C.byref(rp)), 'b')\n"
            "    sys.stdout.write(lib.transcribe_batch_raw_text(s, 0).hex())\n")
        env = {k: v for k, v in os.environ.items() if k != "TRANSCRIBE_DUMP_DIR"}
        r = subprocess.run([sys.executable, "-c", code, str(self.convert("f32")), str(FIXTURE / "input.wav")],
                           capture_output=True, text=True, env=env, cwd=Path(__file__).parent, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(bytes.fromhex(r.stdout).startswith(self.said(ALL)), r.stdout[:80])

    def test_the_front_end_gives_the_processor_features(self):
        run = self.transcribe("f32", 1, False)
        self.assertLessEqual(nmse(run["enc.mel.in"].reshape(self.want["features"].shape), self.want["features"]),
                             1e-8)

    def test_the_other_types_load_and_run(self):
        for target in LOOSE:
            with self.subTest(type=target):
                run = self.transcribe(target)
                self.assertLess(nmse(run["proj.out"].reshape(self.want["projector_output"].shape),
                                     self.want["projector_output"]), 0.5)
                self.assertNotEqual(run.raw, b"")

    def test_the_prompts_are_the_tokenizer_prompts(self):
        table = tensors_of(self.convert("f32"))["dec.token_embd.weight"][1]
        # Transcription with a language, as the processor's transcription request builds it; translation
        # as the tokenizer's chat turn of the audio and the instruction.
        cases = [(dict(language="en"), self.want["prefix"][: self.info["prompt_length"]].tolist()),
                 (dict(language=None), self.info["auto_prompt"]),
                 (dict(language=None, translate_to="de"), self.info["translate_prompt"])]
        for kw, want in cases:
            with self.subTest(**kw):
                self.assertEqual(self.prompt_of(self.transcribe("f32", 1, False, **kw), table), want)
        with self.engine.load(self.convert("f32")) as model:
            for text, ids in self.info["encodings"].items():
                self.assertEqual(model.tokenize(text), ids, text)
        meta = metadata_of(self.convert("f32"))
        self.assertEqual(meta["stt.voxtral.audio_token_id"], 24)
        self.assertEqual(meta["tokenizer.ggml.eos_token_id"], 2)
        for key in ("general.languages", "stt.translation.target_languages"):
            self.assertEqual(sorted(meta[key]), ["de", "en", "es", "fr", "hi", "it", "nl", "pt"])

    def edited(self, label: str, config=None, tekken=None, weights=None) -> Path:
        folder = self.dir / label
        if folder.exists():
            shutil.rmtree(folder)
        shutil.copytree(FIXTURE / "checkpoint", folder)
        for file, edit in (("config.json", config), ("tekken.json", tekken)):
            if edit is not None:
                doc = json.loads((folder / file).read_text())
                edit(doc)
                (folder / file).write_text(json.dumps(doc))
        if weights is not None:
            stored = load_file(str(folder / "model.safetensors"))
            (folder / "model.safetensors").unlink()
            save_file(weights(stored), str(folder / (
                "consolidated.safetensors" if label == "consolidated" else "model.safetensors")))
        return folder

    def test_a_tied_save_without_a_head_takes_the_token_table(self):
        def tie(c):
            c["text_config"]["tie_word_embeddings"] = True

        def headless(w):
            del w["language_model.lm_head.weight"]
            return w

        written = tensors_of(self.convert("f32", self.edited("tied", tie, weights=headless), "tied"))
        np.testing.assert_array_equal(written["dec.output.weight"][1], written["dec.token_embd.weight"][1])
        # A stored head is the class's head even under a tied config.
        written = tensors_of(self.convert("f32", self.edited("tied_kept", tie), "tied_kept"))
        np.testing.assert_array_equal(written["dec.output.weight"][1], self.head)

    def test_a_config_without_the_class_defaults_converts_alike(self):
        # A save writes only what differs from the class's defaults; these equal them once the
        # fixture's epsilon, far from the default so that a wrong one shows, is set to it.
        def default_eps(c):
            c["text_config"]["rms_norm_eps"] = 1e-5

        def diffed(c):
            for key in ("num_mel_bins", "activation_function"):
                del c["audio_config"][key]
            for key in ("rms_norm_eps", "hidden_act", "model_type"):
                del c["text_config"][key]

        same = metadata_of(self.convert("f32", self.edited("default_eps", default_eps), "default_eps"))
        got = metadata_of(self.convert("f32", self.edited("diffed", diffed), "diffed"))
        self.assertEqual({k: v for k, v in got.items() if k != "stt.variant"},
                         {k: v for k, v in same.items() if k != "stt.variant"})

    def test_layouts_the_engine_does_not_run_are_refused(self):
        def text(key, value):
            return lambda c: c["text_config"].__setitem__(key, value)

        def mistral_names(w):
            return {k.replace("language_model.model.layers.", "layers."): v for k, v in w.items()}

        def drop(name):
            return lambda w: {k: v for k, v in w.items() if k != name}

        def audio_id(c):
            c["audio_token_id"] = 25

        def window(t):
            t["audio"]["chunk_length_s"] = 30.0

        def frames(c):
            c["audio_config"]["intermediate_size"] = 100

        cases = [
            ("consolidated", dict(weights=mistral_names), "consolidated"),
            ("attention bias", dict(config=text("attention_bias", True)), "attention_bias"),
            ("scaled rotary", dict(config=text("rope_parameters", {"rope_type": "yarn", "rope_theta": 1e4})),
             "rope_type"),
            ("grouped heads", dict(config=text("num_key_value_heads", 4)), "k_proj.weight"),
            ("missing bias", dict(weights=drop("audio_tower.layers.1.self_attn.v_proj.bias")), "v_proj.bias"),
            ("audio token", dict(config=audio_id), "audio_token_id"),
            ("tokenizer window", dict(tekken=window), "chunk_length_s"),
            ("projector frames", dict(config=frames), "intermediate_size"),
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
