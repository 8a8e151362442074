"""What the family modules share: the front-end record's writer, the rotary readers and the tied head."""
import sys
import unittest
from pathlib import Path

import numpy as np
from gguf import GGUFValueType as V

sys.path.insert(0, str(Path(__file__).resolve().parents[2]))

from convert.base import partial_rotary_factor, rope_theta, tied_copy  # noqa: E402
from convert.errors import ConvertError  # noqa: E402
from convert.files import Config  # noqa: E402
from convert.front_end import FrontEnd, add_front_end  # noqa: E402
from convert.gguf_out import Model  # noqa: E402


def keys(fe: FrontEnd) -> dict:
    m = Model("test")
    add_front_end(m, fe)
    return {key.removeprefix("stt.frontend."): (value, vtype) for key, value, vtype, _ in m.metadata}


class FrontEndWriter(unittest.TestCase):
    def test_each_key_has_its_own_type_whatever_number_the_family_gives(self):
        got = keys(FrontEnd(num_mels=80, n_fft=400, normalize="per_utterance", f_max=8000, dither=0))
        self.assertEqual(got["f_max"], (8000.0, V.FLOAT32))
        self.assertEqual(got["dither"], (0.0, V.FLOAT32))
        self.assertEqual(got["num_mels"], (80, V.UINT32))
        with self.assertRaisesRegex(ConvertError, "hop_length would be 160.5"):
            keys(FrontEnd(num_mels=80, n_fft=400, hop_length=160.5))

    def test_defaults_fill_in_and_none_leaves_a_key_out(self):
        got = keys(FrontEnd(num_mels=80, sample_rate=24000, n_fft=512, normalize="none", pad_mode=None))
        self.assertEqual(got["win_length"], (512, V.UINT32))
        self.assertEqual(got["f_max"], (12000.0, V.FLOAT32))
        self.assertNotIn("pad_mode", got)
        self.assertNotIn("center", got)
        self.assertEqual(list(got)[:3], ["type", "num_mels", "sample_rate"])

    def test_keys_named_first_come_first_and_the_rest_in_the_record_order(self):
        m = Model("test")
        add_front_end(m, FrontEnd(num_mels=64, n_fft=512, normalize="none", center=True, log_clamp_max=1e9),
                      order=("sample_rate", "num_mels", "center"))
        got = [key.removeprefix("stt.frontend.") for key, _, _, _ in m.metadata]
        self.assertEqual(got[:5], ["sample_rate", "num_mels", "center", "type", "n_fft"])
        self.assertEqual(got[-2:], ["pad_mode", "log_clamp_max"])
        self.assertEqual(len(got), len(set(got)))

    def test_a_raw_front_end_has_its_rate_alone(self):
        self.assertEqual(keys(FrontEnd(type="raw", sample_rate=16000)),
                         {"type": ("raw", V.STRING), "sample_rate": (16000, V.UINT32)})


class Rotary(unittest.TestCase):
    def test_the_base_and_share_from_either_place_and_plain_rotary_only(self):
        for values in ({"rope_theta": 5e5, "partial_rotary_factor": 0.5},
                       {"rope_parameters": {"rope_type": "default", "rope_theta": 5e5, "partial_rotary_factor": 0.5}},
                       {"rope_scaling": {"type": "default", "rope_theta": 5e5}, "partial_rotary_factor": 0.5}):
            c = Config(values, "config.json")
            self.assertEqual((rope_theta(c), partial_rotary_factor(c, 1.0)), (5e5, 0.5), values)
        self.assertEqual(rope_theta(Config({}, "config.json"), 1e4), 1e4)
        refusals = [({"rope_parameters": {"rope_type": "yarn", "rope_theta": 1e6}}, "rope_type \"yarn\""),
                    ({}, "no positive rope_theta"), ({"rope_parameters": {"rope_theta": True}}, "no positive"),
                    ({"rope_theta": 1e4, "partial_rotary_factor": 0.0}, "partial_rotary_factor 0.0")]
        for values, refusal in refusals:
            with self.subTest(refusal), self.assertRaisesRegex(ConvertError, refusal):
                c = Config(values, "config.json")
                rope_theta(c)
                partial_rotary_factor(c, 1.0)


class _Weights:
    def __init__(self, arrays: dict):
        self.arrays = arrays

    def names(self):
        return set(self.arrays)

    def shape(self, name):
        return self.arrays[name].shape

    def array(self, name):
        return self.arrays[name]


class TiedHead(unittest.TestCase):
    def test_a_stored_copy_passes_and_another_head_is_refused(self):
        table = np.arange(6, dtype=np.float32).reshape(3, 2)
        same = tied_copy(_Weights({"head": table.copy(), "table": table}), "head", "table")
        self.assertTrue(same("head"))
        self.assertFalse(same("other"))
        for head in (table * 2, table[:2]):
            with self.assertRaisesRegex(ConvertError, "head differs from table"):
                tied_copy(_Weights({"head": head, "table": table}), "head", "table")("head")


if __name__ == "__main__":
    unittest.main()
