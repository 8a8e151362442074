"""FunASR-Nano: the reference checkpoint that transformers' own class made, converted by
scripts/get-model and run by the engine, held to the class's outputs on the same clip: the
filter banks, the audio tower, the adaptor, the logits over the processor's prompt and the greedy
answer."""
import json
import os
import shutil
import tempfile
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file, save_file

from reference import clear_dumps, nmse, read_dump, wav_samples
from support import EngineCase, ROOT, converted, get_model, metadata_of, tensors_of

REFERENCE = ROOT / "transcribe" / "tests" / "references" / "funasr_nano"
CHECKPOINT = REFERENCE / "checkpoint"
TOWER = "model.audio_tower.layers"

# Bounds on the normalised mean squared error of the tower's output, the adaptor's output and the
# prompt's logits, by type. F32 runs the engine's exact path (F32 caches, no flash attention in
# the decoder); the others its default one.
BOUNDS = {"f32": (1e-8, 1e-8, 1e-8, True), "f16": (1e-5, 1e-5, 1e-4, False), "q8_0": (1e-3, 1e-3, 0.01, False)}

# Dumps are switched on once per process, before the library reads the variable.
_DUMPS = tempfile.mkdtemp(prefix="funasr-nano-dumps-")
os.environ["TRANSCRIBE_DUMP_DIR"] = _DUMPS

from engine import Engine  # noqa: E402  (after the variable is set)


def _byte_of() -> dict[str, int]:
    """GPT-2's printable character of each byte, backwards: how a byte-level piece is read."""
    keep = [*range(ord("!"), ord("~") + 1), *range(0xA1, 0xAD), *range(0xAE, 0x100)]
    extra = iter(range(256, 512))
    return {(chr(b) if b in keep else chr(next(extra))): b for b in range(256)}


def said(ids, folder: Path = CHECKPOINT) -> bytes:
    """The bytes of a token list as the tokenizer decodes it (a random answer need not be UTF-8)."""
    doc = json.loads((folder / "tokenizer.json").read_text())
    by_id = {i: p for p, i in doc["model"]["vocab"].items()}
    table = _byte_of()
    return b"".join(bytes(table[ch] for ch in by_id[int(i)]) for i in ids)


class Run:
    """What one engine run of a clip gives: the dumped stages and the raw text."""

    def __init__(self, engine: Engine, path: Path, pcm: np.ndarray, exact: bool, language: str | None):
        clear_dumps(Path(_DUMPS))
        with engine.session(path, kv_type=1 if exact else 0, flash=not exact) as session:
            engine.run(session, pcm, language=language)
            self.text = engine.lib.transcribe_raw_text(session)
        self.features = read_dump(Path(_DUMPS), "frontend.fbank.lfr.cmvn.out")
        self.encoder = read_dump(Path(_DUMPS), "enc.tp_norm.out")
        self.adaptor = read_dump(Path(_DUMPS), "adaptor.out")
        # The decoder's last states over the whole prompt, and the head's scores at its last position.
        self.hidden = read_dump(Path(_DUMPS), "dec.out_before_head")
        self.last_logits = read_dump(Path(_DUMPS), "dec.logits_raw.prefill")


