"""MOSS Transcribe Diarize (MossTranscribeDiarizeForConditionalGeneration): a Whisper-style audio
tower, a projector over groups of its frames with a layer norm of its own, and a Qwen3 language
model whose head is tied to its embedding. The prompt is the chat template's, with time markers
written as digits into the audio span."""
import torch
from tokenizers import Regex, Tokenizer, decoders, pre_tokenizers
from tokenizers.models import BPE
from tokenizers.trainers import BpeTrainer
from transformers import (MossTranscribeDiarizeConfig, MossTranscribeDiarizeFeatureExtractor,
                          MossTranscribeDiarizeForConditionalGeneration, MossTranscribeDiarizeProcessor,
                          TokenizersBackend)

import common
import tokens

CLASS = "MossTranscribeDiarizeForConditionalGeneration"
SEED = 17
GAIN = 2.0
EMBED = 1.0
GAINS = {"language_model": 4.0}
MAX_NEW_TOKENS = 12

# Qwen2's split: letters with one leading mark, single digits, runs of punctuation, newlines.
QWEN2_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
               r"\s*[\r\n]+|\s+(?!\S)|\s+")
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|audio_start|>", "<|audio_end|>", "<|audio_pad|>"]

# A Qwen chat prompt: a system turn when none is given, the user's audio between its markers, the
# default request when the user adds no text, and the assistant's turn opened.
CHAT_TEMPLATE = (
    "{%- for message in messages -%}"
    "{%- if loop.first and message['role'] != 'system' -%}"
    "{{- '<|im_start|>system\\nYou are a helpful assistant.<|im_end|>\\n' -}}"
    "{%- endif -%}"
    "{{- '<|im_start|>' + message['role'] + '\\n' -}}"
    "{%- if message['content'] is string -%}"
    "{{- message['content'] -}}"
    "{%- else -%}"
    "{%- for content in message['content'] -%}"
    "{%- if content['type'] == 'audio' -%}"
    "{{- '<|audio_start|><|audio_pad|><|audio_end|>' -}}"
    "{%- elif content['type'] == 'text' -%}"
    "{{- content['text'] -}}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{%- if message['role'] == 'user' and message['content'] | length == 1 -%}"
    "{{- 'Transcribe the audio with speaker tags and timestamps.' -}}"
    "{%- endif -%}"
    "{%- endif -%}"
    "{{- '<|im_end|>\\n' -}}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}"
    "{{- '<|im_start|>assistant\\n' -}}"
    "{%- endif -%}"
)

# Query heads wider than the model (4 x 16 > 32) and grouped key/value heads, as Qwen3 has them.
SIZES = dict(enc_width=16, enc_layers=2, enc_heads=2, enc_ffn=32, mels=80, width=32, layers=2, heads=4,
             kv_heads=2, head_dim=16, ffn=64, merges=160, marker_every=1)


