"""Qwen3-ASR (Qwen3ASRForConditionalGeneration): a chunked Whisper-like audio tower with three 2-D
convolutions, a two-layer projector, and a Qwen3 language model that answers a chat prompt in
which the tower's rows stand in place of the audio placeholders."""

import torch
from transformers import (AddedToken, Qwen3ASRConfig, Qwen3ASRFeatureExtractor, Qwen3ASRForConditionalGeneration,
                          Qwen3ASRProcessor)
from transformers.models.qwen2.tokenization_qwen2 import Qwen2Tokenizer

import common
import tokens

CLASS = "Qwen3ASRForConditionalGeneration"
SEED = 8
GAIN = 2.0
EMBED = 1.0
GAINS = {"language_model.layers": 6.0}
# The engine's own budget: generate() then stops where the engine stops, on the end token or here.
MAX_NEW_TOKENS = 256
LANGUAGE = "en"
# A clip under the processor's half second, which it pads with zeros counted as audio.
SHORT = 4000
TEXT = "the quick brown fox"

# The published special tokens, in the published order (after the text pieces); <asr_text> is an
# added token that is not special, so that a decode which skips the special ones keeps it.
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>",
            "<timestamp>"]
MARKER = "<asr_text>"

# The published prompt: a system turn (empty without a context), the user turn holding the audio
# between its start and end tokens, then the assistant turn, left open for the answer (or for the
# forced "language <NAME><asr_text>" the processor puts there).
CHAT_TEMPLATE = (
    "{%- set ns = namespace(system='') -%}"
    "{%- for message in messages if message['role'] == 'system' -%}"
    "{%- for content in message['content'] if content['type'] == 'text' -%}"
    "{%- set ns.system = ns.system ~ content['text'] -%}"
    "{%- endfor -%}"
    "{%- endfor -%}"
    "{{- '<|im_start|>system\\n' ~ ns.system ~ '<|im_end|>\\n' -}}"
    "{%- for message in messages if message['role'] != 'system' -%}"
    "{{- '<|im_start|>' ~ message['role'] ~ '\\n' -}}"
    "{%- if message['content'] is string -%}{{- message['content'] -}}"
    "{%- else -%}"
    "{%- for content in message['content'] -%}"
    "{%- if content['type'] == 'audio' -%}{{- '<|audio_start|><|audio_pad|><|audio_end|>' -}}"
    "{%- elif content['type'] == 'text' -%}{{- content['text'] -}}{%- endif -%}"
    "{%- endfor -%}"
    "{%- endif -%}"
    "{%- if not (loop.last and message['role'] == 'assistant') -%}{{- '<|im_end|>\\n' -}}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}"
)

# The chat words must be whole pieces, as in the published vocabulary, and a few language names
# too, so that the forced-language suffix is made of merges.
CHAT_CORPUS = ["system\nuser\nassistant\n"] * 20 + ["language English language German language French"] * 10


def tokenizer(pieces: int) -> Qwen2Tokenizer:
    """Qwen2's kind: byte-level BPE after Qwen2's split, NFC, the specials after the text pieces."""
    vocab, merges = tokens.qwen2_pieces(pieces, CHAT_CORPUS)
    for piece in SPECIALS + [MARKER]:
        vocab[piece] = len(vocab)
    tok = Qwen2Tokenizer(vocab=vocab, merges=merges, unk_token=None, eos_token="<|im_end|>",
                         pad_token="<|endoftext|>", clean_up_tokenization_spaces=False,
                         extra_special_tokens={"audio_token": "<|audio_pad|>", "audio_bos_token": "<|audio_start|>",
                                               "audio_eos_token": "<|audio_end|>"})
    tok.add_tokens([AddedToken(t, special=True, normalized=False) for t in SPECIALS], special_tokens=True)
    tok.add_tokens([AddedToken(MARKER, special=False, normalized=False)])
    return tok


