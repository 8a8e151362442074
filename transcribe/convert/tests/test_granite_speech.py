"""Granite Speech checkpoints as the class saves them, with their LoRA adapter beside the weights,
converted by scripts/get-model and run by the engine, held to what the publisher's own class gave
(the adapter enabled) on the same checkpoint and input."""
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

FIXTURE = ROOT / "transcribe" / "tests" / "references" / "granite_speech"
# Each case: the type, the session's cache type (1 = F32, 0 = the default F16), whether flash
# attention runs, the largest normalised squared error the features, the encoder's and the
# projector's outputs and the logits may leave, and how many of the class's greedy tokens the run
# must give. The default cache holds F16 keys and values: only the F32 path without it is held
# to 1e-8. The class's path wins its closest token by 0.11 in logit; eight-bit weights move this
# tiny model's logits by about 1e-2.
ALL = None
CASES = [("f32", 1, False, 1e-8, ALL), ("f32", 0, True, 1e-5, ALL), ("f16", 0, True, 1e-4, ALL),
         ("q8_0", 0, True, 3e-2, 4)]
# Fewer bits move this tiny model's logits too far for its tokens; these load and run.
LOOSE = ("bf16", "q5_0", "q4_0")


def _byte_decoder() -> dict[str, int]:
    """GPT-2's printable characters back to the bytes they stand for."""
    keep = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, n = {}, 0
    for b in range(256):
        if b in keep:
            chars[chr(b)] = b
        else:
            chars[chr(256 + n)] = b
            n += 1
    return chars


def with_head(folder: Path, scale: float) -> None:
    """The folder's weights with a head stored: the embedding times `scale`."""
    weights = load_file(str(folder / "model.safetensors"))
    weights["language_model.lm_head.weight"] = weights["language_model.model.embed_tokens.weight"] * np.float32(scale)
    save_file(weights, str(folder / "model.safetensors"), metadata={"format": "pt"})


def said(checkpoint: Path, tokens: list[int]) -> str:
    """Token ids as the text the engine prints with special tokens kept: pieces as their bytes,
    added tokens as they are written."""
    vocab = json.loads((checkpoint / "tokenizer.json").read_text())
    pieces = {i: p for p, i in vocab["model"]["vocab"].items()}
    added = {t["id"]: t["content"].encode() for t in vocab["added_tokens"]}
    chars = _byte_decoder()
    return b"".join(added[t] if t in added else bytes(chars[ch] for ch in pieces[t]) for t in tokens).decode(
        errors="replace")


class Run:
    """One transcription of the fixture's input, and the dumps it left."""

    def __init__(self, engine: Engine, model_file: Path, dumps: Path, samples: np.ndarray, kv_type: int = 0,
                 flash: bool = True):
        clear_dumps(dumps)
        with engine.session(model_file, kv_type=kv_type, flash=flash) as session:
            engine.run(session, samples, truncated_ok=True, keep_special_tokens=True)
            self.text = engine.lib.transcribe_full_text(session).decode(errors="replace")
        self.features = dumped(dumps, "enc.mel.in")
        self.encoder = dumped(dumps, "enc.out")
        self.projector = dumped(dumps, "proj.out")
        self.hidden = dumped(dumps, "dec.out_before_head")
        self.last_logits = dumped(dumps, "dec.logits_raw")


