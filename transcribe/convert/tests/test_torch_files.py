"""Torch checkpoints that torch.save (2.11 and 2.5), NeMo's packer and omegaconf wrote
(scripts/references/torch_files.py), read back without torch: every tensor equal to what torch held,
in its dtype, shape and layout, and the configurations beside them as plain data."""
import json
import sys
import tempfile
import unittest
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from convert import tensors  # noqa: E402
from convert.errors import ConvertError  # noqa: E402
from convert.gguf_out import TYPES, Kind, Model, write  # noqa: E402
from convert.funasr_folder import FunasrFolder  # noqa: E402
from convert.gigaam_file import open_gigaam  # noqa: E402
from convert.nemo_file import NemoFile  # noqa: E402
from convert.torch_checkpoint import TorchCheckpoint  # noqa: E402
from convert.torch_pickle import open_file  # noqa: E402
from support import ROOT, tensors_of  # noqa: E402

FILES = ROOT / "transcribe" / "tests" / "references" / "torch_files"
# The dtype each storage gives, by the numpy dtype torch's values were dumped as.
TAGS = {"float32": "F32", "float16": "F16", "float64": "F64", "int64": "I64", "int32": "I32", "int8": "I8",
        "uint8": "U8", "bool": "BOOL"}
TORCH_VERSIONS = ("2.11", "2.5")


def torch_checkpoint(path: Path) -> TorchCheckpoint:
    return TorchCheckpoint(*open_file(path, path.name))


class TorchFiles(unittest.TestCase):
    def assert_holds(self, ckpt, values: Path, bf16=()):
        want = np.load(values)
        self.assertEqual(ckpt.names(), set(want.files))
        for name in want.files:
            with self.subTest(name):
                got = ckpt.values(name)
                self.assertEqual(ckpt.dtype(name), "BF16" if name in bf16 else TAGS[want[name].dtype.name])
                self.assertEqual(ckpt.shape(name), want[name].shape)
                self.assertEqual(got.dtype, want[name].dtype)
                np.testing.assert_array_equal(got, want[name])

    def test_every_dtype_and_layout_as_torch_held_it(self):
        # Views at offsets into a shared storage, transposed and narrowed strides, a scalar, an
        # empty tensor, a Parameter, and a module's state_dict with its int64 counter.
        for version in TORCH_VERSIONS:
            with self.subTest(torch=version), torch_checkpoint(FILES / f"weights-{version}.pt") as ckpt:
                self.assert_holds(ckpt, FILES / f"weights-{version}.npz", bf16={"bf16"})
                self.assertEqual((ckpt.shape("transposed"), ckpt.shape("scalar"), ckpt.shape("empty")),
                                 ((5, 3), (), (0, 3)))

    def test_array_is_float32_and_refuses_integers(self):
        with torch_checkpoint(FILES / "weights-2.11.pt") as ckpt:
            for name in ("f16", "bf16", "f64", "0.weight"):
                self.assertEqual(ckpt.array(name).dtype, np.float32)
            np.testing.assert_array_equal(ckpt.array("f16"), ckpt.values("f16").astype(np.float32))
            with self.assertRaisesRegex(ConvertError, "tensor '1.num_batches_tracked' holds I64, not floating"):
                ckpt.array("1.num_batches_tracked")

    def test_nemo_file(self):
        nemo = NemoFile(FILES / "nemo-2.11" / "model.nemo")
        self.assertEqual(nemo.names(), ["model_config.yaml", "model_weights.ckpt"])
        self.assertEqual(nemo.config, {"target": "nemo.collections.asr.models.SortformerEncLabelModel",
                                       "sample_rate": 16000, "encoder": {"d_model": 4, "n_layers": 1}})
        with nemo.checkpoint() as ckpt:
            self.assert_holds(ckpt, FILES / "nemo-2.11" / "values.npz")

    def test_funasr_folder(self):
        folder = FILES / "funasr-2.11"
        funasr = FunasrFolder(folder)
        self.assertEqual((funasr.config["model"], funasr.config["frontend_conf"]["lfr_m"]), ("SenseVoiceSmall", 2))
        self.assertEqual((funasr.tokenizer, funasr.cmvn_file), (folder / "tiny.bpe.model", folder / "am.mvn"))
        want = np.load(folder / "values.npz")
        shift, scale = funasr.cmvn()
        np.testing.assert_array_equal(shift, want["am.mvn.shift"])
        np.testing.assert_array_equal(scale, want["am.mvn.scale"])
        with funasr.checkpoint() as ckpt:
            want_tensors = {n for n in want.files if not n.startswith("am.mvn.")}
            self.assertEqual(ckpt.names(), want_tensors)
            for name in want_tensors:
                np.testing.assert_array_equal(ckpt.values(name), want[name])

    def test_gigaam_checkpoint_and_its_omegaconf_config(self):
        config, ckpt = open_gigaam(FILES / "gigaam-2.5.ckpt")
        with ckpt:
            self.assertEqual(config, json.loads((FILES / "gigaam-2.5.json").read_text()))
            self.assert_holds(ckpt, FILES / "gigaam-2.5.npz")

    def test_a_family_maps_it_as_it_maps_safetensors(self):
        # tensors.check and tensors.add over a .nemo's weights, into a model file.
        want = np.load(FILES / "nemo-2.11" / "values.npz")
        entries = [tensors.Entry(n, f"t.{n}", Kind.F32, want[n].shape) for n in want.files if "num_batches" not in n]
        with NemoFile(FILES / "nemo-2.11" / "model.nemo").checkpoint() as ckpt, tempfile.TemporaryDirectory() as tmp:
            tensors.check(ckpt, entries, ignored=lambda name: name.endswith("num_batches_tracked"))
            model = Model("test")
            tensors.add(model, ckpt, entries)
            write(model, Path(tmp) / "m.gguf", TYPES["f32"])
            written = tensors_of(Path(tmp) / "m.gguf")
        self.assertEqual(set(written), {e.target for e in entries})
        for e in entries:
            np.testing.assert_array_equal(written[e.target][1].reshape(e.shape), want[e.source])

    def test_a_config_object_is_refused_where_only_weights_belong(self):
        with self.assertRaisesRegex(ConvertError, r"the pickle names 'omegaconf\.dictconfig\.DictConfig', which a "
                                                  "checkpoint of weights does not need; nothing of it was run"):
            open_file(FILES / "gigaam-2.5.ckpt", "gigaam-2.5.ckpt")


if __name__ == "__main__":
    unittest.main()
