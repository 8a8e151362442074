"""Real-time Voxtral: the reference checkpoint that transformers' own class made, converted by
scripts/get-model and run by the engine on the whole clip, held to the class's outputs."""
import base64
import ctypes as C
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np
from safetensors.numpy import load_file, save_file

from reference import clear_dumps, nmse, read_dump, wav_samples
from support import EngineCase, ROOT, converted, get_model, metadata_of, tensors_of

REFERENCE = ROOT / "transcribe" / "tests" / "references" / "voxtral_realtime"
CHECKPOINT = REFERENCE / "checkpoint"
EMBED = "language_model.model.embed_tokens.weight"

# Bounds on the normalised mean squared error of the encoder's and projector's outputs and of the
# teacher-forced logits, by type, and whether the greedy tokens must be the class's. F32 runs the
# engine's exact path (F32 caches, no flash attention, whose masks are F16); the others its default
# one. The random decoder's greedy margin (outputs.json) is about 0.2, within what Q8_0 moves the
# logits: there only the prompt's logits, before any greedy token is fed, are held.
BOUNDS = {"f32": (1e-8, 1e-8, 1e-8, True), "f16": (1e-5, 1e-5, 1e-3, True), "q8_0": (3e-3, 3e-3, 0.1, False)}

# Dumps are switched on once per process, before the library reads the variable.
_DUMPS = tempfile.mkdtemp(prefix="voxtral-realtime-dumps-")
os.environ["TRANSCRIBE_DUMP_DIR"] = _DUMPS

from engine import Engine, _SessionParams  # noqa: E402  (after the variable is set)


# Two copies of the clip through one batched run; prints each raw text in hex.
BATCH = """
import ctypes as C, sys
from pathlib import Path
from engine import Engine, _SessionParams
from reference import wav_samples
engine = Engine(); lib = engine.lib
lib.transcribe_run_batch.argtypes = [C.c_void_p, C.POINTER(C.POINTER(C.c_float)), C.POINTER(C.c_int32), C.c_int32,
                                     C.c_void_p]
lib.transcribe_batch_raw_text.argtypes = [C.c_void_p, C.c_int32]
lib.transcribe_batch_raw_text.restype = C.c_char_p
pcm = wav_samples(Path(sys.argv[2]))
clips = (C.POINTER(C.c_float) * 2)(*[pcm.ctypes.data_as(C.POINTER(C.c_float))] * 2)
counts = (C.c_int32 * 2)(len(pcm), len(pcm))
with engine.load(Path(sys.argv[1])) as model:
    sp = _SessionParams(); lib.transcribe_session_params_init(C.byref(sp)); sp.n_threads, sp.kv_type = 2, 1
    session = C.c_void_p()
    engine._check(lib.transcribe_session_init(model.handle, C.byref(sp), C.byref(session)), "session")
    engine._check(lib.transcribe_run_batch(session, clips, counts, 2, None), "run_batch")
    for i in range(2):
        print(lib.transcribe_batch_raw_text(session, i).hex())
    lib.transcribe_session_free(session)
"""


def dump(name: str) -> np.ndarray:
    return read_dump(Path(_DUMPS), name)


class _StreamExt(C.Structure):
    """The stream's own settings (kind "VRST"): its delay in audio tokens and how often a pass runs."""
    _fields_ = [("struct_size", C.c_uint64), ("kind", C.c_char * 4), ("reserved", C.c_uint32),
                ("num_delay_tokens", C.c_uint32), ("process_interval_ms", C.c_int32)]


class _StreamParams(C.Structure):
    _fields_ = [("struct_size", C.c_uint64), ("ext", C.c_void_p), ("commit_mode", C.c_uint32),
                ("agreement_window", C.c_uint32)]


def specials() -> int:
    """How many ids the special (control) tokens take."""
    return json.loads((CHECKPOINT / "tekken.json").read_text())["config"]["default_num_special_tokens"]


def pieces() -> list[bytes]:
    """Every id's bytes as the engine's raw text spells them: a special token as its name."""
    doc = json.loads((CHECKPOINT / "tekken.json").read_text())
    n = doc["config"]["default_num_special_tokens"]
    names = {t["rank"]: t["token_str"].encode() for t in doc["special_tokens"]}
    table = [names[i] for i in range(n)]
    return table + [base64.b64decode(v["token_bytes"]) for v in doc["vocab"][: doc["config"]["default_vocab_size"] - n]]


def said(ids) -> bytes:
    table = pieces()
    return b"".join(table[int(i)] for i in ids)