def qwen_tokenizer(merges: int) -> TokenizersBackend:
    """Qwen2's kind: byte-level BPE after the Qwen2 split, no normaliser beyond NFC, the chat and audio
    markers as special added tokens."""
    from tokenizers import normalizers
    tok = Tokenizer(BPE(unk_token=None, fuse_unk=False, byte_fallback=False))
    tok.normalizer = normalizers.NFC()
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(QWEN2_SPLIT), behavior="isolated", invert=False),
        pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=False, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    corpus = tokens.CORPUS + ["You are a helpful assistant.", "Transcribe the audio with speaker tags and timestamps.",
                              "system user assistant"]
    trainer = BpeTrainer(vocab_size=256 + merges, special_tokens=[], show_progress=False,
                         initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator(corpus, trainer=trainer)
    tok.add_special_tokens(SPECIALS)
    return TokenizersBackend(tokenizer_object=tok, eos_token="<|im_end|>", pad_token="<|endoftext|>",
                             clean_up_tokenization_spaces=False)


def build(sizes: dict | None = None):
    s = {**SIZES, **(sizes or {})}
    tok = qwen_tokenizer(s["merges"])
    vocab = len(tok)
    im_end, eot = tok.convert_tokens_to_ids("<|im_end|>"), tok.convert_tokens_to_ids("<|endoftext|>")
    config = MossTranscribeDiarizeConfig(
        audio_config=dict(num_mel_bins=s["mels"], num_hidden_layers=s["enc_layers"], num_attention_heads=s["enc_heads"],
                          intermediate_size=s["enc_ffn"], hidden_size=s["enc_width"], max_source_positions=1500),
        # An epsilon large beside the tiny model's activations, so that a wrong one moves the outputs at F32.
        text_config=dict(model_type="qwen3", vocab_size=vocab, hidden_size=s["width"], intermediate_size=s["ffn"],
                         num_hidden_layers=s["layers"], num_attention_heads=s["heads"],
                         num_key_value_heads=s["kv_heads"], head_dim=s["head_dim"], hidden_act="silu",
                         max_position_embeddings=4096, rms_norm_eps=1e-2, tie_word_embeddings=True,
                         rope_parameters={"rope_theta": 1_000_000.0, "rope_type": "default"},
                         attention_bias=False, bos_token_id=None, eos_token_id=im_end, pad_token_id=eot),
        audio_token_id=tok.convert_tokens_to_ids("<|audio_pad|>"), audio_merge_size=4, tie_word_embeddings=True,
    )
    model = MossTranscribeDiarizeForConditionalGeneration(config)
    # As Qwen's chat models: the turn's end stops generation, and so does the end of text.
    model.generation_config.eos_token_id = [im_end, eot]
    model.generation_config.pad_token_id = eot
    model.generation_config.bos_token_id = None
    fe = MossTranscribeDiarizeFeatureExtractor(feature_size=s["mels"], sampling_rate=16000, hop_length=160,
                                               chunk_length=30, n_fft=400)
    # Markers every second, so that the fixture's 1.5 s holds one.
    processor = MossTranscribeDiarizeProcessor(feature_extractor=fe, tokenizer=tok, chat_template=CHAT_TEMPLATE,
                                               audio_tokens_per_second=12.5, audio_merge_size=4,
                                               time_marker_every_seconds=s["marker_every"])
    return model, processor


def load(folder):
    return (MossTranscribeDiarizeForConditionalGeneration.from_pretrained(folder),
            MossTranscribeDiarizeProcessor.from_pretrained(folder))


@torch.no_grad()
def run(model, processor, wave):
    inputs = processor.apply_transcription_request(audio=wave, sampling_rate=16000, return_tensors="pt")
    prompt = inputs["input_ids"]
    feats, fmask, pmask = inputs["input_features"], inputs["input_features_mask"], inputs["padding_mask"]
    audio = model.model.get_audio_features(feats, fmask, padding_mask=pmask)
    kept = audio.pooler_output.shape[0] * model.config.audio_merge_size
    seq = model.generate(**inputs, max_new_tokens=MAX_NEW_TOKENS, do_sample=False, num_beams=1)
    generated = seq[0, prompt.shape[1]:]
    # Teacher-forced over the prompt and that answer: row T - 1 + i gives the answer's token i.
    forced = model(input_ids=seq, input_features=feats, input_features_mask=fmask, padding_mask=pmask,
                   output_hidden_states=True)
    logits = forced.logits[0]
    tensors = {
        # The valid frames only: the rest of the window is the padding's.
        "features": feats[0, :, :int(fmask[0].sum())],
        "features_mask": fmask[0],
        # The frames of real audio, which the projector reads.
        "audio_tower_output": audio.last_hidden_state[0, :kept],
        "projector_output": audio.pooler_output,
        "prompt": prompt[0],
        "decoder_layer0": forced.hidden_states[1][0, :prompt.shape[1]],
        "logits": logits,
        "generated": generated,
    }
    info = {
        "prompt_text": processor.tokenizer.decode(prompt[0].tolist()),
        "greedy_margin": common.least_margin(logits[prompt.shape[1] - 1:-1]),
        "audio_tokens": int(audio.pooler_output.shape[0]),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1,
                     "inputs": "apply_transcription_request(audio)"},
    }
    return tensors, info, generated.tolist()
