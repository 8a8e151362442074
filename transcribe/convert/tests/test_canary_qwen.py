"""Canary-Qwen (NeMo's SALM) converted from the config.json and model.safetensors its save_pretrained wrote,
and run by the engine: held to what NeMo's own class gave on the same checkpoint and clip."""
import json
import shutil
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file, save_file

from engine import Engine
from reference import DumpsCase, clear_dumps, nmse, read_dump, wav_samples
from hub_stand import ServingHub
from support import ROOT, converted, get_model, metadata_of, tensors_of

FIXTURE = ROOT / "transcribe" / "tests" / "references" / "canary_qwen"
CHECKPOINT = FIXTURE / "checkpoint"
ALL = None
# Each case: the type, the session's cache type (1 = F32, 0 = the default F16), whether flash
# attention runs, the largest normalised squared error the features, the encoder, the projection
# and the logits may leave, and how many of the class's greedy tokens the run must give (ALL: the
# whole answer and its end). Only the F32 path without flash attention and with an F32 cache is held
# to 1e-8; the class's greedy path wins each token by 0.07 in logit at its narrowest.
CASES = [("f32", 1, False, 1e-8, ALL), ("f32", 0, True, 1e-5, ALL), ("f16", 0, True, 2e-5, ALL),
         ("q8_0", 0, True, 1e-2, 4)]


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
    """One transcription of the fixture's clip, and the dumps it left."""

    def __init__(self, engine: Engine, model_file: Path, dumps: Path, samples: np.ndarray, kv_type: int, flash: bool):
        clear_dumps(dumps)
        with engine.session(model_file, kv_type=kv_type, flash=flash) as session:
            self.status = engine.run(session, samples, truncated_ok=True)
            self.raw = engine.lib.transcribe_raw_text(session)
        self.features = read_dump(dumps, "enc.mel.in").T  # frames x mels, as the class's
        self.encoder = read_dump(dumps, "enc.block.1.out")  # the last of the two blocks
        self.projected = read_dump(dumps, "perception.proj.out")
        self.hidden = read_dump(dumps, "dec.out_before_head")


