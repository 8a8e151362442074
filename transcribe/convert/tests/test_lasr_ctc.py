"""LASR CTC (MedASR): the reference checkpoint that transformers' own class made, converted by
scripts/get-model and run by the engine, held to the class's outputs on the same clip."""
import ctypes as C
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

REFERENCE = ROOT / "transcribe" / "tests" / "references" / "lasr_ctc"
CHECKPOINT = REFERENCE / "checkpoint"
FRAME_MS = 40
# The tokenizer's special tokens, which the class's batch_decode(skip_special_tokens=True) leaves out.
WITHHELD = (1, 2)

# The fixture with the word mark's bias raised by 6 (ctc_head.bias[3] += 6): the class's generate()
# and its batch_decode(skip_special_tokens=True) on the same clip.
WORD_MARK_BIAS = 6.0
WORD_MARK_FRAMES = [3, 3, 3, 39, 34, 3, 3, 3, 34, 2, 26, 34, 3, 34, 53, 7, 2, 7, 53, 53, 7, 26, 26, 47, 28, 53, 50,
                    26, 53, 53, 23, 36, 24, 36]
WORD_MARK_TEXT = "to ogo one00ne0güineergnedqeq"

# Bounds on the normalised mean squared error against the class, by type; and whether the
# per-frame arg max must be the class's. Its smallest margin along the clip is about 0.1, and
# the class itself moves by 4e-4 with its weights rounded to Q8_0, so one frame may turn there.
BOUNDS = {"f32": (1e-8, True), "f16": (1e-4, True), "q8_0": (3e-3, False)}

# Dumps are switched on once per process, before the library reads the variable.
_DUMPS = tempfile.mkdtemp(prefix="lasr-dumps-")
os.environ["TRANSCRIBE_DUMP_DIR"] = _DUMPS

from engine import Engine  # noqa: E402  (after the variable is set)


class _Token(C.Structure):
    _fields_ = [("struct_size", C.c_uint64), ("id", C.c_int32), ("p", C.c_float), ("t0_ms", C.c_int64),
                ("t1_ms", C.c_int64), ("segment", C.c_int32), ("word", C.c_int32), ("text", C.c_char_p)]


def samples() -> np.ndarray:
    return wav_samples(REFERENCE / "input.wav")


def dump(name: str) -> np.ndarray:
    return read_dump(Path(_DUMPS), name)


def collapsed(frames) -> tuple[list[int], list[int]]:
    """The class's frames with repeats merged and blanks dropped, and the frame each token starts at."""
    ids, starts, last = [], [], None
    for t, k in enumerate(int(f) for f in frames):
        if k != last and k != 0:
            ids.append(k)
            starts.append(t)
        last = k
    return ids, starts


class Run:
    """What one engine run of the clip gives: the dumped stages, the token records and the transcript."""

    def __init__(self, engine: Engine, path: Path):
        clear_dumps(Path(_DUMPS))
        lib = engine.lib
        lib.transcribe_n_tokens.argtypes = [C.c_void_p]
        lib.transcribe_get_token.argtypes = [C.c_void_p, C.c_int32, C.POINTER(_Token)]
        with engine.session(path) as session:
            engine.run(session, samples())
            self.full_text = lib.transcribe_full_text(session).decode()
            self.tokens = []
            for i in range(lib.transcribe_n_tokens(session)):
                t = _Token(struct_size=C.sizeof(_Token))
                engine._check(lib.transcribe_get_token(session, i, C.byref(t)), "token")
                self.tokens.append((t.id, t.t0_ms, t.t1_ms))
        self.features = dump("mel.in")
        self.encoder = dump("dec.enc_out")
        self.logits = dump("enc.ctc_logits").T


