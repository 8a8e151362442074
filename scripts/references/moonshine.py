"""Moonshine (MoonshineForConditionalGeneration): a convolution stem on the raw waveform, a rotary
Transformer encoder and decoder, and a head tied to the embedding."""
import torch
from transformers import (MoonshineConfig, MoonshineForConditionalGeneration, Wav2Vec2FeatureExtractor,
                          Wav2Vec2Processor)

import common
import tokens

CLASS = "MoonshineForConditionalGeneration"
SEED = 12
GAIN = 2.0
EMBED = 1.0
GAINS = {"decoder": 6.0}
MAX_NEW_TOKENS = 12
TEXT = "the quick brown fox"


def build():
    tok = tokens.moonshine(100)
    # Encoder and decoder share their head count: the class keeps one count for both.
    config = MoonshineConfig(
        vocab_size=len(tok), hidden_size=32, intermediate_size=64, encoder_num_hidden_layers=2,
        decoder_num_hidden_layers=2, encoder_num_attention_heads=2, decoder_num_attention_heads=2,
        encoder_hidden_act="gelu", decoder_hidden_act="silu", max_position_embeddings=512,
        rope_parameters={"rope_type": "default", "rope_theta": 10000.0, "partial_rotary_factor": 0.9},
        decoder_start_token_id=1, bos_token_id=1, eos_token_id=2, tie_word_embeddings=True,
    )
    model = MoonshineForConditionalGeneration(config)
    fe = Wav2Vec2FeatureExtractor(feature_size=1, sampling_rate=16000, padding_value=0.0, do_normalize=False,
                                  return_attention_mask=True)
    return model, Wav2Vec2Processor(feature_extractor=fe, tokenizer=tok)


def load(folder):
    return MoonshineForConditionalGeneration.from_pretrained(folder), Wav2Vec2Processor.from_pretrained(folder)


@torch.no_grad()
def run(model, processor, wave):
    inputs = processor(audio=wave, sampling_rate=16000, return_tensors="pt")
    values, mask = inputs["input_values"], inputs["attention_mask"]
    start = torch.tensor([[model.config.decoder_start_token_id]])
    text = processor.tokenizer(TEXT, add_special_tokens=False, return_tensors="pt")["input_ids"]
    prefix = torch.cat([start, text], dim=1)
    enc = model.model.encoder(values, attention_mask=mask)
    logits = model(input_values=values, attention_mask=mask, decoder_input_ids=prefix).logits
    seq = model.generate(input_values=values, attention_mask=mask, max_new_tokens=MAX_NEW_TOKENS,
                         do_sample=False, num_beams=1)
    generated = seq[0, 1:]
    path = model(input_values=values, attention_mask=mask, decoder_input_ids=seq).logits[0, :-1]
    tensors = {
        "features": values[0],
        "features_mask": mask[0],
        "encoder_output": enc.last_hidden_state[0],
        "prefix": prefix[0],
        "logits": logits[0],
        "generated": generated,
    }
    info = {
        "prompt": processor.tokenizer.convert_ids_to_tokens(start[0].tolist()),
        "prefix_text": TEXT,
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1,
                     "decoder_input_ids": "decoder_start_token_id"},
    }
    return tensors, info, generated.tolist()
