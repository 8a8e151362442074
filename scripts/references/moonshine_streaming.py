"""Streaming Moonshine (MoonshineStreamingForConditionalGeneration): 5 ms frames of the raw
waveform through a small causal stem, a sliding-window encoder with unit-offset norms, a learnt
position table added to the encoder's output, and a rotary decoder."""
import torch
from transformers import (MoonshineStreamingConfig, MoonshineStreamingForConditionalGeneration,
                          MoonshineStreamingProcessor, Wav2Vec2FeatureExtractor)

import common
import tokens

CLASS = "MoonshineStreamingForConditionalGeneration"
SEED = 5
GAIN = 2.0
EMBED = 1.0
GAINS = {"proj_out": 8.0, "decoder": 6.0}
MAX_NEW_TOKENS = 12
TEXT = "the quick brown fox"


def build():
    tok = tokens.moonshine(100)
    config = MoonshineStreamingConfig(
        vocab_size=len(tok),
        # Narrower than the decoder, so that the projection between them is a real one.
        encoder_config=dict(
            hidden_size=32, intermediate_size=64, hidden_act="gelu", num_hidden_layers=3, num_attention_heads=2,
            num_key_value_heads=2, max_position_embeddings=4096, sample_rate=16000, frame_ms=5.0,
            sliding_windows=[[16, 4], [16, 0], [16, 4]]),
        hidden_size=48, intermediate_size=96, num_hidden_layers=2, num_attention_heads=3, hidden_act="silu",
        # Not a field of the config class, but its decoder reads it: published configs carry it.
        num_key_value_heads=3,
        max_position_embeddings=128,
        rope_parameters={"rope_type": "default", "rope_theta": 10000.0, "partial_rotary_factor": 0.8},
        pad_token_id=0, bos_token_id=1, eos_token_id=2, tie_word_embeddings=False,
    )
    model = MoonshineStreamingForConditionalGeneration(config)
    fe = Wav2Vec2FeatureExtractor(feature_size=1, sampling_rate=16000, padding_value=0.0, do_normalize=False,
                                  return_attention_mask=True)
    return model, MoonshineStreamingProcessor(feature_extractor=fe, tokenizer=tok)


def load(folder):
    return (MoonshineStreamingForConditionalGeneration.from_pretrained(folder),
            MoonshineStreamingProcessor.from_pretrained(folder))


@torch.no_grad()
def run(model, processor, wave):
    # The processor pads to whole 80-sample frames and gives the mask, without which the encoder
    # would attend to every frame instead of its windows.
    inputs = processor(audio=wave, sampling_rate=16000)
    values, mask = inputs["input_values"], inputs["attention_mask"]
    start = torch.tensor([[model.config.bos_token_id]])
    text = processor.tokenizer(TEXT, add_special_tokens=False, return_tensors="pt")["input_ids"]
    prefix = torch.cat([start, text], dim=1)
    enc = model.model.encoder(values, attention_mask=mask).last_hidden_state.clone()
    logits = model(input_values=values, attention_mask=mask, decoder_input_ids=prefix).logits
    seq = model.generate(input_values=values, attention_mask=mask, max_new_tokens=MAX_NEW_TOKENS,
                         do_sample=False, num_beams=1)
    generated = seq[0, 1:]
    path = model(input_values=values, attention_mask=mask, decoder_input_ids=seq).logits[0, :-1]
    tensors = {
        "features": values[0],
        "features_mask": mask[0],
        "encoder_output": enc[0],
        "prefix": prefix[0],
        "logits": logits[0],
        "generated": generated,
    }
    info = {
        "prompt": processor.tokenizer.convert_ids_to_tokens(start[0].tolist()),
        "prefix_text": TEXT,
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1,
                     "decoder_input_ids": "bos_token_id (the config has no decoder_start_token_id)"},
    }
    return tensors, info, generated.tolist()
