"""Parakeet CTC checkpoints converted by scripts/get-model and run by the engine."""
import itertools
import unittest
from pathlib import Path

import numpy as np

from support import EngineCase, converted, get_model, metadata_of, noise, tensors_of
from tiny import PARAKEET_SAYS, TDT_CONTROL, TDT_DURATIONS, TDT_LAYERS, TDT_PIECES, parakeet_checkpoint, \
    parakeet_tdt_checkpoint


def expected_type(name: str, target: str, row: int) -> str:
    """The type the engine's Parakeet loader allows for each role, given the chosen one and the
    length of the tensor's rows."""
    if name.startswith("enc.pre_encode.conv.") or name.endswith(".bias") or ".norm" in name or ".bn." in name \
            or "pos_bias" in name or name.startswith("pred.lstm.") and name.endswith(".bias"):
        return "F32"
    if target == "f32":
        return "F32"
    if ".conv." in name:
        return "F16"
    if target.startswith("q") and row % 32:
        return "F16"  # rows that fill no whole quantisation block (the CTC head's are one value long)
    return target.upper()


class ParakeetConversion(EngineCase):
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


def sigmoid(z: np.ndarray) -> np.ndarray:
    return 1 / (1 + np.exp(-z))


def lstm_step(w_ih, w_hh, b_ih, b_hh, x, h, c, order="ifgo"):
    """One step of an LSTM layer in the published layout: weight_ih and weight_hh hold the gates'
    rows in `order` (input, forget, cell, output as published), and both biases add."""
    gates = dict(zip(order, np.split(w_ih @ x + w_hh @ h + b_ih + (0 if b_hh is None else b_hh), 4)))
    c = sigmoid(gates["f"]) * c + sigmoid(gates["i"]) * np.tanh(gates["g"])
    return sigmoid(gates["o"]) * np.tanh(c), c


def said(t: dict, steps: int, order="ifgo", both_biases=True) -> list[int]:
    """What the tiny TDT checkpoint says by the published layout: the joint ignores the audio and
    every step is one frame long, so each frame emits the token the predictor's state picks, or
    the blank, which repeats from then on."""
    V, P = len(TDT_PIECES), t["decoder.embedding.weight"].shape[1]
    h, c, x, out = [np.zeros(P)] * TDT_LAYERS, [np.zeros(P)] * TDT_LAYERS, np.zeros(P), []
    while len(out) < steps:
        new_h, new_c, below = [], [], x
        for l in range(TDT_LAYERS):
            hl, cl = lstm_step(t[f"decoder.lstm.weight_ih_l{l}"], t[f"decoder.lstm.weight_hh_l{l}"],
                               t[f"decoder.lstm.bias_ih_l{l}"], t[f"decoder.lstm.bias_hh_l{l}"] if both_biases else None,
                               below, h[l], c[l], order)
            new_h.append(hl)
            new_c.append(cl)
            below = hl
        z = np.maximum(t["decoder.decoder_projector.weight"] @ below + t["decoder.decoder_projector.bias"], 0)
        k = int(np.argmax((t["joint.head.weight"] @ z + t["joint.head.bias"])[:V]))
        if k == V - 1:
            break
        out.append(k)
        h, c, x = new_h, new_c, t["decoder.embedding.weight"][k]
    return out


def texts(tokens: list[int]) -> set[str]:
    """The texts of the token chain's prefixes, control tokens unprinted: the audio's length
    decides how many frames the engine runs."""
    words = lambda ids: "".join(TDT_PIECES[k] for k in ids if k not in TDT_CONTROL).replace("▁", " ").strip()
    return {words(tokens[:n]) for n in range(1, len(tokens) + 1)}