def build():
    tok = tokenizer(400)
    ids = tok.convert_tokens_to_ids
    config = Qwen3ASRConfig(
        # The tower narrower than the language model, so that the projector's second linear is a real one.
        audio_config=dict(
            num_mel_bins=128, encoder_layers=2, encoder_attention_heads=2, encoder_ffn_dim=64, d_model=32,
            n_window=50, output_dim=48, downsample_hidden_size=8, max_position_embeddings=13,
            # Attention windows of one chunk, so that the 1.5 s clip spans two of them.
            n_window_infer=100),
        # An epsilon large beside the tiny model's activations, so that a wrong one moves the outputs at F32.
        text_config=dict(
            vocab_size=len(tok), hidden_size=48, intermediate_size=96, num_hidden_layers=2, num_attention_heads=4,
            num_key_value_heads=2, head_dim=16, max_position_embeddings=2048, rms_norm_eps=3e-3,
            rope_parameters={"rope_type": "default", "rope_theta": 1000000.0}, tie_word_embeddings=True,
            bos_token_id=None, eos_token_id=ids("<|im_end|>"), pad_token_id=ids("<|endoftext|>")),
        audio_token_id=ids("<|audio_pad|>"), timestamp_token_id=ids("<timestamp>"),
        pad_token_id=ids("<|endoftext|>"), eos_token_id=[ids("<|endoftext|>"), ids("<|im_end|>")],
        tie_word_embeddings=True,
    )
    model = Qwen3ASRForConditionalGeneration(config)
    fe = Qwen3ASRFeatureExtractor(feature_size=128, sampling_rate=16000, hop_length=160, n_fft=400, n_window=50)
    return model, Qwen3ASRProcessor(feature_extractor=fe, tokenizer=tok, chat_template=CHAT_TEMPLATE)


def load(folder):
    return Qwen3ASRForConditionalGeneration.from_pretrained(folder), Qwen3ASRProcessor.from_pretrained(folder)


@torch.no_grad()
def run(model, processor, wave):
    inputs = processor.apply_transcription_request(audio=wave, language=LANGUAGE)
    inputs.pop("num_audio_tokens", None)
    prompt = inputs["input_ids"]
    feats, fmask = inputs["input_features"], inputs["input_features_mask"]
    plain = processor.apply_transcription_request(audio=wave)["input_ids"]
    tower = model.model.audio_tower(input_features=feats, input_features_mask=fmask).last_hidden_state
    projected = model.model.multi_modal_projector(tower)
    brief = processor.apply_transcription_request(audio=wave[:SHORT], language=LANGUAGE)
    short = model.model.audio_tower(input_features=brief["input_features"],
                                    input_features_mask=brief["input_features_mask"]).last_hidden_state
    text = processor.tokenizer(TEXT, add_special_tokens=False, return_tensors="pt")["input_ids"]
    prefix = torch.cat([prompt, text], dim=1)
    logits = model(input_ids=prefix, input_features=feats, input_features_mask=fmask).logits
    seq = model.generate(**inputs, max_new_tokens=MAX_NEW_TOKENS, do_sample=False, num_beams=1)
    generated = seq[0, prompt.shape[1]:]
    # The greedy path teacher-forced; the tiny model may say the audio placeholder itself, so the
    # audio rows go in by position rather than by that token.
    embeds = model.get_input_embeddings()(seq)
    embeds[0, (prompt[0] == model.config.audio_token_id).nonzero().squeeze(-1)] = projected
    path = model(inputs_embeds=embeds).logits[0, prompt.shape[1] - 1:-1]
    tensors = {
        "features": feats[0].T,
        "features_mask": fmask[0],
        "encoder_output": tower,
        "projector_output": projected,
        "short_encoder_output": short,
        "prefix": prefix[0],
        "logits": logits[0],
        "generated": generated,
    }
    tok = processor.tokenizer
    info = {
        "prompt": tok.convert_ids_to_tokens(prompt[0].tolist()),
        "prompt_request": {"language": LANGUAGE},
        # The prompt without a forced language: the first tokens of the one above.
        "prompt_without_language": plain.shape[1],
        "prefix_text": TEXT,
        "short_samples": SHORT,
        "eos_token_ids": model.generation_config.eos_token_id,
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1, "input_ids": "prompt"},
    }
    assert plain[0].tolist() == prompt[0, :plain.shape[1]].tolist()
    return tensors, info, generated.tolist()
