"""Sortformer diarisers converted from the .nemo files NeMo's own class saved, and run by the engine."""
import shutil
import unittest
from pathlib import Path

import numpy as np
import yaml
from safetensors.numpy import load_file

from reference import DumpsCase, clear_dumps, nmse, read_dump, wav_samples
from support import get_model

ROOT = Path(__file__).resolve().parents[3]
FIXTURE = ROOT / "transcribe" / "tests" / "references" / "sortformer"
MODELS = ("diar_sortformer_4spk-v1", "diar_streaming_sortformer_4spk-v2")


def nemo_of(name: str) -> Path:
    return FIXTURE / name / "checkpoint" / f"{name}.nemo"


def segments(probs: np.ndarray) -> list[tuple[int, int, int]]:
    """(speaker, first frame, frame after the last) of each run above one half."""
    out = []
    for k in range(probs.shape[1]):
        on = np.concatenate([[False], probs[:, k] > 0.5, [False]])
        edges = np.flatnonzero(on[1:] != on[:-1])
        out += [(k, int(a), int(b)) for a, b in zip(edges[::2], edges[1::2])]
    return out


class SortformerConversion(DumpsCase):
    def convert(self, source: Path, target: str) -> Path:
        out = self.dir / f"{source.stem}-{target}.gguf"
        r = get_model(source, out, "--type", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out

    def probs(self, model_file: Path, name: str) -> np.ndarray:
        clear_dumps(self.dumps)
        with self.engine.session(model_file) as s:
            self.engine.run(s, wav_samples(FIXTURE / name / "input.wav"))
        return read_dump(self.dumps, "diar.probs")

    def test_each_type_converts_loads_and_gives_a_probability_per_frame_and_speaker(self):
        for name in MODELS:
            want = load_file(str(FIXTURE / name / "outputs.safetensors"))["speaker_probs"]
            for target in ("f32", "f16", "q8_0"):
                with self.subTest(name, type=target):
                    got = self.probs(self.convert(nemo_of(name), target), name)
                    self.assertEqual(got.shape, want.shape)
                    self.assertTrue(np.all((got >= 0) & (got <= 1)))

    def test_activity_and_segments_are_the_class(self):
        # (model, type, NMSE bound, max difference, segments equal): the F16 and Q8_0 runs may
        # flip a frame that sits near one half.
        cases = [(name, target, bound, most, target == "f32") for name in MODELS
                 for target, bound, most in (("f32", 1e-8, 1e-6), ("f16", 1e-6, 1e-3), ("q8_0", 1e-4, 1e-2))]
        for name, target, bound, most, same in cases:
            want = load_file(str(FIXTURE / name / "outputs.safetensors"))["speaker_probs"]
            with self.subTest(name, type=target):
                got = self.probs(self.convert(nemo_of(name), target), name)
                self.assertLess(nmse(got, want), bound)
                self.assertLess(float(np.abs(got - want).max()), most)
                if same:
                    self.assertEqual(segments(got), segments(want))


    def test_a_folder_holding_the_nemo_converts_as_the_file_does(self):
        name = MODELS[1]
        folder = self.convert(nemo_of(name).parent, "f32").read_bytes()
        self.assertEqual(folder, self.convert(nemo_of(name), "f32").read_bytes())

    def edited(self, label: str, edit) -> Path:
        """The streaming fixture with its model_config.yaml edited, packed as a .nemo again."""
        import tarfile
        work = self.dir / label
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        with tarfile.open(nemo_of(MODELS[1])) as t:
            t.extractall(work, filter="data")
        config = yaml.safe_load((work / "model_config.yaml").read_text())
        edit(config)
        (work / "model_config.yaml").write_text(yaml.safe_dump(config))
        out = self.dir / f"{label}.nemo"
        with tarfile.open(out, "w") as t:
            for member in ("model_config.yaml", "model_weights.ckpt"):
                t.add(work / member, f"./{member}")
        return out

    def test_layouts_the_engine_does_not_run_are_refused_in_one_line(self):
        def put(section, key, value):
            return lambda c: c[section].__setitem__(key, value) if section else c.__setitem__(key, value)

        cases = [
            ("other class", put(None, "target", "nemo.collections.asr.models.EncDecCTCModelBPE"),
             "target 'nemo.collections.asr.models.EncDecCTCModelBPE' does not convert"),
            ("pre-LN", put("transformer_encoder", "pre_ln", True), "pre_ln True is not a Sortformer"),
            ("gelu", put("transformer_encoder", "hidden_act", "gelu"), "hidden_act 'gelu'"),
            ("silence rows", put("sortformer_modules", "spkcache_sil_frames_per_spk", 0),
             "spkcache_sil_frames_per_spk 0"),
            ("more channels", put("encoder", "subsampling_conv_channels", 16), "has shape [8, 1, 3, 3]"),
            ("more speakers", put(None, "max_num_of_spks", 6), "num_spks 4 is not a Sortformer"),
            ("limited context", put("encoder", "att_context_size", [70, 13]), "att_context_size"),
        ]
        for label, edit, says in cases:
            with self.subTest(label):
                r = get_model(self.edited(label.replace(" ", "_"), edit), self.dir / "refused.gguf")
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(says, r.stderr)
                self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)


if __name__ == "__main__":
    unittest.main()
