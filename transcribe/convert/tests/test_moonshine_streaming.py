"""Streaming Moonshine: the checkpoint that transformers' own class saved (transcribe/tests/references),
converted by scripts/get-model and run by the engine with tensor dumps, against the class's outputs on
the same clip: the encoder's output, the first decoder step's logits and the greedy tokens."""
import ctypes as C
import json
import shutil
import tempfile
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file, save_file

from engine import Engine, _RunParams, _SessionParams
from reference import DumpsCase, nmse, read_dump, wav_samples as read_wav
from support import ROOT, converted, get_model, metadata_of, tensors_of

REFERENCE = ROOT / "transcribe" / "tests" / "references" / "moonshine_streaming"
CHECKPOINT = REFERENCE / "checkpoint"
TRUNCATED = 18  # the status of a decode that reached its token cap before end-of-stream

# Normalised squared errors allowed against the class (encoder output, first logits), and how many of
# the class's greedy tokens must come out. The tiny decoder's large random weights make it chaotic:
# Q8_0's rounding of the weights and of the activations flips its sixth token, while the engine with
# the same rounded weights held in F32 gives the class's tokens on those weights.
BOUNDS = {"f32": (1e-8, 1e-8, 12), "f16": (1e-5, 1e-5, 12), "q8_0": (2e-3, 2e-3, 1)}


class _Token(C.Structure):
    _fields_ = [("struct_size", C.c_uint64), ("id", C.c_int32), ("p", C.c_float), ("t0_ms", C.c_int64),
                ("t1_ms", C.c_int64), ("segment", C.c_int32), ("word", C.c_int32), ("text", C.c_char_p)]


class _StreamParams(C.Structure):
    _fields_ = [("struct_size", C.c_uint64), ("ext", C.c_void_p), ("commit_mode", C.c_uint32),
                ("agreement_window", C.c_uint32)]


class Session:
    """One session on a loaded model: offline runs and streams, with the tokens they leave."""

    def __init__(self, engine: Engine, model):
        self.engine, self.lib = engine, engine.lib
        lib = self.lib
        lib.transcribe_n_tokens.argtypes = [C.c_void_p]
        lib.transcribe_get_token.argtypes = [C.c_void_p, C.c_int32, C.POINTER(_Token)]
        lib.transcribe_token_init.argtypes = [C.POINTER(_Token)]
        lib.transcribe_stream_params_init.argtypes = [C.POINTER(_StreamParams)]
        lib.transcribe_stream_begin.argtypes = [C.c_void_p, C.POINTER(_RunParams), C.POINTER(_StreamParams)]
        lib.transcribe_stream_feed.argtypes = [C.c_void_p, C.POINTER(C.c_float), C.c_int32, C.c_void_p]
        lib.transcribe_stream_finalize.argtypes = [C.c_void_p, C.c_void_p]
        sp = _SessionParams()
        lib.transcribe_session_params_init(C.byref(sp))
        sp.n_threads = 2
        self.handle = C.c_void_p()
        engine._check(lib.transcribe_session_init(model.handle, C.byref(sp), C.byref(self.handle)), "session")

    def close(self) -> None:
        self.lib.transcribe_session_free(self.handle)

    def _run_params(self) -> _RunParams:
        rp = _RunParams()
        self.lib.transcribe_run_params_init(C.byref(rp))
        return rp

    def tokens(self) -> list[int]:
        out = []
        for i in range(self.lib.transcribe_n_tokens(self.handle)):
            t = _Token()
            self.lib.transcribe_token_init(C.byref(t))
            self.engine._check(self.lib.transcribe_get_token(self.handle, i, C.byref(t)), "token")
            out.append(t.id)
        return out

    def run(self, pcm: np.ndarray) -> tuple[int, list[int]]:
        pcm = np.ascontiguousarray(pcm, dtype=np.float32)
        rp = self._run_params()
        status = self.lib.transcribe_run(self.handle, pcm.ctypes.data_as(C.POINTER(C.c_float)), len(pcm), C.byref(rp))
        if status not in (0, TRUNCATED):
            self.engine._check(status, "run")
        return status, self.tokens()

    def stream(self, pcm: np.ndarray, piece: int) -> list[int]:
        pcm = np.ascontiguousarray(pcm, dtype=np.float32)
        rp, sp = self._run_params(), _StreamParams()
        self.lib.transcribe_stream_params_init(C.byref(sp))
        self.engine._check(self.lib.transcribe_stream_begin(self.handle, C.byref(rp), C.byref(sp)), "stream_begin")
        for at in range(0, len(pcm), piece):
            part = pcm[at:at + piece]
            self.engine._check(self.lib.transcribe_stream_feed(
                self.handle, part.ctypes.data_as(C.POINTER(C.c_float)), len(part), None), "stream_feed")
        self.engine._check(self.lib.transcribe_stream_finalize(self.handle, None), "stream_finalize")
        return self.tokens()


