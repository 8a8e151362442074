"""GigaAM checkpoints as the gigaam package saves them (scripts/references/gigaam.py): get-model finds
them, checks the cfg against every tensor, and converts them; the engine's run of the committed clip is
held to the package's own outputs (features, encoder output, CTC log-probabilities, greedy tokens)."""
import copy
import ctypes as C
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from convert import gigaam  # noqa: E402
from convert.errors import ConvertError  # noqa: E402
from convert.gigaam_file import open_gigaam  # noqa: E402
from reference import clear_dumps, nmse, read_dump, wav_samples  # noqa: E402
from support import EngineCase, ROOT, converted, get_model, metadata_of, tensors_of  # noqa: E402

REFS = ROOT / "transcribe" / "tests" / "references" / "gigaam"
# Bounds on the normalised mean squared error of the encoder output and the log-probabilities against
# the class, by type, and whether the greedy tokens must be the class's.
BOUNDS = {"f32": (1e-8, True), "f16": (1e-4, True), "q8_0": (3e-3, False)}

# Dumps are switched on once per process, before the library reads the variable.
_DUMPS = tempfile.mkdtemp(prefix="gigaam-dumps-")
os.environ["TRANSCRIBE_DUMP_DIR"] = _DUMPS

from engine import Engine  # noqa: E402  (after the variable is set)


class Edited:
    """A real checkpoint's tensors, some dropped, added or reshaped."""

    def __init__(self, ckpt, drop=(), add=(), shapes=None):
        self.ckpt, self.drop, self.add, self.shapes = ckpt, set(drop), set(add), shapes or {}

    def names(self):
        return (self.ckpt.names() - self.drop) | self.add

    def shape(self, name):
        return self.shapes.get(name) or self.ckpt.shape(name)


def cfg_edit(path: tuple, value):
    def edit(config):
        *outer, last = path
        for key in outer:
            config = config[key]
        config[last] = value
    return edit


class _Token(C.Structure):
    _fields_ = [("struct_size", C.c_uint64), ("id", C.c_int32), ("p", C.c_float), ("t0_ms", C.c_int64),
                ("t1_ms", C.c_int64), ("segment", C.c_int32), ("word", C.c_int32), ("text", C.c_char_p)]


class Run:
    """One engine run of a fixture's clip: the dumped stages, the token ids and the transcript."""

    def __init__(self, engine: Engine, model: Path, clip: Path):
        clear_dumps(Path(_DUMPS))
        lib = engine.lib
        lib.transcribe_n_tokens.argtypes = [C.c_void_p]
        lib.transcribe_get_token.argtypes = [C.c_void_p, C.c_int32, C.POINTER(_Token)]
        with engine.session(model) as session:
            engine.run(session, wav_samples(clip))
            self.text = lib.transcribe_full_text(session).decode()
            self.tokens = []
            for i in range(lib.transcribe_n_tokens(session)):
                t = _Token(struct_size=C.sizeof(_Token))
                engine._check(lib.transcribe_get_token(session, i, C.byref(t)), "token")
                self.tokens.append(t.id)
        self.features = read_dump(Path(_DUMPS), "frontend.mel.out")
        self.encoder = read_dump(Path(_DUMPS), "dec.enc_out").T
        names = {p.stem for p in Path(_DUMPS).glob("*.f32")}
        self.log_probs = read_dump(Path(_DUMPS), "ctc.log_probs") if "ctc.log_probs" in names else None


