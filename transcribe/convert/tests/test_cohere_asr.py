"""Cohere ASR: the reference checkpoint that transformers' own class made, converted by
scripts/get-model and run by the engine, held to the class's outputs on the same clip."""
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

REFERENCE = ROOT / "transcribe" / "tests" / "references" / "cohere_asr"
CHECKPOINT = REFERENCE / "checkpoint"
PROMPT_LENGTH = 10

# Bounds on the normalised mean squared error of the encoder output and the logits, by type.
# F32 runs the engine's exact path (F32 caches, no flash attention, whose position mask is F16);
# the others its default one. The random decoder's attention is nearly one-hot, so Q8_0 moves
# whole rows of the prompt's logits, though never the greedy tokens (their margin is about 1).
BOUNDS = {"f32": (1e-8, 1e-8, True), "f16": (1e-5, 1e-4, False), "q8_0": (1e-3, 0.15, False)}

# Dumps are switched on once per process, before the library reads the variable.
_DUMPS = tempfile.mkdtemp(prefix="cohere-dumps-")
os.environ["TRANSCRIBE_DUMP_DIR"] = _DUMPS

from engine import Engine  # noqa: E402  (after the variable is set)


def samples() -> np.ndarray:
    return wav_samples(REFERENCE / "input.wav")


def dump(name: str) -> np.ndarray:
    return read_dump(Path(_DUMPS), name)


def pieces() -> list[str]:
    doc = json.loads((CHECKPOINT / "tokenizer.json").read_text())
    by_id = {i: p for p, i in doc["model"]["vocab"].items()}
    by_id.update({a["id"]: a["content"] for a in doc["added_tokens"]})
    return [by_id[i] for i in range(len(by_id))]


def said(ids) -> str:
    """The engine's raw text of a token list: the pieces joined, word marks as spaces."""
    table = pieces()
    return "".join(table[int(i)] for i in ids).replace("▁", " ")


class Run:
    """What one engine run of the clip gives: the dumped stages and the raw text."""

    def __init__(self, engine: Engine, path: Path, new_tokens: int, exact: bool):
        clear_dumps(Path(_DUMPS))
        # The class's generate() stops after that many tokens, as the budget ends the engine's run.
        with engine.session(path, kv_type=1 if exact else 0, flash=not exact,
                            n_ctx=PROMPT_LENGTH + new_tokens) as session:
            engine.run(session, samples(), truncated_ok=True, language="en")
            self.text = engine.lib.transcribe_raw_text(session).decode()
        self.features = dump("enc.mel.in").T
        self.encoder = dump("enc.final")
        self.logits = dump("dec.logits_raw")