class FunAsrNanoAgainstTheClass(EngineCase):
    dumps = _DUMPS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(REFERENCE / "outputs.safetensors"))
        cls.info = json.loads((REFERENCE / "outputs.json").read_text())
        source = load_file(str(CHECKPOINT / "model.safetensors"))
        cls.embedding = source["model.language_model.embed_tokens.weight"]

    def convert(self, target: str, source: Path = CHECKPOINT) -> Path:
        return converted(self, source, self.dir / f"{source.name}-{target}.gguf", target)

    def run_engine(self, path: Path, exact: bool = True, language: str | None = "asked") -> Run:
        return Run(self.engine, path, wav_samples(REFERENCE / "input.wav"), exact,
                   self.info["prompt_request"]["language"] if language == "asked" else language)

    def test_the_engine_gives_the_class_outputs_at_every_type(self):
        prompt = len(self.info["prompt"])
        answer = said(self.want["generated"][:-1])  # without the end token
        self.assertEqual(int(self.want["generated"][-1]), self.info["eos_token_id"])
        for target, (tower_bound, adaptor_bound, logits_bound, exact) in BOUNDS.items():
            with self.subTest(type=target):
                run = self.run_engine(self.convert(target), exact)
                self.assertLess(nmse(run.features, self.want["features"]), 1e-8)
                self.assertLess(nmse(run.encoder, self.want["encoder_output"]), tower_bound)
                self.assertLess(nmse(run.adaptor, self.want["projector_output"]), adaptor_bound)
                # The engine prefills the processor's prompt: the class's logits at those positions, through
                # the tied head.
                self.assertEqual(run.hidden.shape[0], prompt)
                self.assertLess(nmse(run.hidden @ self.embedding.T, self.want["logits"][:prompt]), logits_bound)
                self.assertLess(nmse(run.last_logits, self.want["logits"][prompt - 1]), logits_bound)
                self.assertEqual(run.text, answer)

    def test_without_a_language_the_instruction_names_none(self):
        run = self.run_engine(self.convert("f32"), language=None)
        self.assertEqual(run.hidden.shape[0], self.info["prompt_without_language"])
        self.assertLess(nmse(run.last_logits, self.want["plain_last_logits"]), 1e-8)

    def test_the_file_keeps_the_published_tables_and_keys(self):
        out = self.convert("f32")
        written, meta = tensors_of(out), metadata_of(out)
        source = load_file(str(CHECKPOINT / "model.safetensors"))
        def fused(layer: int, leaf: str) -> np.ndarray:
            return np.concatenate([source[f"{TOWER}.{layer}.self_attn.{p}_proj.{leaf}"] for p in "qkv"])

        # The transcription layers, then the timestamp layers, each stack ending in its norm.
        for want, dst in ((fused(0, "weight"), "enc.encoders0.0.attn.qkv.weight"),
                          (fused(3, "bias"), "enc.tp_encoders.0.attn.qkv.bias"),
                          (source[f"{TOWER}.2.mlp.fc2.weight"], "enc.encoders.1.ffn.fc2.weight"),
                          (source[f"{TOWER}.2.final_layernorm.bias"], "enc.after_norm.bias"),
                          (source[f"{TOWER}.4.final_layernorm.weight"], "enc.tp_norm.weight"),
                          (source[f"{TOWER}.1.self_attn.fsmn.conv.weight"], "enc.encoders.0.attn.fsmn.weight"),
                          (source["model.multi_modal_projector.layers.1.self_attn.o_proj.bias"],
                           "adaptor.blocks.1.attn.out.bias"),
                          (source["model.language_model.layers.1.self_attn.k_norm.weight"],
                           "dec.layers.1.attn.k_norm.weight")):
            with self.subTest(dst):
                np.testing.assert_array_equal(written[dst][1], want)
        self.assertNotIn("lm_head.weight", written)
        family = "stt.funasr_nano."
        for key, value in ((family + "encoder.n_blocks", 3), (family + "encoder.tp_blocks", 2),
                           (family + "encoder.d_input", 560), (family + "adaptor.use_low_frame_rate", False),
                           (family + "adaptor.pre_ffn_dim", 48), (family + "decoder.n_kv_heads", 1),
                           ("stt.frontend.upscale_samples", False), ("stt.frontend.lfr_n", 6),
                           ("stt.frontend.win_length", 400),
                           ("tokenizer.ggml.eos_token_id", self.info["eos_token_id"])):
            with self.subTest(key):
                self.assertEqual(meta[key], value)
        self.assertEqual(meta["tokenizer.chat_template"], (CHECKPOINT / "chat_template.jinja").read_text())

    def edited(self, label: str, config=None, drop=(), change=None, add=None) -> Path:
        """A copy of the fixture's checkpoint with config.json entries set (a dotted key reaches into a
        section), tensors dropped, changed or added."""
        folder = self.dir / label
        shutil.copytree(CHECKPOINT, folder)
        doc = json.loads((folder / "config.json").read_text())
        for key, value in (config or {}).items():
            *path, leaf = key.split(".")
            place = doc
            for part in path:
                place = place[part]
            place[leaf] = value
        (folder / "config.json").write_text(json.dumps(doc))
        weights = load_file(str(folder / "model.safetensors"))
        for name in drop:
            del weights[name]
        for name, f in (change or {}).items():
            weights[name] = np.ascontiguousarray(f(weights[name]))
        for name, f in (add or {}).items():
            weights[name] = np.ascontiguousarray(f(weights))
        save_file(weights, str(folder / "model.safetensors"))
        return folder

    def test_a_stored_copy_of_the_tied_head_converts_as_the_token_table(self):
        embed = "model.language_model.embed_tokens.weight"
        folder = self.edited("stored-head", add={"lm_head.weight": lambda w: w[embed].copy()})
        plain, stored = tensors_of(self.convert("q8_0")), tensors_of(self.convert("q8_0", folder))
        self.assertEqual(sorted(plain), sorted(stored))
        for name in plain:
            np.testing.assert_array_equal(stored[name][1], plain[name][1])

    def test_a_token_table_padded_past_the_tokenizer_gets_pieces_no_text_becomes(self):
        # Qwen's published tables are rounded up past the tokenizer's last id; the rows are never said.
        embed = "model.language_model.embed_tokens.weight"
        rows = self.embedding.shape[0]
        folder = self.edited("padded", {"text_config.vocab_size": rows + 16},
                             change={embed: lambda w: np.concatenate([w, np.zeros((16, w.shape[1]), w.dtype)])})
        out = self.convert("f32", folder)
        meta = metadata_of(out)
        self.assertEqual(len(meta["tokenizer.ggml.tokens"]), rows + 16)
        self.assertEqual(meta["tokenizer.ggml.tokens"][rows], f"<|unused_{rows}|>")
        self.assertEqual(meta["tokenizer.ggml.token_type"][rows:], [3] * 16)
        self.assertEqual(self.run_engine(out).text, said(self.want["generated"][:-1]))

    def test_refusals_name_what_is_wrong(self):
        embed = "model.language_model.embed_tokens.weight"
        k = f"{TOWER}.1.self_attn.k_proj.weight"
        cases = [
            ("missing", {}, [k], None, None, f"lacks tensor \"{k}\""),
            ("misshapen", {}, (), {k: lambda w: w[:, :16]}, None, f"tensor \"{k}\" has shape [32, 16]"),
            ("untied", {"tie_word_embeddings": False, "text_config.tie_word_embeddings": False}, (), None,
             {"lm_head.weight": lambda w: w[embed] * 2}, "tie_word_embeddings false"),
            ("other-head", {}, (), None, {"lm_head.weight": lambda w: w[embed] * 2}, "lm_head.weight differs"),
            ("no-timestamp-layers", {"audio_config.num_timestamp_prediction_layers": 0}, (), None, None,
             "\"num_timestamp_prediction_layers\" is 0"),
            ("gelu-adaptor", {"adaptor_config.hidden_act": "gelu"}, (), None, None, "\"hidden_act\" is 'gelu'"),
            ("biased-attention", {"text_config.attention_bias": True}, (), None, None, "\"attention_bias\" is True"),
            ("scaled-rope", {"text_config.rope_parameters": {"rope_type": "linear", "rope_theta": 1e6, "factor": 2.0}},
             (), None, None, 'rope_type "linear"'),
        ]
        for label, config, drop, change, add, message in cases:
            with self.subTest(label):
                folder = self.edited(label, config, drop, change, add)
                r = get_model(folder, self.dir / f"{label}.gguf", "--type", "q4_0")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse((self.dir / f"{label}.gguf").exists())


if __name__ == "__main__":
    unittest.main()