class CanaryQwenConversion(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(FIXTURE / "outputs.safetensors"))
        cls.info = json.loads((FIXTURE / "outputs.json").read_text())
        cls.samples = np.ascontiguousarray(wav_samples(FIXTURE / "input.wav"))
        cls.vocab = json.loads((CHECKPOINT / "tokenizer.json").read_text())
        cls.pieces = {i: p for p, i in cls.vocab["model"]["vocab"].items()}
        cls.pieces.update({t["id"]: t["content"] for t in cls.vocab["added_tokens"]})
        cls.embedding = load_file(str(CHECKPOINT / "model.safetensors"))["embed_tokens.weight"]

    def convert(self, target: str, source: Path = CHECKPOINT, label: str | None = None) -> Path:
        return converted(self, source, self.dir / f"{label or source.name}-{target}.gguf", target)

    def said(self, tokens: list[int]) -> bytes:
        """Tokens as the engine's raw text: every piece's bytes."""
        bytes_of = byte_decoder()
        added = {t["id"] for t in self.vocab["added_tokens"]}
        return b"".join(self.pieces[t].encode() if t in added else bytes(bytes_of[ch] for ch in self.pieces[t])
                        for t in tokens)

    def test_every_type_gives_the_class_features_encoder_projection_logits_and_tokens(self):
        rows = self.info["prompt_rows"]
        tokens = [int(t) for t in self.want["generated"]]
        self.assertEqual(tokens[-1], self.info["eos_token_id"], "the fixture's answer ends on the end token")
        for target, kv_type, flash, bound, length in CASES:
            with self.subTest(type=target, kv_type=kv_type, flash=flash):
                run = Run(self.engine, self.convert(target), self.dumps, self.samples, kv_type, flash)
                self.assertEqual(run.features.shape, self.want["features"].shape)
                self.assertLessEqual(nmse(run.features, self.want["features"]), 1e-8)
                self.assertEqual(run.encoder.shape, self.want["encoder_output"].shape)
                self.assertLessEqual(nmse(run.encoder, self.want["encoder_output"]), bound)
                self.assertEqual(run.projected.shape, self.want["projected"].shape)
                self.assertLessEqual(nmse(run.projected, self.want["projected"]), bound)
                # The engine's prompt is the class's: the prefill's rows, through the tied head, are
                # the teacher-forced pass's rows of the prompt and the audio.
                self.assertEqual(run.hidden.shape, (rows, self.embedding.shape[1]))
                self.assertLessEqual(nmse(run.hidden @ self.embedding.T, self.want["logits"][:rows]), bound)
                if length is ALL:
                    self.assertEqual(run.status, 0)
                    self.assertEqual(run.raw, self.said(tokens[:-1]))
                else:
                    self.assertEqual(run.raw[:len(self.said(tokens[:length]))], self.said(tokens[:length]))

    def test_the_file_names_the_class_audio_tag_and_end_token(self):
        meta = metadata_of(self.convert("f32"))
        self.assertEqual(meta["stt.canary_qwen.perception.audio_locator_id"], self.info["audio_locator_id"])
        self.assertEqual(meta["tokenizer.ggml.eos_token_id"], self.info["eos_token_id"])
        self.assertEqual(meta["stt.canary_qwen.decoder.vocab_size"], self.embedding.shape[0])
        self.assertEqual(len(meta["tokenizer.ggml.tokens"]), self.embedding.shape[0])

    def copy(self, label: str, keep=("config.json", "model.safetensors", "llm_backbone", "tokenizer.json",
                                     "tokenizer_config.json")) -> Path:
        # Named as the fixture's folder, whose name the model file takes as its variant.
        work = self.dir / label / "checkpoint"
        shutil.rmtree(work.parent, ignore_errors=True)
        work.mkdir(parents=True)
        for name in keep:
            src = CHECKPOINT / name
            (shutil.copytree if src.is_dir() else shutil.copy)(src, work / name)
        return work

    def edit_config(self, folder: Path, edit) -> Path:
        config = json.loads((folder / "config.json").read_text())
        edit(config)
        (folder / "config.json").write_text(json.dumps(config))
        return folder

    def test_only_the_checkpoint_own_language_model_files_are_read_beside_the_weights(self):
        # As the NeMo that saved the published model wrote it: without model_type.
        old = self.edit_config(self.copy("old"), lambda c: (c.pop("model_type"), c.pop("architectures")))
        self.assertEqual(self.convert("f32", old, "old").read_bytes(), self.convert("f32").read_bytes())
        # A pretrained_llm that is a path is not followed, nor a link out of the folder.
        llm = self.dir / "qwen3-tiny"
        shutil.rmtree(llm, ignore_errors=True)
        shutil.copytree(CHECKPOINT / "llm_backbone", llm)
        for name in ("tokenizer.json", "tokenizer_config.json"):
            shutil.copy(CHECKPOINT / name, llm / name)
        bare = self.edit_config(self.copy("bare", ("config.json", "model.safetensors")),
                                lambda c: c.__setitem__("pretrained_llm", str(llm)))
        linked = self.copy("linked", ("config.json", "model.safetensors", "tokenizer.json", "tokenizer_config.json"))
        (linked / "llm_backbone").symlink_to(llm)
        for folder, says in ((bare, f"pretrained_llm '{llm}' is not a hub id, and {bare} has no "
                                    "llm_backbone/config.json and tokenizer.json"),
                             (linked, "outside the folder")):
            with self.subTest(folder.parent.name):
                r = get_model(folder, self.dir / "refused.gguf")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(says, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    def test_from_the_hub_the_language_model_comes_from_the_repository_pretrained_llm_names(self):
        # As published: the SALM's repository holds its config.json and weights, and its tokenizer and
        # the Qwen3's config.json are those of the repository pretrained_llm names (Qwen/Qwen3-1.7B).
        salm = self.copy("hub-salm", ("config.json", "model.safetensors"))
        llm = self.dir / "hub-llm"
        shutil.rmtree(llm, ignore_errors=True)
        shutil.copytree(CHECKPOINT / "llm_backbone", llm)
        for name in ("tokenizer.json", "tokenizer_config.json"):
            shutil.copy(CHECKPOINT / name, llm / name)
        repo, named = "nvidia/canary-qwen-2.5b", json.loads((CHECKPOINT / "config.json").read_text())["pretrained_llm"]
        with ServingHub(repo, {"main": salm}, others={named: llm}) as hub:
            out = self.dir / "hub.gguf"
            env = {"HF_ENDPOINT": hub.endpoint, "HF_HOME": str(self.dir / "hf")}
            r = get_model(repo, out, "--type", "f32", env=env)
            self.assertEqual(r.returncode, 0, r.stderr)
        got, want = metadata_of(out), metadata_of(self.convert("f32"))
        self.assertEqual(got.pop("stt.variant"), "canary-qwen-2.5b")
        want.pop("stt.variant")
        self.assertEqual(got, want)
        self.assertEqual({k: (t, d.tobytes()) for k, (t, d, _) in tensors_of(out).items()},
                         {k: (t, d.tobytes()) for k, (t, d, _) in tensors_of(self.convert("f32")).items()})
        # Without the language model's repository: one line that names it.
        with ServingHub(repo, {"main": salm}) as hub:
            r = get_model(repo, self.dir / "refused.gguf", env={"HF_ENDPOINT": hub.endpoint,
                                                                 "HF_HOME": str(self.dir / "hf-bare")})
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn(f"the language model config.json names: {named}", r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)

    def test_an_unmerged_or_missing_adapter_is_not_the_class(self):
        # Each LoRA pair changes the projection it adapts: a checkpoint whose pairs are zero gives
        # another model file, and one without the pairs is refused.
        weights = load_file(str(CHECKPOINT / "model.safetensors"))
        zero = self.copy("zero-lora", ("config.json", "llm_backbone", "tokenizer.json", "tokenizer_config.json"))
        save_file({k: np.zeros_like(v) if ".lora_B." in k else v for k, v in weights.items()},
                  str(zero / "model.safetensors"))
        run = Run(self.engine, self.convert("f32", zero, "zero"), self.dumps, self.samples, 1, False)
        self.assertGreater(nmse(run.hidden @ self.embedding.T, self.want["logits"][:self.info["prompt_rows"]]), 1e-4)
        bare = self.copy("no-lora", ("config.json", "llm_backbone", "tokenizer.json", "tokenizer_config.json"))
        save_file({k: v for k, v in weights.items() if ".lora_" not in k}, str(bare / "model.safetensors"))
        r = get_model(bare, self.dir / "refused.gguf")
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("holds no lora_A and lora_B", r.stderr)

    def test_layouts_the_engine_does_not_run_are_refused_in_one_line(self):
        def put(path, value):
            def edit(c):
                for key in path[:-1]:
                    c = c[key]
                if value is None:
                    c.pop(path[-1])
                else:
                    c[path[-1]] = value
            return edit

        conformer = {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "d_model": 24}
        cases = [
            ("prompt format", put(["prompt_format"], "llama3"), "prompt_format 'llama3'"),
            ("adapter", put(["perception", "modality_adapter"], conformer), "_target_ "
             "'nemo.collections.asr.modules.ConformerEncoder' is not a Canary-Qwen"),
            ("DoRA", put(["lora", "use_dora"], True), "use_dora true (DoRA)"),
            ("limited context", put(["perception", "encoder", "att_context_size"], [70, 13]), "att_context_size"),
            ("channels", put(["perception", "encoder", "subsampling_conv_channels"], 16), "has shape [8, 1, 3, 3]"),
            ("output width", put(["perception", "output_dim"], 48), "output_dim 48"),
            ("no LLM", put(["pretrained_llm"], "no-such-folder"), "pretrained_llm 'no-such-folder'"),
            ("chunked", put(["encoder_chunk_size_seconds"], 30.0), "encoder_chunk_size_seconds"),
            ("not a SALM", put(["audio_locator_tag"], None), "without audio_locator_tag is not a SALM"),
        ]
        for label, edit, says in cases:
            with self.subTest(label):
                folder = self.copy(label.replace(" ", "_"))
                if label == "no LLM":
                    shutil.rmtree(folder / "llm_backbone")
                r = get_model(self.edit_config(folder, edit), self.dir / "refused.gguf")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(says, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