class StreamingMoonshineAgainstTheClass(DumpsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(REFERENCE / "outputs.safetensors"))
        cls.info = json.loads((REFERENCE / "outputs.json").read_text())
        cls.pcm = read_wav(REFERENCE / "input.wav")

    def convert(self, target: str, source: Path = CHECKPOINT) -> Path:
        return converted(self, source, self.dir / f"{source.name}-{target}.gguf", target)

    def dumped(self, name: str) -> np.ndarray:
        return read_dump(self.dumps, name)

    def run_model(self, path: Path, pcm: np.ndarray | None = None) -> tuple[int, list[int]]:
        for f in self.dumps.iterdir():
            f.unlink()
        with self.engine.load(path) as model:
            self.assertEqual(model.arch(), "moonshine_streaming")
            session = Session(self.engine, model)
            try:
                return session.run(self.pcm if pcm is None else pcm)
            finally:
                session.close()

    def test_the_input_is_the_class_input(self):
        np.testing.assert_array_equal(self.pcm, self.want["features"])
        self.assertEqual(self.info["features_valid"], len(self.pcm))

    def test_each_type_gives_the_class_encoder_logits_and_tokens(self):
        generated = self.want["generated"].tolist()
        for target, (enc_bound, logit_bound, steps) in BOUNDS.items():
            with self.subTest(type=target):
                status, tokens = self.run_model(self.convert(target))
                encoder, logits = self.dumped("enc.final"), self.dumped("dec.logits_raw")
                self.assertEqual(encoder.shape, self.want["encoder_output"].shape)
                self.assertLessEqual(nmse(encoder, self.want["encoder_output"]), enc_bound)
                # The first step feeds the start token alone: the class's first teacher-forced row.
                self.assertEqual(int(self.want["prefix"][0]), 1)
                self.assertLessEqual(nmse(logits, self.want["logits"][0]), logit_bound)
                # generate() stopped after its 12 new tokens; the engine goes on to its own cap.
                self.assertEqual(tokens[:steps], generated[:steps])
                self.assertEqual(status, TRUNCATED)

    def test_a_last_frame_that_is_not_whole_is_padding(self):
        # The class's outputs on the clip cut 33 samples into its 297th frame of 80, which the
        # processor marks as padding: the frame that the stem's last output still sees.
        cut = load_file(str(REFERENCE / "partial_frame.safetensors"))
        n = json.loads((REFERENCE / "partial_frame.json").read_text())["samples"]
        self.assertNotEqual(n % 80, 0)
        _, tokens = self.run_model(self.convert("f32"), self.pcm[:n])
        self.assertLessEqual(nmse(self.dumped("enc.final"), cut["encoder_output"]), 1e-8)
        self.assertEqual(tokens[:12], cut["generated"].tolist())

    def test_a_stream_ends_with_the_offline_tokens(self):
        # The clip is 75 whole encoder frames, all of which a stream finishes.
        _, offline = self.run_model(self.convert("f32"))
        with self.engine.load(self.convert("f32")) as model:
            session = Session(self.engine, model)
            try:
                for piece in (320, 1000, 4000):
                    with self.subTest(piece=piece):
                        self.assertEqual(session.stream(self.pcm, piece), offline)
            finally:
                session.close()

    def test_every_type_loads_and_runs(self):
        for target in ("bf16", "q5_0", "q4_0"):
            with self.subTest(type=target):
                _, tokens = self.run_model(self.convert(target))
                self.assertGreater(len(tokens), 0)

    def test_the_file_holds_what_the_engine_reads(self):
        out = self.convert("f32")
        written = tensors_of(out)
        source = load_file(str(CHECKPOINT / "model.safetensors"))
        # The class scales its encoder norms by gamma + 1.
        for src, dst in (("model.encoder.final_norm.gamma", "enc.final_norm.weight"),
                         ("model.encoder.layers.1.input_layernorm.gamma", "enc.blocks.1.norm_attn.weight"),
                         ("model.encoder.layers.2.post_attention_layernorm.gamma", "enc.blocks.2.norm_ffn.weight")):
            with self.subTest(dst):
                np.testing.assert_array_equal(written[dst][1], source[src] + np.float32(1))
        for src, dst in (("model.decoder.pos_emb.weight", "adapter.pos_emb.weight"),
                         ("model.decoder.proj.weight", "adapter.proj.weight"),
                         ("proj_out.weight", "dec.lm_head.weight"),
                         ("model.decoder.layers.1.encoder_attn.k_proj.weight", "dec.blocks.1.cross_attn.k.weight"),
                         ("model.decoder.layers.1.post_attention_layernorm.weight", "dec.blocks.1.norm_cross.weight")):
            with self.subTest(dst):
                np.testing.assert_array_equal(written[dst][1], source[src])
        self.assertEqual(written["enc.embedder.comp.log_k"][2], [1])
        meta = metadata_of(out)
        for key, value in (("stt.moonshine_streaming.encoder.sliding_windows", [16, 4, 16, 0, 16, 4]),
                           ("stt.moonshine_streaming.encoder.frame_len", 80),
                           ("stt.moonshine_streaming.adapter_has_proj", True),
                           ("stt.moonshine_streaming.encoder_hidden_size", 32),
                           ("stt.moonshine_streaming.decoder.d_model", 48),
                           ("stt.moonshine_streaming.decoder_start_token_id", 1),
                           ("stt.frontend.type", "raw")):
            with self.subTest(key):
                self.assertEqual(meta[key], value)
        # The q8_0 file keeps the norms, biases and the position table exact.
        quantised = tensors_of(self.convert("q8_0"))
        for name in ("adapter.pos_emb.weight", "enc.blocks.0.norm_attn.weight", "dec.blocks.0.ffn.fc1.bias"):
            self.assertEqual(quantised[name][0], "F32", name)
        self.assertEqual(quantised["dec.blocks.0.ffn.fc2.weight"][0], "Q8_0")
        # Rows of 48 or 80 values fill no whole block of 32.
        self.assertEqual(quantised["dec.lm_head.weight"][0], "F16")
        self.assertEqual(quantised["enc.embedder.linear.weight"][0], "F16")


