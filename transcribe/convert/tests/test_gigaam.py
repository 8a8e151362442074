"""GigaAM checkpoints as the gigaam package saves them (scripts/references/gigaam.py): get-model finds
them, reads the cfg and every tensor, and refuses the package's encoder in one line, since the engine
runs another subsampling and convolution norm."""
import copy
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from convert import gigaam  # noqa: E402
from convert.errors import ConvertError  # noqa: E402
from convert.gigaam_file import open_gigaam  # noqa: E402
from support import ROOT, get_model  # noqa: E402

REFS = ROOT / "transcribe" / "tests" / "references" / "gigaam"
NOT_RUN = "with 2-D striding subsampling, batch norm in its convolution modules and centred frames"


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


class GigaamLayout(unittest.TestCase):
    def test_get_model_refuses_the_packages_encoder(self):
        with tempfile.TemporaryDirectory() as tmp:
            for head in ("ctc", "rnnt"):
                folder = REFS / f"v2_{head}"
                for source in (folder, folder / f"v2_{head}.ckpt"):
                    with self.subTest(source=source.name):
                        out = Path(tmp) / "m.gguf"
                        r = get_model(source, out)
                        self.assertEqual(r.returncode, 2, r.stderr)
                        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                        self.assertIn(f"v2_{head}.ckpt: GigaAM {head} {NOT_RUN}", r.stderr)
                        self.assertFalse(out.exists())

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
                self.assertNotIn(NOT_RUN, str(e.exception))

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
