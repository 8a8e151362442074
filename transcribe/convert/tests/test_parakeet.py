"""Parakeet CTC checkpoints converted by scripts/get-model and run by the engine."""
import tempfile
import unittest
from pathlib import Path

import numpy as np

from engine import Engine
from support import get_model, noise, tensors_of
from tiny import PARAKEET_SAYS, parakeet_checkpoint


def expected_type(name: str, target: str, row: int) -> str:
    """The type the engine's Parakeet loader allows for each role, given the chosen one and the
    length of the tensor's rows."""
    if name.startswith("enc.pre_encode.conv.") or name.endswith(".bias") or ".norm" in name or ".bn." in name \
            or "pos_bias" in name:
        return "F32"
    if target == "f32":
        return "F32"
    if ".conv." in name:
        return "F16"
    if target.startswith("q") and row % 32:
        return "F16"  # rows that fill no whole quantisation block (the CTC head's are one value long)
    return target.upper()


class ParakeetConversion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.engine = Engine()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def convert(self, label: str, target: str, **checkpoint) -> tuple[Path, dict]:
        folder = self.dir / label.replace(" ", "_")
        source = parakeet_checkpoint(folder, **checkpoint)
        out = self.dir / f"{folder.name}.gguf"
        r = get_model(folder, out, "--type", target)
        self.assertEqual(r.returncode, 0, r.stderr)
        return out, source

    def test_every_type_and_layout_loads_and_decodes_its_word(self):
        cases = [
            ("with biases", "f32", {}),
            ("with biases", "f16", {}),
            ("with biases", "bf16", {}),
            ("with biases", "q8_0", {}),
            ("with biases", "q4_0", {}),
            ("without biases", "f16", {"bias": False}),
            ("BF16 weights", "f16", {"dtype": "BF16"}),
        ]
        for label, target, checkpoint in cases:
            with self.subTest(label, type=target):
                out, _ = self.convert(f"{label} {target}", target, **checkpoint)
                with self.engine.load(out) as model:
                    self.assertEqual(model.arch(), "parakeet")
                    self.assertEqual(model.transcribe(noise(16000)), PARAKEET_SAYS.lstrip("▁"))
                for name, (ggml_type, _, ne) in tensors_of(out).items():
                    self.assertEqual(ggml_type, expected_type(name, target, ne[0]), name)

    def test_tensors_keep_their_values_under_their_new_names(self):
        out, source = self.convert("values", "f32")
        written = tensors_of(out)
        pairs = [
            ("encoder.subsampling.layers.2.weight", "enc.pre_encode.conv.2.weight"),
            ("encoder.subsampling.layers.3.weight", "enc.pre_encode.conv.3.weight"),
            ("encoder.subsampling.linear.weight", "enc.pre_encode.out.weight"),
            ("encoder.layers.1.feed_forward1.linear1.weight", "enc.blocks.1.ff1.linear1.weight"),
            ("encoder.layers.1.feed_forward2.linear1.weight", "enc.blocks.1.ff2.linear1.weight"),
            ("encoder.layers.1.self_attn.k_proj.weight", "enc.blocks.1.attn.linear_k.weight"),
            ("encoder.layers.1.self_attn.v_proj.weight", "enc.blocks.1.attn.linear_v.weight"),
            ("encoder.layers.1.self_attn.relative_k_proj.weight", "enc.blocks.1.attn.linear_pos.weight"),
            ("encoder.layers.1.self_attn.bias_u", "enc.blocks.1.attn.pos_bias_u"),
            ("encoder.layers.1.self_attn.bias_v", "enc.blocks.1.attn.pos_bias_v"),
            ("encoder.layers.1.conv.pointwise_conv1.weight", "enc.blocks.1.conv.pointwise1.weight"),
            ("encoder.layers.1.conv.norm.running_var", "enc.blocks.1.conv.bn.running_var"),
            ("encoder.layers.1.norm_self_att.weight", "enc.blocks.1.norm_attn.weight"),
            ("ctc_head.bias", "head.ctc.bias"),
        ]
        for src, dst in pairs:
            with self.subTest(dst):
                np.testing.assert_array_equal(written[dst][1], source[src])


if __name__ == "__main__":
    unittest.main()