def edited(folder: Path, config=None, processor=None, drop: str | None = None) -> Path:
    """A copy of the reference checkpoint with config.json and processor_config.json changed, or a
    tensor left out."""
    shutil.copytree(CHECKPOINT, folder)
    for name, change in (("config.json", config), ("processor_config.json", processor)):
        if change:
            doc = json.loads((folder / name).read_text())
            change(doc)
            (folder / name).write_text(json.dumps(doc))
    if drop:
        tensors = load_file(str(folder / "model.safetensors"))
        del tensors[drop]
        save_file(tensors, str(folder / "model.safetensors"))
    return folder


def setter(*path):
    *where, key, value = path

    def change(doc):
        for k in where:
            doc = doc[k]
        doc[key] = value
    return change


class Refusals(unittest.TestCase):
    def test_layouts_the_engine_does_not_run_are_refused(self):
        cases = [
            ("grouped decoder heads", {"config": setter("num_key_value_heads", 1)}, "num_key_value_heads 1"),
            ("grouped encoder heads", {"config": setter("encoder_config", "num_key_value_heads", 1)},
             "num_key_value_heads 1"),
            ("encoder activation", {"config": setter("encoder_config", "hidden_act", "relu")}, "hidden_act \"relu\""),
            ("a window too few", {"config": setter("encoder_config", "sliding_windows", [[16, 4], [16, 0]])},
             "for each of the 3 layers"),
            ("odd rotary dimensions", {"config": setter("rope_parameters", "partial_rotary_factor", 0.7)},
             "turns 11 of the 16"),
            ("other sample rate", {"config": setter("encoder_config", "sample_rate", 8000)}, "sample_rate 8000"),
            ("normalised clips", {"processor": setter("feature_extractor", "do_normalize", True)}, "do_normalize"),
            ("projection missing", {"drop": "model.decoder.proj.weight"}, "lacks tensor \"model.decoder.proj.weight\""),
            ("head missing", {"drop": "proj_out.weight"}, "lacks tensor \"proj_out.weight\""),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            for i, (label, edit, message) in enumerate(cases):
                with self.subTest(label):
                    folder = edited(Path(tmp) / f"case{i}", **edit)
                    out = Path(tmp) / f"case{i}.gguf"
                    r = get_model(folder, out, "--type", "f16")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
