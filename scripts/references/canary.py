"""Canary (CanaryForConditionalGeneration): a Parakeet encoder, a Transformer decoder with fixed
sinusoidal positions, and a head tied to the embedding."""
import torch
from transformers import (CanaryConfig, CanaryForConditionalGeneration, CanaryProcessor,
                          ParakeetFeatureExtractor)

import common
import tokens

CLASS = "CanaryForConditionalGeneration"
SEED = 4
GAIN = 2.0
EMBED = 1.0
# The decoder's matrices larger still, so that its layers, not the tied embedding's echo of the
# last token, pick the next one.
GAINS = {"decoder": 6.0}
MAX_NEW_TOKENS = 12
TEXT = "the quick brown fox"

# The published prompt: context, transcript, emotion, source and target language, punctuation,
# then no inverse normalisation, timestamps or diarisation.
CHAT_TEMPLATE = (
    "{{- '<|startofcontext|><|startoftranscript|><|emo:undefined|>' -}}"
    "{%- for message in messages -%}"
    "{%- if message['role'] == 'user' -%}"
    "{%- for content in message['content'] if content['type'] == 'text' -%}"
    "{{- '<|' ~ content['source_language'] ~ '|><|' ~ content['target_language'] ~ '|>' -}}"
    "{{- '<|pnc|>' if content['punctuation'] else '<|nopnc|>' -}}"
    "{{- '<|noitn|><|notimestamp|><|nodiarize|>' -}}"
    "{%- endfor -%}"
    "{%- elif message['role'] == 'assistant' -%}"
    "{{- message['content'] ~ '<|endoftext|>' -}}"
    "{%- endif -%}"
    "{%- endfor -%}"
)


def build():
    tok = tokens.multitask_backend(tokens.multitask(tokens.CANARY_LANGUAGES, 120))
    vocab = len(tok)
    config = CanaryConfig(
        vocab_size=vocab,
        encoder_config=dict(
            model_type="parakeet_encoder", hidden_size=32, num_hidden_layers=2, num_attention_heads=2,
            intermediate_size=64, conv_kernel_size=9, subsampling_factor=8, subsampling_conv_channels=16,
            subsampling_conv_kernel_size=3, subsampling_conv_stride=2, num_mel_bins=128, scale_input=False,
            attention_bias=True, convolution_bias=True, dropout=0.0, dropout_positions=0.0, layerdrop=0.0,
            activation_dropout=0.0, attention_dropout=0.0, max_position_embeddings=5000),
        decoder_config=dict(
            vocab_size=vocab, hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
            num_key_value_heads=2, head_dim=16, hidden_act="relu", max_position_embeddings=1024,
            attention_bias=True, attention_dropout=0.0, pad_token_id=2, bos_token_id=4, eos_token_id=3),
        pad_token_id=2, bos_token_id=4, eos_token_id=3, decoder_start_token_id=7, tie_word_embeddings=True,
    )
    model = CanaryForConditionalGeneration(config)
    fe = ParakeetFeatureExtractor(feature_size=128, sampling_rate=16000, hop_length=160, n_fft=512,
                                  win_length=400, preemphasis=0.97, padding_value=0.0, return_attention_mask=True)
    processor = CanaryProcessor(feature_extractor=fe, tokenizer=tok, chat_template=CHAT_TEMPLATE)
    return model, processor


def load(folder):
    return CanaryForConditionalGeneration.from_pretrained(folder), CanaryProcessor.from_pretrained(folder)


@torch.no_grad()
def run(model, processor, wave):
    inputs = processor.apply_transcription_request(audio=wave, source_language="en")
    prompt = inputs["decoder_input_ids"]
    text = processor.tokenizer(TEXT, add_special_tokens=False, return_tensors="pt")["input_ids"]
    prefix = torch.cat([prompt, text], dim=1)
    enc = model.model.encoder(inputs["input_features"], attention_mask=inputs["attention_mask"])
    logits = model(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"],
                   decoder_input_ids=prefix).logits
    seq = model.generate(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"],
                         decoder_input_ids=prompt, max_new_tokens=MAX_NEW_TOKENS, do_sample=False, num_beams=1)
    generated = seq[0, prompt.shape[1]:]
    path = model(input_features=inputs["input_features"], attention_mask=inputs["attention_mask"],
                 decoder_input_ids=seq).logits[0, prompt.shape[1] - 1:-1]
    tensors = {
        "features": inputs["input_features"][0],
        "features_mask": inputs["attention_mask"][0],
        "encoder_output": enc.last_hidden_state[0],
        "prefix": prefix[0],
        "logits": logits[0],
        "generated": generated,
    }
    info = {
        "prompt": processor.tokenizer.convert_ids_to_tokens(prompt[0].tolist()),
        "prompt_request": {"source_language": "en", "target_language": "en", "punctuation": True},
        "prefix_text": TEXT,
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1,
                     "decoder_input_ids": "prompt"},
    }
    return tensors, info, generated.tolist()