class GigaamAgainstTheClass(EngineCase):
    dumps = _DUMPS

    def convert(self, head: str, target: str) -> Path:
        return converted(self, REFS / f"v2_{head}", self.dir / f"v2_{head}-{target}.gguf", target)

    def test_the_engine_gives_the_class_outputs_at_every_type(self):
        for head in ("ctc", "rnnt"):
            want = np.load(REFS / f"v2_{head}" / "outputs.npz")
            info = json.loads((REFS / f"v2_{head}" / "outputs.json").read_text())
            for target, (bound, same_tokens) in BOUNDS.items():
                with self.subTest(head=head, type=target):
                    run = Run(self.engine, self.convert(head, target), REFS / f"v2_{head}" / "input.wav")
                    self.assertEqual(run.features.shape, want["features"].shape)
                    self.assertLess(nmse(run.features, want["features"]), 1e-8)
                    self.assertEqual(run.encoder.shape, want["encoder_out"].shape)
                    self.assertLess(nmse(run.encoder, want["encoder_out"]), bound)
                    if head == "ctc":
                        self.assertLess(nmse(run.log_probs, want["log_probs"]), bound)
                    if same_tokens:
                        self.assertEqual(run.tokens, info["tokens"])
                        self.assertEqual(run.text, info["text"])

    def test_the_file_keeps_the_packages_tables_and_folds_its_batch_norm(self):
        out = self.convert("rnnt", "q8_0")
        written, meta = tensors_of(out), metadata_of(out)
        config, ckpt = open_gigaam(REFS / "v2_rnnt" / "v2_rnnt.ckpt")
        with ckpt:
            np.testing.assert_array_equal(written["frontend.mel_filterbank"][1],
                                          ckpt.array("preprocessor.featurizer.0.mel_scale.fb").T)
            bias = ckpt.array("head.decoder.lstm.bias_ih_l0") + ckpt.array("head.decoder.lstm.bias_hh_l0")
            np.testing.assert_array_equal(written["pred.lstm.0.bias"][1], bias)
            # The folded norm gives the class's batch norm of any input.
            x = np.linspace(-3, 3, 16 * 5, dtype=np.float64).reshape(5, 16)
            bn = {p: ckpt.array(f"encoder.layers.1.conv.batch_norm.{p}").astype(np.float64)
                  for p in ("weight", "bias", "running_mean", "running_var")}
            want = (x - bn["running_mean"]) / np.sqrt(bn["running_var"] + 1e-5) * bn["weight"] + bn["bias"]
            got = x * written["enc.blocks.1.conv.bn.scale"][1] + written["enc.blocks.1.conv.bn.shift"][1]
            np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-6)
        self.assertEqual(written["enc.pre_encode.conv.2.weight"][0], "F16")
        self.assertEqual(written["enc.pre_encode.out.weight"][2], [256, 16])
        for key, value in (("general.architecture", "gigaam"), ("stt.gigaam.encoder.subsampling", "conv2d"),
                           ("stt.gigaam.encoder.conv_norm_type", "batch_norm"), ("stt.frontend.center", True),
                           ("stt.gigaam.decoding.max_symbols", config["decoding"]["max_symbols_per_step"]),
                           ("tokenizer.ggml.model", "char")):
            with self.subTest(key):
                self.assertEqual(meta[key], value)