class GraniteSpeechConversion(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(FIXTURE / "outputs.safetensors"))
        cls.info = json.loads((FIXTURE / "outputs.json").read_text())
        cls.samples = np.ascontiguousarray(pcm(FIXTURE / "input.wav"))
        cls.config = json.loads((FIXTURE / "checkpoint" / "config.json").read_text())
        weights = load_file(str(FIXTURE / "checkpoint" / "model.safetensors"))
        cls.embedding = weights["language_model.model.embed_tokens.weight"]

    def convert(self, target: str, source: Path = FIXTURE / "checkpoint") -> Path:
        return converted(self, source, self.dir / f"granite-{target}-{source.name}.gguf", target)

    def said(self, n: int | None = None) -> str:
        """The class's greedy tokens (the first n) as text, special ones kept."""
        return said(FIXTURE / "checkpoint", [int(t) for t in self.want["generated"]][:n])

    def test_every_type_gives_the_class_features_encoder_projector_logits_and_tokens(self):
        prompt = len(self.info["prompt"])
        scaling = self.config["text_config"]["logits_scaling"]
        for target, kv_type, flash, bound, tokens in CASES:
            with self.subTest(type=target, kv_type=kv_type, flash=flash):
                run = Run(self.engine, self.convert(target), self.dumps, self.samples, kv_type, flash)
                for got, name in ((run.features, "features"), (run.encoder, "encoder_output"),
                                  (run.projector, "projector_output")):
                    self.assertEqual(got.shape, self.want[name].shape, name)
                    self.assertLessEqual(nmse(got, self.want[name]), bound, name)
                # The engine's prompt is the class's: the teacher-forced logits' first rows are its
                # prompt's, every row through the tied head, the last as the engine computed it.
                self.assertEqual(run.hidden.shape, (prompt, self.embedding.shape[1]))
                logits = run.hidden.astype(np.float64) @ self.embedding.T.astype(np.float64) / scaling
                self.assertLessEqual(nmse(logits, self.want["logits"][:prompt]), bound)
                self.assertLessEqual(nmse(run.last_logits, self.want["logits"][prompt - 1]), bound)
                # The class stopped after 12 tokens; the engine goes on to its end token or budget.
                self.assertTrue(run.text.startswith(self.said(tokens)), (run.text[:80], self.said(tokens)))

    def test_a_batch_gives_each_clip_what_a_single_run_gives(self):
        # Dumps send a batch one clip at a time: the batched graphs run in a process without them.
        script = (
            "import sys, ctypes as C, numpy as np\n"
            "from engine import Engine, _RunParams, _SessionParams\n"
            "e = Engine(); lib = e.lib\n"
            "lib.transcribe_batch_full_text.restype = C.c_char_p\n"
            "lib.transcribe_full_text.restype = C.c_char_p\n"
            "waves = [np.load(p).astype(np.float32) for p in sys.argv[2:]]\n"
            "with e.load(sys.argv[1]) as m:\n"
            "    sp = _SessionParams(); lib.transcribe_session_params_init(C.byref(sp))\n"
            "    sp.n_threads = 2; sp.kv_type = 1\n"
            "    s = C.c_void_p(); e._check(lib.transcribe_session_init(m.handle, C.byref(sp), C.byref(s)), 's')\n"
            "    rp = _RunParams(); lib.transcribe_run_params_init(C.byref(rp)); rp.keep_special_tokens = True\n"
            "    for w in waves:\n"
            "        lib.transcribe_run(s, w.ctypes.data_as(C.POINTER(C.c_float)), len(w), C.byref(rp))\n"
            "        print(lib.transcribe_full_text(C.c_void_p(s.value)).hex())\n"
            "    ptrs = (C.POINTER(C.c_float) * len(waves))(*[w.ctypes.data_as(C.POINTER(C.c_float)) for w in waves])\n"
            "    counts = (C.c_int32 * len(waves))(*[len(w) for w in waves])\n"
            "    e._check(lib.transcribe_run_batch(s, ptrs, counts, len(waves), C.byref(rp)), 'batch')\n"
            "    for i in range(len(waves)):\n"
            "        print(lib.transcribe_batch_full_text(C.c_void_p(s.value), i).hex())\n"
            "    lib.transcribe_session_free(s)\n")
        files = []
        # The second clip is longer by a window of the projector's, so the prompts differ in length.
        for i, w in enumerate((self.samples, np.resize(self.samples, len(self.samples) + 30 * 160))):
            files.append(self.dir / f"wave{i}.npy")
            np.save(files[-1], w)
        env = {k: v for k, v in os.environ.items() if k != "TRANSCRIBE_DUMP_DIR"}
        r = subprocess.run([sys.executable, "-c", script, str(self.convert("f32")), *map(str, files)],
                           capture_output=True, text=True, env=env, cwd=Path(__file__).parent, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = [bytes.fromhex(line).decode(errors="replace") for line in r.stdout.split()]
        single, batch = texts[:2], texts[2:]
        self.assertTrue(batch[0].startswith(self.said()), (batch[0][:40], self.said()))
        for one, many in zip(single, batch):
            self.assertEqual(many[:40], one[:40])
        self.assertNotEqual(batch[1][:40], batch[0][:40])

    def test_the_other_types_load_and_run(self):
        for target in LOOSE:
            with self.subTest(type=target):
                run = Run(self.engine, self.convert(target), self.dumps, self.samples)
                self.assertLess(nmse(run.projector, self.want["projector_output"]), 0.5)
                self.assertNotEqual(run.text, "")

    def test_every_centred_frame_counts_as_the_extractor_counts_them(self):
        # The extractor keeps all n // hop + 1 frames and drops an odd last one when it stacks
        # pairs; the projector gives Q rows for every window begun.
        fe = json.loads((FIXTURE / "checkpoint" / "processor_config.json").read_text())["audio_processor"]
        hop, window = fe["melspec_kwargs"]["hop_length"], fe["projector_window_size"]
        queries = window // fe["projector_downsample_rate"]
        model = self.convert("f32")
        for n in (len(self.samples), len(self.samples) + hop, len(self.samples) + 2 * hop - 1):
            with self.subTest(samples=n):
                clip = np.ascontiguousarray(np.resize(self.samples, n))
                run = Run(self.engine, model, self.dumps, clip, 1, False)
                rows = (n // hop + 1) // 2
                self.assertEqual(run.features.shape[0], rows)
                self.assertEqual(run.projector.shape[0], -(-rows // window) * queries)

    def test_the_prompt_pieces_and_template_come_from_the_tokenizer(self):
        meta = metadata_of(self.convert("f32"))
        vocab = json.loads((FIXTURE / "checkpoint" / "tokenizer.json").read_text())
        ids = {**vocab["model"]["vocab"], **{t["content"]: t["id"] for t in vocab["added_tokens"]}}
        self.assertEqual(meta["tokenizer.ggml.pre"], "granite")
        self.assertEqual(meta["tokenizer.ggml.eos_token_id"], ids["<|end_of_text|>"])
        self.assertEqual(meta["stt.granite.audio_token_id"], ids["<|audio|>"])
        self.assertEqual(meta["tokenizer.chat_template"], (FIXTURE / "checkpoint" / "chat_template.jinja").read_text())
        # The class's prompt, as the engine must rebuild it: the audio rows sit right after the
        # user's role marker, one per projector row.
        first, count = self.info["audio_rows"]["first"], self.info["audio_rows"]["count"]
        self.assertEqual(self.info["prompt"][first - 1], "<|end_of_role|>")
        self.assertEqual(count, self.want["projector_output"].shape[0])

    def test_a_tied_save_takes_its_head_from_the_embedding_and_the_adapter_is_merged(self):
        # A tied save leaves the head out; another may store it as a copy of the embedding.
        copied = self.edited("stored_head", lambda c: None, lambda folder: with_head(folder, 1.0))
        for label, model in (("left out", self.convert("f32")), ("stored", self.convert("f32", copied))):
            with self.subTest(label):
                self.assertTrue(metadata_of(model)["stt.granite.decoder.tie_word_embeddings"])
                self.assertNotIn("dec.output.weight", tensors_of(model))
        written = tensors_of(self.convert("f32"))
        base = load_file(str(FIXTURE / "checkpoint" / "model.safetensors"))
        name = "language_model.model.layers.0.self_attn.k_proj.weight"
        # Projections the adapter leaves alone are the checkpoint's own.
        np.testing.assert_array_equal(written["dec.blocks.0.attn.k.weight"][1], base[name])
        self.assertFalse(np.array_equal(written["dec.blocks.0.attn.q.weight"][1],
                                        base[name.replace("k_proj", "q_proj")]))

    def test_an_adapter_saved_under_the_older_module_names_merges_the_same(self):
        def older(folder):
            path = folder / "adapter_model.safetensors"
            pairs = load_file(str(path))
            renamed = {k.replace("base_model.model.model.language_model.", "base_model.model.language_model.model."): v
                       for k, v in pairs.items()}
            self.assertNotEqual(set(renamed), set(pairs))
            save_file(renamed, str(path), metadata={"format": "pt"})

        folder = self.edited("older_adapter", lambda c: None, older)
        want, got = tensors_of(self.convert("f32")), tensors_of(self.convert("f32", folder))
        for name in ("dec.blocks.0.attn.q.weight", "dec.blocks.1.attn.v.weight"):
            np.testing.assert_array_equal(got[name][1], want[name][1])

    def edited(self, label: str, edit, files=None) -> Path:
        folder = self.dir / label
        if folder.exists():
            shutil.rmtree(folder)
        shutil.copytree(FIXTURE / "checkpoint", folder)
        config = json.loads((folder / "config.json").read_text())
        edit(config)
        (folder / "config.json").write_text(json.dumps(config))
        if files is not None:
            files(folder)
        return folder

    def test_layouts_the_engine_does_not_run_are_refused(self):
        keep = lambda c: None  # noqa: E731

        def untie(c):
            c["tie_word_embeddings"] = False

        def every_other(c):
            c["projector_config"]["cross_attention_frequency"] = 2

        def four_queries(c):
            c["downsample_rate"] = 3

        def biased(c):
            c["text_config"]["attention_bias"] = True

        def no_adapter(folder):
            (folder / "adapter_config.json").unlink()

        def dora(folder):
            a = json.loads((folder / "adapter_config.json").read_text())
            a["use_dora"] = True
            (folder / "adapter_config.json").write_text(json.dumps(a))

        cases = [("untied head", untie, None, "lm_head.weight"),
                 ("tied head that is not the embedding", keep, lambda folder: with_head(folder, 2.0), "differs"),
                 ("cross-attention every other layer", every_other, None, "cross_attention_frequency"),
                 ("four queries a window", four_queries, None, "downsample_rate"),
                 ("attention biases", biased, None, "attention_bias"),
                 ("adapter missing", keep, no_adapter, "has_lora_adapter"),
                 ("DoRA adapter", keep, dora, "use_dora")]
        for label, edit, files, says in cases:
            with self.subTest(label):
                folder = self.edited(label.replace(" ", "_"), edit, files)
                r = get_model(folder, self.dir / "refused.gguf", "--type", "f32")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(says, r.stderr)
                self.assertFalse((self.dir / "refused.gguf").exists())


if __name__ == "__main__":
    unittest.main()
