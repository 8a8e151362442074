"""LASR CTC (LasrForCTC), the MedASR family: a two-convolution stem, a conformer with weighted
residuals and batch norm in its convolution module, rotary attention, and a 1x1 convolution head
whose blank is the pad token."""
import torch
from transformers import LasrCTCConfig, LasrFeatureExtractor, LasrForCTC, LasrProcessor

import common
import tokens

CLASS = "LasrForCTC"
SEED = 20
GAIN = 2.0
EMBED = 1.0
GAINS = {"ctc_head": 8.0}


def build():
    tok = tokens.lasr(60)
    config = LasrCTCConfig(
        vocab_size=len(tok), pad_token_id=0,
        # An epsilon large beside the tiny model's activations, so that a wrong one moves the outputs at F32.
        encoder_config=dict(
            hidden_size=32, num_hidden_layers=2, num_attention_heads=2, intermediate_size=64, hidden_act="silu",
            subsampler_hidden_act="relu", attention_bias=False, convolution_bias=False, conv_kernel_size=32,
            subsampling_conv_channels=16, num_mel_bins=128, subsampling_conv_kernel_size=5,
            subsampling_conv_stride=2, dropout=0.0, dropout_positions=0.0, layerdrop=0.0,
            activation_dropout=0.0, attention_dropout=0.0, max_position_embeddings=10000, layer_norm_eps=1e-3,
            feed_forward_residual_weights=[1.5, 0.5], conv_residual_weights=[2.0, 1.0],
            rope_parameters={"rope_type": "default", "rope_theta": 10000.0}),
    )
    model = LasrForCTC(config)
    fe = LasrFeatureExtractor(feature_size=128, sampling_rate=16000, hop_length=160, n_fft=512, win_length=400,
                              padding_value=0.0, return_attention_mask=True)
    return model, LasrProcessor(feature_extractor=fe, tokenizer=tok)


def load(folder):
    return LasrForCTC.from_pretrained(folder), LasrProcessor.from_pretrained(folder)


def collapse(frames: list[int], blank: int) -> list[int]:
    out, last = [], None
    for t in frames:
        if t != last and t != blank:
            out.append(t)
        last = t
    return out


@torch.no_grad()
def run(model, processor, wave):
    inputs = processor(audio=wave, sampling_rate=16000)
    feats, mask = inputs["input_features"], inputs["attention_mask"]
    enc = model.encoder(input_features=feats, attention_mask=mask)
    logits = model(input_features=feats, attention_mask=mask).logits
    frames = model.generate(input_features=feats, attention_mask=mask)
    blank = model.config.pad_token_id
    tokens_ = collapse(frames[0].tolist(), blank)
    tensors = {
        "features": feats[0],
        "features_mask": mask[0],
        "encoder_output": enc.last_hidden_state[0],
        "logits": logits[0],
        "frames": frames[0],
        "generated": torch.tensor(tokens_, dtype=torch.int64),
    }
    info = {
        "blank": blank,
        "greedy_margin": common.least_margin(logits[0]),
        "generate": "frames: the class's generate() (arg max per frame); generated: frames with repeats "
                    "merged and blanks dropped",
        "text": processor.tokenizer.decode(tokens_),
    }
    return tensors, info, tokens_