class LasrCtcAgainstTheClass(EngineCase):
    dumps = _DUMPS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(REFERENCE / "outputs.safetensors"))

    def convert(self, target: str, source: Path = CHECKPOINT) -> Path:
        return converted(self, source, self.dir / f"{source.name}-{target}.gguf", target)

    def test_the_engine_gives_the_class_outputs_at_every_type(self):
        ids, starts = collapsed(self.want["frames"])
        self.assertEqual(ids, self.want["generated"].tolist())
        kept = [(k, FRAME_MS * t, FRAME_MS * (t + 1)) for k, t in zip(ids, starts) if k not in WITHHELD]
        for target, (bound, same_tokens) in BOUNDS.items():
            with self.subTest(type=target):
                run = Run(self.engine, self.convert(target))
                self.assertLess(nmse(run.features, self.want["features"]), 1e-8)
                self.assertLess(nmse(run.encoder, self.want["encoder_output"]), bound)
                self.assertLess(nmse(run.logits, self.want["logits"]), bound)
                if same_tokens:
                    self.assertEqual(run.logits.argmax(axis=1).tolist(), self.want["frames"].tolist())
                    self.assertEqual(run.tokens, kept)

    def test_the_file_keeps_the_published_tables_and_keys(self):
        out = self.convert("q8_0")
        written, meta = tensors_of(out), metadata_of(out)
        source = load_file(str(CHECKPOINT / "model.safetensors"))
        for src, dst in (("encoder.subsampler.conv_1.weight", "enc.subsampling.conv_1.weight"),
                         ("encoder.layers.1.conv.norm.running_var", "enc.blocks.1.conv_bn.running_var"),
                         ("encoder.layers.0.norm_out.weight", "enc.blocks.0.norm_post.weight"),
                         ("ctc_head.bias", "ctc.proj.bias")):
            with self.subTest(dst):
                self.assertEqual(written[dst][0], "F32")
                np.testing.assert_array_equal(written[dst][1], source[src])
        self.assertEqual(written["enc.blocks.0.attn_k.weight"][2], [32, 32])
        self.assertEqual(written["ctc.proj.weight"][2], [1, 32, 63])
        for key, value in (("general.architecture", "medasr"), ("stt.medasr.encoder.ff_residual_w0", 1.5),
                           ("stt.medasr.encoder.conv_residual_w0", 2.0), ("stt.medasr.encoder.sub_kernel", 5),
                           ("stt.medasr.encoder.sub_channels", 16), ("stt.medasr.ctc.blank_id", 0),
                           ("stt.frontend.pad_mode", "none"), ("tokenizer.ggml.model", "unigram")):
            with self.subTest(key):
                self.assertEqual(meta[key], value)
        self.assertAlmostEqual(meta["stt.medasr.encoder.layer_norm_eps"], 1e-3, delta=1e-10)

    def edited(self, label: str, encoder=None, drop=(), change=None, processor=None) -> Path:
        """A copy of the fixture's checkpoint with encoder or processor settings, tensors dropped or changed."""
        folder = self.dir / label
        shutil.copytree(CHECKPOINT, folder)
        doc = json.loads((folder / "config.json").read_text())
        doc["encoder_config"].update(encoder or {})
        (folder / "config.json").write_text(json.dumps(doc))
        doc = json.loads((folder / "processor_config.json").read_text())
        doc["feature_extractor"].update(processor or {})
        (folder / "processor_config.json").write_text(json.dumps(doc))
        weights = load_file(str(folder / "model.safetensors"))
        for name in drop:
            del weights[name]
        for name, f in (change or {}).items():
            weights[name] = np.ascontiguousarray(f(weights[name]))
        save_file(weights, str(folder / "model.safetensors"))
        return folder

    def test_a_lone_word_mark_is_the_space_between_words(self):
        def raised(bias):
            bias = bias.copy()
            bias[3] += np.float32(WORD_MARK_BIAS)
            return bias

        folder = self.edited("word-mark", change={"ctc_head.bias": raised})
        run = Run(self.engine, self.convert("f32", folder))
        self.assertEqual(run.logits.argmax(axis=1).tolist(), WORD_MARK_FRAMES)
        self.assertEqual(run.full_text, WORD_MARK_TEXT)

    def test_refusals_name_what_is_wrong(self):
        conv = "encoder.layers.1.conv.depthwise_conv.weight"
        cases = [
            ("missing", {}, [conv], None, None, f"lacks tensor \"{conv}\""),
            ("misshapen", {}, (), {conv: lambda w: w[:, :, :31]}, None, f"tensor \"{conv}\" has shape [32, 1, 31]"),
            ("biased", {"attention_bias": True}, (), None, None, "\"attention_bias\" True"),
            ("gelu", {"hidden_act": "gelu"}, (), None, None, "\"hidden_act\" 'gelu'"),
            ("stride", {"subsampling_conv_stride": 3}, (), None, None, "\"subsampling_conv_stride\" 3"),
            ("rope", {"rope_parameters": {"rope_type": "linear", "factor": 2.0}}, (), None, None,
             "rope_type \"linear\""),
            ("bands", {}, (), None, {"feature_size": 80}, "feature_size 80 is not num_mel_bins 128"),
        ]
        for label, encoder, drop, change, processor, message in cases:
            with self.subTest(label):
                folder = self.edited(label, encoder, drop, change, processor)
                r = get_model(folder, self.dir / f"{label}.gguf", "--type", "q4_0")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse((self.dir / f"{label}.gguf").exists())


if __name__ == "__main__":
    unittest.main()
