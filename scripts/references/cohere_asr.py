"""Cohere ASR (CohereAsrForConditionalGeneration): a Parakeet encoder, a projection to the decoder's
width, and a Transformer decoder with a stored position table and an untied head."""
import torch
from transformers import (CohereAsrConfig, CohereAsrFeatureExtractor, CohereAsrForConditionalGeneration,
                          CohereAsrProcessor)

import common
import tokens

CLASS = "CohereAsrForConditionalGeneration"
SEED = 6
GAIN = 2.0
EMBED = 1.0
GAINS = {"proj_out": 8.0, "decoder": 8.0}
MAX_NEW_TOKENS = 12
TEXT = "the quick brown fox"


def build():
    tok = tokens.multitask_backend(tokens.multitask(tokens.COHERE_LANGUAGES, 120))
    config = CohereAsrConfig(
        vocab_size=len(tok),
        # Wider than the decoder, so that the projection between them is a real one.
        encoder_config=dict(
            hidden_size=48, num_hidden_layers=2, num_attention_heads=2, intermediate_size=96,
            conv_kernel_size=9, subsampling_factor=8, subsampling_conv_channels=16, num_mel_bins=128,
            subsampling_conv_kernel_size=3, subsampling_conv_stride=2, max_position_embeddings=5000),
        hidden_size=32, num_hidden_layers=2, num_attention_heads=2, intermediate_size=64, hidden_act="relu",
        max_position_embeddings=64, pad_token_id=2, eos_token_id=3, bos_token_id=4, tie_word_embeddings=False,
        # The processor's prompt opens with "▁"; as the start token, generate() keeps that prompt as
        # it is instead of putting the bos token before it.
        decoder_start_token_id=tok.convert_tokens_to_ids("▁"),
    )
    model = CohereAsrForConditionalGeneration(config)
    # The published feature extractor dithers by 1e-5 (seeded by the clip's length); the fixture
    # turns it off so that a front end without the same generator can match the features.
    fe = CohereAsrFeatureExtractor(feature_size=128, sampling_rate=16000, hop_length=160, n_fft=512,
                                   win_length=400, preemphasis=0.97, padding_value=0.0, dither=0.0,
                                   return_attention_mask=True)
    return model, CohereAsrProcessor(feature_extractor=fe, tokenizer=tok)


def load(folder):
    return CohereAsrForConditionalGeneration.from_pretrained(folder), CohereAsrProcessor.from_pretrained(folder)


@torch.no_grad()
def run(model, processor, wave):
    inputs = processor(audio=wave, language="en", sampling_rate=16000)
    feats, mask, prompt = inputs["input_features"], inputs["attention_mask"], inputs["decoder_input_ids"]
    text = processor.tokenizer(TEXT, add_special_tokens=False, return_tensors="pt")["input_ids"]
    prefix = torch.cat([prompt, text], dim=1)
    enc = model.model.encoder(feats, attention_mask=mask)
    logits = model(input_features=feats, attention_mask=mask, decoder_input_ids=prefix).logits
    seq = model.generate(input_features=feats, attention_mask=mask, decoder_input_ids=prompt,
                         max_new_tokens=MAX_NEW_TOKENS, do_sample=False, num_beams=1)
    generated = seq[0, prompt.shape[1]:]
    path = model(input_features=feats, attention_mask=mask, decoder_input_ids=seq).logits[0, prompt.shape[1] - 1:-1]
    tensors = {
        "features": feats[0],
        "features_mask": mask[0],
        "encoder_output": enc.last_hidden_state[0],
        "prefix": prefix[0],
        "logits": logits[0],
        "generated": generated,
    }
    info = {
        "prompt": processor.tokenizer.convert_ids_to_tokens(prompt[0].tolist()),
        "prompt_request": {"language": "en", "punctuation": True},
        "prefix_text": TEXT,
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1,
                     "decoder_input_ids": "prompt"},
    }
    return tensors, info, generated.tolist()