class CohereAsrAgainstTheClass(EngineCase):
    dumps = _DUMPS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(REFERENCE / "outputs.safetensors"))
        cls.info = json.loads((REFERENCE / "outputs.json").read_text())

    def convert(self, target: str, source: Path = CHECKPOINT) -> Path:
        return converted(self, source, self.dir / f"{source.name}-{target}.gguf", target)

    def run_engine(self, path: Path, exact: bool = True) -> Run:
        return Run(self.engine, path, len(self.want["generated"]), exact)

    def test_the_engine_gives_the_class_outputs_at_every_type(self):
        valid = self.info["features_valid"]
        for target, (encoder_bound, logits_bound, exact) in BOUNDS.items():
            with self.subTest(type=target):
                run = self.run_engine(self.convert(target), exact)
                self.assertLess(nmse(run.features[:valid], self.want["features"][:valid]), 1e-8)
                self.assertLess(nmse(run.encoder, self.want["encoder_output"]), encoder_bound)
                # The engine prefills the processor's prompt: the class's logits at those positions.
                self.assertLess(nmse(run.logits, self.want["logits"][:PROMPT_LENGTH]), logits_bound)
                self.assertEqual(run.text, said(self.want["generated"]))

    def test_a_scaled_input_is_run_as_the_class_runs_it(self):
        want = load_file(str(REFERENCE / "scaled_input.safetensors"))
        doc = json.loads((CHECKPOINT / "config.json").read_text())
        doc["encoder_config"]["scale_input"] = True
        out = self.convert("f32", self.edited("scaled", config={"encoder_config": doc["encoder_config"]}))
        self.assertIs(metadata_of(out)["stt.cohere.encoder.xscaling"], True)
        run = self.run_engine(out)
        self.assertLess(nmse(run.encoder, want["encoder_output"]), 1e-8)
        # Unscaled, the blocks see other inputs: the bound tells the two apart.
        self.assertGreater(nmse(run.encoder, self.want["encoder_output"]), 1e-4)
        self.assertLess(nmse(run.logits, want["logits"][:PROMPT_LENGTH]), 1e-8)
        self.assertEqual(run.text, said(want["generated"]))

    def test_the_file_keeps_the_published_tables_and_keys(self):
        out = self.convert("f32")
        written, meta = tensors_of(out), metadata_of(out)
        source = load_file(str(CHECKPOINT / "model.safetensors"))
        for src, dst in (("model.transf_decoder._embedding.position_embedding.pos_enc", "dec.embed.pos_enc"),
                         ("model.encoder_decoder_proj.weight", "enc_dec_proj.weight"),
                         ("log_softmax.mlp.layer0.weight", "head.weight"),
                         ("model.transf_decoder._decoder.layers.1.second_sub_layer.key_net.weight",
                          "dec.blocks.1.cross_attn.k.weight"),
                         ("model.encoder.layers.1.self_attn.pos_bias_v", "enc.blocks.1.attn.pos_bias_v")):
            with self.subTest(dst):
                np.testing.assert_array_equal(written[dst][1], source[src])
        for key, value in (("stt.cohere.head.tied_weights", False), ("stt.cohere.head.log_softmax", False),
                           ("stt.cohere.decoder.max_seq_len", 64), ("stt.cohere.encoder.d_model", 48),
                           ("stt.cohere.decoder.hidden_size", 32), ("stt.frontend.dither", 0.0),
                           ("stt.frontend.pad_mode", "constant"), ("tokenizer.ggml.eos_token_id", 3)):
            with self.subTest(key):
                self.assertEqual(meta[key], value)
        self.assertIn("en", meta["general.languages"])

    def edited(self, label: str, config=None, drop=(), change=None) -> Path:
        """A copy of the fixture's checkpoint with config.json entries set, tensors dropped or changed."""
        folder = self.dir / label
        shutil.copytree(CHECKPOINT, folder)
        doc = json.loads((folder / "config.json").read_text())
        doc.update(config or {})
        (folder / "config.json").write_text(json.dumps(doc))
        weights = load_file(str(folder / "model.safetensors"))
        for name in drop:
            del weights[name]
        for name, f in (change or {}).items():
            weights[name] = np.ascontiguousarray(f(weights[name]))
        save_file(weights, str(folder / "model.safetensors"))
        return folder

    def test_a_tied_checkpoint_uses_the_token_table_as_its_head(self):
        embed = "model.transf_decoder._embedding.token_embedding.weight"
        table = load_file(str(CHECKPOINT / "model.safetensors"))[embed]
        folder = self.edited("tied", {"tie_word_embeddings": True}, drop=["log_softmax.mlp.layer0.weight"])
        out = self.convert("f32", folder)
        self.assertNotIn("head.weight", tensors_of(out))
        self.assertEqual(metadata_of(out)["stt.cohere.head.tied_weights"], True)
        run = self.run_engine(out)
        bias = load_file(str(CHECKPOINT / "model.safetensors"))["log_softmax.mlp.layer0.bias"]
        # The decoder's last state against the table, as the class's tied head takes it.
        state = dump("dec.out_before_head")
        self.assertLess(nmse(run.logits, state @ table.T + bias), 1e-10)

    def test_refusals_name_what_is_wrong(self):
        proj = "model.encoder_decoder_proj.weight"
        cases = [
            ("missing", {}, [proj], None, f"lacks tensor \"{proj}\""),
            ("misshapen", {}, (), {proj: lambda w: w[:, :40]}, f"tensor \"{proj}\" has shape [32, 40]"),
            ("grouped", {"num_key_value_heads": 1}, (), None, "num_key_value_heads 1"),
            ("gelu", {"hidden_act": "gelu"}, (), None, "hidden_act \"gelu\""),
        ]
        for label, config, drop, change, message in cases:
            with self.subTest(label):
                folder = self.edited(label, config, drop, change)
                r = get_model(folder, self.dir / f"{label}.gguf", "--type", "q8_0")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse((self.dir / f"{label}.gguf").exists())


if __name__ == "__main__":
    unittest.main()