class Run:
    """What one engine run of the clip gives: the dumped stages and the texts."""

    def __init__(self, engine: Engine, path: Path, exact: bool, speculative: int = -1):
        clear_dumps(Path(_DUMPS))
        with engine.session(path, kv_type=1 if exact else 0, flash=not exact) as session:
            engine.run(session, wav_samples(REFERENCE / "input.wav"), family_option=speculative)
            self.raw = engine.lib.transcribe_raw_text(session)
            self.text = engine.lib.transcribe_full_text(session)
        self.features = dump("enc.mel.in").T
        self.encoder = dump("enc.out")
        self.projector = dump("proj.out")
        self.state = dump("dec.out_before_head")
        self.fed = dump("dec.token_emb")
        self.first = dump("dec.logits_raw")
        self.eighth = dump("dec.logits_raw.gen8")


class VoxtralRealtimeAgainstTheClass(EngineCase):
    dumps = _DUMPS

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.want = load_file(str(REFERENCE / "outputs.safetensors"))
        cls.info = json.loads((REFERENCE / "outputs.json").read_text())
        cls.prompt = len(cls.info["prompt"])
        cls.table = load_file(str(CHECKPOINT / "model.safetensors"))[EMBED]

    def convert(self, target: str, source: Path = CHECKPOINT) -> Path:
        return converted(self, source, self.dir / f"{source.name}-{target}.gguf", target)

    def fed_tokens(self, run: Run) -> list[int]:
        """The ids the teacher-forced pass fed (the prompt, then the engine's greedy tokens), read
        back from their embedding rows: exact where the raw text, a C string, stops at a zero byte."""
        distance = ((run.fed[:, None, :] - self.table[None, :, :]) ** 2).sum(-1)
        return distance.argmin(1).tolist()

    def check_run(self, run: Run, bounds):
        encoder_bound, projector_bound, logits_bound, greedy = bounds
        want, P = self.want, self.prompt
        self.assertLess(nmse(run.features, want["features"]), 1e-8)
        self.assertLess(nmse(run.encoder, want["encoder_output"]), encoder_bound)
        self.assertLess(nmse(run.projector, want["projector_output"]), projector_bound)
        logits = want["logits"]
        self.assertLess(nmse(run.first, logits[P - 1]), logits_bound)
        if not greedy:
            return
        # The teacher-forced pass: the prompt, the greedy tokens, every position's logits.
        self.assertEqual(self.fed_tokens(run), want["prefix"].tolist())
        self.assertLess(nmse(run.state @ self.table.T, logits), logits_bound)
        self.assertLess(nmse(run.eighth, logits[P + 7]), logits_bound)
        self.assertEqual(run.raw, said(want["generated"]))

    def test_the_engine_gives_the_class_outputs_at_every_type(self):
        for target, bounds in BOUNDS.items():
            with self.subTest(type=target):
                self.check_run(Run(self.engine, self.convert(target), bounds[3]), bounds)

    def test_every_decoding_mode_gives_the_class_greedy_tokens(self):
        # One token a compute, and one or three guesses checked in the same compute.
        path = self.convert("f32")
        control = set(range(specials()))
        for speculative in (0, 1, 3):
            with self.subTest(n_speculative=speculative):
                run = Run(self.engine, path, True, speculative)
                self.assertEqual(run.raw, said(self.want["generated"]))
                spoken = [t for t in self.want["generated"].tolist() if t not in control]
                self.assertEqual(run.text, said(spoken).strip(b" \t\n\r\v\f"))

    def test_a_stream_gives_the_class_streamed_tokens(self):
        # The clip fed in pieces of a fifth of a second, a pass every second, then the final pass; at
        # the model's delay, and at a delay of the stream's own (the extension's).
        lib = self.engine.lib
        lib.transcribe_stream_begin.argtypes = [C.c_void_p, C.c_void_p, C.c_void_p]
        lib.transcribe_stream_feed.argtypes = [C.c_void_p, C.POINTER(C.c_float), C.c_int32, C.c_void_p]
        lib.transcribe_stream_finalize.argtypes = [C.c_void_p, C.c_void_p]
        lib.transcribe_voxtral_realtime_stream_ext_init.argtypes = [C.c_void_p]
        pcm = wav_samples(REFERENCE / "input.wav")
        for delay, tokens in ((None, "stream_generated"), (self.info["short_delay_tokens"], "short_delay_generated")):
            with self.subTest(delay=delay), self.engine.load(self.convert("f32")) as model:
                spoken = [t for t in self.want[tokens].tolist() if t >= specials()]
                sp = _SessionParams()
                lib.transcribe_session_params_init(C.byref(sp))
                sp.n_threads, sp.kv_type = 2, 1
                session = C.c_void_p()
                os.environ["TRANSCRIBE_NO_FLASH"] = "1"
                try:
                    self.engine._check(lib.transcribe_session_init(model.handle, C.byref(sp), C.byref(session)),
                                       "session")
                finally:
                    os.environ.pop("TRANSCRIBE_NO_FLASH", None)
                ext = _StreamExt()
                lib.transcribe_voxtral_realtime_stream_ext_init(C.byref(ext))
                if delay is not None:
                    ext.num_delay_tokens = delay
                params = _StreamParams(C.sizeof(_StreamParams), C.cast(C.byref(ext), C.c_void_p), 0, 0)
                try:
                    self.engine._check(lib.transcribe_stream_begin(session, None, C.byref(params)), "stream_begin")
                    for at in range(0, len(pcm), 3200):
                        piece = np.ascontiguousarray(pcm[at:at + 3200])
                        self.engine._check(lib.transcribe_stream_feed(
                            session, piece.ctypes.data_as(C.POINTER(C.c_float)), len(piece), None), "stream_feed")
                    self.engine._check(lib.transcribe_stream_finalize(session, None), "stream_finalize")
                    self.assertEqual(lib.transcribe_full_text(session), said(spoken).strip(b" \t\n\r\v\f"))
                finally:
                    lib.transcribe_session_free(session)

    def test_a_batch_gives_each_clip_the_class_greedy_tokens(self):
        # With dumps on a batch runs its clips one at a time: the batched pass runs in a process of
        # its own, without them (and with flash attention, which the batched decoder needs).
        env = {k: v for k, v in os.environ.items() if k != "TRANSCRIBE_DUMP_DIR"}
        r = subprocess.run([sys.executable, "-c", BATCH, str(self.convert("f32")), str(REFERENCE / "input.wav")],
                           capture_output=True, text=True, env=env, cwd=Path(__file__).parent, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        texts = [bytes.fromhex(line) for line in r.stdout.split()]
        self.assertEqual(texts, [said(self.want["generated"])] * 2)

    def test_the_file_keeps_the_published_tables_and_keys(self):
        out = self.convert("f32")
        written, meta = tensors_of(out), metadata_of(out)
        source = load_file(str(CHECKPOINT / "model.safetensors"))
        for src, dst in (("audio_tower.embedder.conv1.weight", "enc.conv.0.weight"),
                         ("audio_tower.layers.1.self_attn.k_proj.weight", "enc.blocks.1.attn.k.weight"),
                         ("language_model.model.layers.1.ada_rms_norm.linear1.weight",
                          "dec.blocks.1.ada.linear_1.weight"),
                         ("language_model.model.layers.0.ada_rms_norm.linear2.weight",
                          "dec.blocks.0.ada.linear_2.weight"),
                         ("multi_modal_projector.linear_1.weight", "proj.linear_1.weight")):
            with self.subTest(dst):
                np.testing.assert_array_equal(written[dst][1], source[src])
        half = 16
        np.testing.assert_allclose(written["dec.time_embed.inv_freq"][1],
                                   np.exp(-math.log(10000.0) * np.arange(half) / half), rtol=1e-6)
        for key, value in (("stt.voxtral_realtime.time.default_num_delay_tokens", self.info["num_delay_tokens"]),
                           ("stt.voxtral_realtime.streaming_pad_token_id", 32), ("tokenizer.ggml.bos_token_id", 1),
                           ("tokenizer.ggml.eos_token_id", 2), ("stt.voxtral_realtime.time.ada_hidden", 32),
                           ("stt.voxtral_realtime.encoder.sliding_window", 8), ("stt.frontend.normalize", "global"),
                           ("stt.frontend.global_log_mel_max", 1.5), ("stt.voxtral_realtime.decoder.n_kv_heads", 2)):
            with self.subTest(key):
                self.assertEqual(meta[key], value)
        self.assertNotIn("lm_head.weight", written)

    def edited(self, label: str, config=None, drop=(), change=None, add=None, rename=None, audio=None,
               forget=()) -> Path:
        """A copy of the fixture's checkpoint with config.json entries set or left out (a dotted key
        reaches into a section), tensors dropped, changed, added or renamed, tekken.json's audio
        entries set."""
        folder = self.dir / label
        shutil.copytree(CHECKPOINT, folder)
        doc = json.loads((folder / "config.json").read_text())
        for key, value in (config or {}).items():
            *path, leaf = key.split(".")
            section = doc
            for p in path:
                section = section[p]
            section[leaf] = value
        for key in forget:
            *path, leaf = key.split(".")
            section = doc
            for p in path:
                section = section[p]
            del section[leaf]
        (folder / "config.json").write_text(json.dumps(doc))
        tk = json.loads((folder / "tekken.json").read_text())
        tk["audio"].update(audio or {})
        (folder / "tekken.json").write_text(json.dumps(tk))
        weights = load_file(str(folder / "model.safetensors"))
        for name in drop:
            del weights[name]
        for name, f in (change or {}).items():
            weights[name] = np.ascontiguousarray(f(weights[name]))
        for name, f in (add or {}).items():
            weights[name] = np.ascontiguousarray(f(weights))
        if rename:
            weights = {rename(n): w for n, w in weights.items()}
        save_file(weights, str(folder / "model.safetensors"))
        return folder

    def test_other_saves_of_the_same_weights_make_the_same_file(self):
        # A head saved beside its tied table, and the names transformers gives the tensors in memory.
        memory = {"language_model.model.": "model.language_model.", "audio_tower.": "model.audio_tower.",
                  "multi_modal_projector.": "model.multi_modal_projector."}

        def in_memory(name):
            return next((v + name[len(k):] for k, v in memory.items() if name.startswith(k)), name)

        # And a config.json without the keys whose values are the class's defaults, as a save may write it.
        defaults = ["projector_hidden_act", "audio_length_per_tok", "default_num_delay_tokens", "downsample_factor",
                    "audio_config.hidden_act", "audio_config.rms_norm_eps", "audio_config.max_position_embeddings",
                    "text_config.hidden_act", "text_config.rms_norm_eps", "text_config.tie_word_embeddings"]
        cases = [("head", dict(add={"language_model.lm_head.weight": lambda w: w[EMBED]})),
                 ("memory", dict(rename=in_memory, add={"lm_head.weight": lambda w: w[EMBED]})),
                 ("defaults", dict(forget=defaults))]
        want = tensors_of(self.convert("f32"))
        for label, edits in cases:
            with self.subTest(label):
                model = self.convert("f32", self.edited(label, **edits))
                got = tensors_of(model)
                self.assertEqual(sorted(got), sorted(want))
                for name in want:
                    np.testing.assert_array_equal(got[name][1], want[name][1])
                if label == "defaults":
                    # The fixture's epsilons are far from the class's, so that a wrong one shows: left
                    # out, they are the class's.
                    meta = metadata_of(model)
                    for part in ("encoder", "decoder"):
                        self.assertAlmostEqual(meta[f"stt.voxtral_realtime.{part}.rms_norm_eps"], 1e-5, delta=1e-12)

    def test_refusals_name_what_is_wrong(self):
        ada = "language_model.model.layers.1.ada_rms_norm.linear2.weight"
        conv = "audio_tower.embedder.conv2.weight"
        cases = [
            ("missing", dict(drop=[ada]), f"lacks tensor \"{ada}\""),
            ("misshapen", dict(change={conv: lambda w: w[:, :, :2]}), f"tensor \"{conv}\" has shape [32, 32, 2]"),
            ("untied", dict(add={"language_model.lm_head.weight": lambda w: w[EMBED] * 2}), "lm_head.weight differs"),
            ("left pad", dict(audio={"streaming_n_left_pad_tokens": 16}), "streaming_n_left_pad_tokens 16"),
            ("yarn", dict(config={"text_config.rope_parameters": {"rope_type": "yarn", "rope_theta": 1e6}}),
             "rope_type \"yarn\""),
            ("gelu", dict(config={"audio_config.hidden_act": "gelu"}), "hidden_act \"gelu\""),
            ("no window", dict(config={"text_config.sliding_window": None}), "sliding_window null"),
            ("consolidated", dict(rename=lambda n: n.replace("language_model.model.", "")), "consolidated"),
        ]
        for label, edits, message in cases:
            with self.subTest(label):
                folder = self.edited(label.replace(" ", "-"), **edits)
                out = self.dir / f"{label}.gguf"
                r = get_model(folder, out, "--type", "q8_0")
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn(message, r.stderr)
                self.assertFalse(out.exists())


if __name__ == "__main__":
    unittest.main()