class GigaamLayout(unittest.TestCase):
    def test_get_model_takes_the_checkpoint_or_its_folder(self):
        with tempfile.TemporaryDirectory() as tmp:
            for head in ("ctc", "rnnt"):
                folder = REFS / f"v2_{head}"
                for source in (folder, folder / f"v2_{head}.ckpt"):
                    with self.subTest(source=source.name):
                        out = Path(tmp) / "m.gguf"
                        r = get_model(source, out, "--type", "f32")
                        self.assertEqual(r.returncode, 0, r.stderr)
                        self.assertIn(f"gigaam v2_{head}, f32", r.stdout)
                        self.assertEqual(metadata_of(out)["stt.gigaam.head_kind"], head)

    def test_refusals(self):
        cases = [
            # (head, cfg edit, tensor edit, the refusal)
            ("ctc", cfg_edit(("model_class",), "ssl"), {}, "model_class ssl is GigaAM's self-supervised encoder"),
            ("ctc", cfg_edit(("model_class",), "e2e"), {}, "model_class 'e2e' is not a GigaAM recogniser"),
            ("rnnt", cfg_edit(("head", "_target_"), "gigaam.decoder.CTCHead"), {},
             "cfg head is 'gigaam.decoder.CTCHead'; a GigaAM rnnt model has gigaam.decoder.RNNTHead"),
            ("ctc", cfg_edit(("encoder", "self_attention_model"), "rel_pos"), {}, "rotary attention only"),
            ("rnnt", None, {"drop": ["head.decoder.lstm.bias_hh_l0"]}, 'no tensor "head.decoder.lstm.bias_hh_l0"'),
            ("ctc", cfg_edit(("encoder", "n_layers"), 3), {}, 'no tensor "encoder.layers.2.'),
            ("ctc", None, {"add": ["encoder.layers.0.conv.ln.weight"]},
             'tensor "encoder.layers.0.conv.ln.weight" is not in GigaAM\'s layout'),
            ("ctc", cfg_edit(("encoder", "conv_kernel_size"), 7), {},
             'tensor "encoder.layers.0.conv.depthwise_conv.weight" has shape [16, 1, 5], where the cfg gives '
             '[16, 1, 7]'),
            ("rnnt", None, {"shapes": {"head.joint.pred.weight": (12, 16)}},
             'tensor "head.joint.pred.weight" has shape [12, 16], where the cfg gives [12, 12]'),
            ("ctc", cfg_edit(("encoder", "d_model"), "16"), {}, "cfg d_model is '16', not a positive whole number"),
            ("ctc", cfg_edit(("encoder", "pos_emb_max_len"), 10000), {},
             "cfg pos_emb_max_len 10000 is the package's rotary base; the engine's is 5000"),
            ("rnnt", cfg_edit(("encoder", "subsampling_factor"), 8), {}, 'no tensor "encoder.pre_encode.conv.4.bias"'),
            ("ctc", cfg_edit(("preprocessor", "features"), 80), {},
             "cfg preprocessor features 80 is not the encoder's"),
        ]
        for head, edit, tensors, want in cases:
            with self.subTest(want=want):
                config, ckpt = open_gigaam(REFS / f"v2_{head}" / f"v2_{head}.ckpt")
                with ckpt:
                    config = copy.deepcopy(config)
                    if edit:
                        edit(config)
                    with self.assertRaises(ConvertError) as e:
                        gigaam.check(config, Edited(ckpt, **tensors), "x.ckpt")
                self.assertIn(want, str(e.exception))

    def test_what_does_not_convert_is_refused_in_one_line(self):
        cases = [
            # (head, cfg edit, the refusal)
            ("ctc", cfg_edit(("decoding", "model_path"), "tokenizer.model"), "names a SentencePiece model"),
            ("rnnt", cfg_edit(("decoding", "vocabulary"), list("абв")),
             "decoding.vocabulary has 3 characters; the head has 34 classes"),
            ("rnnt", cfg_edit(("decoding", "max_symbols_per_step"), 0), "max_symbols_per_step is 0"),
            ("rnnt", cfg_edit(("head", "joint", "num_classes"), 30), "cfg head.joint's enc_hidden"),
        ]
        for head, edit, want in cases:
            with self.subTest(want=want):
                config, ckpt = open_gigaam(REFS / f"v2_{head}" / f"v2_{head}.ckpt")
                with ckpt:
                    config = copy.deepcopy(config)
                    edit(config)
                    with self.assertRaises(ConvertError) as e:
                        gigaam.convert(Path("x.ckpt"), "x", config, ckpt)
                self.assertIn(want, str(e.exception))

    def test_two_checkpoints_in_a_folder_are_not_guessed_between(self):
        with tempfile.TemporaryDirectory() as tmp:
            for head in ("ctc", "rnnt"):
                (Path(tmp) / f"v2_{head}.ckpt").symlink_to(REFS / f"v2_{head}" / f"v2_{head}.ckpt")
            r = get_model(tmp, Path(tmp) / "m.gguf")
            self.assertEqual(r.returncode, 2)
            self.assertIn("holds 2 GigaAM checkpoints (v2_ctc.ckpt, v2_rnnt.ckpt): name the one to convert",
                          r.stderr)


if __name__ == "__main__":
    unittest.main()