class ParakeetTdtConversion(EngineCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.source = parakeet_tdt_checkpoint(cls.dir / "tdt")

    def convert(self, target: str) -> Path:
        return converted(self, self.dir / "tdt", self.dir / f"tdt-{target}.gguf", target)

    def test_every_type_loads_and_says_what_the_published_layout_says(self):
        chain = said(self.source, 40)
        wrong = [said(self.source, 40, "".join(o)) for o in itertools.permutations("ifgo") if o != tuple("ifgo")]
        wrong.append(said(self.source, 40, both_biases=False))
        # Four and five bits move these small random weights enough to change the chain.
        for target, exact in (("f32", True), ("f16", True), ("bf16", True), ("q8_0", True), ("q5_0", False),
                              ("q4_0", False)):
            with self.subTest(type=target):
                out = self.convert(target)
                with self.engine.load(out) as model:
                    self.assertEqual(model.arch(), "parakeet")
                    heard = model.transcribe(noise(16000))
                self.assertNotEqual(heard, "")
                self.assertNotIn("<", heard)
                if exact:
                    self.assertIn(heard, texts(chain))
                    for other in wrong:
                        self.assertNotIn(heard, texts(other))
                for name, (ggml_type, _, ne) in tensors_of(out).items():
                    self.assertEqual(ggml_type, expected_type(name, target, ne[0]), name)

    def test_the_head_keys_and_tensors(self):
        out = self.convert("f32")
        meta = metadata_of(out)
        V, P, E = len(TDT_PIECES), 32, len(TDT_DURATIONS)
        for key, value in (("stt.parakeet.head_kind", "tdt"), ("stt.parakeet.predictor.hidden", P),
                           ("stt.parakeet.predictor.n_layers", TDT_LAYERS), ("stt.parakeet.predictor.vocab", V),
                           ("stt.parakeet.joint.hidden", P), ("stt.parakeet.joint.num_extra_outputs", E),
                           ("stt.parakeet.joint.activation", "relu"), ("stt.parakeet.tdt.durations", TDT_DURATIONS),
                           ("stt.parakeet.tdt.max_symbols", 10), ("stt.parakeet.encoder.use_bias", False),
                           ("stt.parakeet.encoder.xscaling", False), ("stt.frontend.num_mels", 128),
                           ("tokenizer.ggml.blank_token_id", V - 1)):
            with self.subTest(key):
                self.assertEqual(meta[key], value)
        # Added <|...|> tokens are control tokens, marked special or not; an added digit is text.
        self.assertEqual([i for i, kind in enumerate(meta["tokenizer.ggml.token_type"]) if kind == 3], TDT_CONTROL)
        written = tensors_of(out)
        for name, ne in (("pred.embed.weight", [P, V]), ("pred.lstm.1.Wx", [P, 4 * P]), ("pred.lstm.1.Wh", [P, 4 * P]),
                         ("pred.lstm.1.bias", [4 * P]), ("joint.enc.weight", [32, P]), ("joint.pred.weight", [P, P]),
                         ("joint.out.weight", [P, V + E]), ("joint.out.bias", [V + E])):
            with self.subTest(name):
                self.assertEqual(written[name][2], ne)

    def test_one_lstm_step_of_the_file_is_the_published_step(self):
        # As the engine reads the file: Wx and Wh hold the gates' rows (input, forget, cell,
        # output), and one bias.
        written = tensors_of(self.convert("f32"))
        r = np.random.default_rng(5)
        x, h, c = r.standard_normal(32), r.standard_normal(32), r.standard_normal(32)
        for l in range(TDT_LAYERS):
            with self.subTest(layer=l):
                s = self.source
                want = lstm_step(s[f"decoder.lstm.weight_ih_l{l}"], s[f"decoder.lstm.weight_hh_l{l}"],
                                 s[f"decoder.lstm.bias_ih_l{l}"], s[f"decoder.lstm.bias_hh_l{l}"], x, h, c)
                got = lstm_step(written[f"pred.lstm.{l}.Wx"][1], written[f"pred.lstm.{l}.Wh"][1],
                                written[f"pred.lstm.{l}.bias"][1], None, x, h, c)
                np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


if __name__ == "__main__":
    unittest.main()
