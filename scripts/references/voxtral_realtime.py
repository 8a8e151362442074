"""Real-time Voxtral (VoxtralRealtimeForConditionalGeneration): a causal convolution stem and a
sliding-window rotary encoder over log-mel frames, a projector that stacks four encoder frames
into one audio token, and a Mistral decoder that adds each audio token to the embedding of the
token fed at the same position, with a time-conditioned gain on every feed-forward norm. The
processor is mistral-common's: a Tekken tokenizer file whose audio section holds the streaming
settings (delay, left padding)."""
import base64
import json
import tempfile
from pathlib import Path

import numpy as np
import torch
from tokenizers import Tokenizer, decoders, pre_tokenizers
from tokenizers.models import BPE
from tokenizers.trainers import BpeTrainer
from transformers import (MistralCommonBackend, VoxtralRealtimeConfig, VoxtralRealtimeFeatureExtractor,
                          VoxtralRealtimeForConditionalGeneration, VoxtralRealtimeProcessor)

import common
import tokens

CLASS = "VoxtralRealtimeForConditionalGeneration"
SEED = 22
GAIN = 2.0
EMBED = 1.0
GAINS = {"language_model.layers": 4.0}
DELAY_MS = 480  # six tokens of 80 ms, as published
SHORT_DELAY_MS = 240
LEFT_PAD_TOKENS = 32

# The published special tokens this model's prompts and text use, at the ranks the published
# file gives them; the ranks between are fillers.
SPECIALS = {0: "<unk>", 1: "<s>", 2: "</s>", 3: "[INST]", 4: "[/INST]", 5: "[AVAILABLE_TOOLS]",
            6: "[/AVAILABLE_TOOLS]", 7: "[TOOL_RESULTS]", 8: "[/TOOL_RESULTS]", 9: "[TOOL_CALLS]", 10: "[IMG]",
            11: "<pad>", 12: "[IMG_BREAK]", 13: "[IMG_END]", 14: "[PREFIX]", 15: "[MIDDLE]", 16: "[SUFFIX]",
            17: "[SYSTEM_PROMPT]", 18: "[/SYSTEM_PROMPT]", 19: "[TOOL_CONTENT]", 20: "[ARGS]", 21: "[CALL_ID]",
            24: "[AUDIO]", 25: "[BEGIN_AUDIO]", 32: "[STREAMING_PAD]", 33: "[STREAMING_WORD]", 34: "[TRANSCRIBE]"}
NUM_SPECIAL = 40
# Tekken's split pattern.
PATTERN = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?"
           r"[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|"
           r"\s+(?!\S)|\s+")


def _byte_merges(merges: int) -> list[bytes]:
    """Tekken's ranks: the 256 bytes first, then each learnt merge as the bytes it spells."""
    bpe = Tokenizer(BPE())
    bpe.pre_tokenizer = pre_tokenizers.ByteLevel(add_prefix_space=False)
    bpe.decoder = decoders.ByteLevel()
    trainer = BpeTrainer(vocab_size=256 + merges, show_progress=False,
                         initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    bpe.train_from_iterator(tokens.CORPUS, trainer=trainer)
    alphabet = {c: b for b, c in _byte_level().items()}
    ranks = [bytes([b]) for b in range(256)]
    seen = set(ranks)
    for left, right in json.loads(bpe.to_str())["model"]["merges"]:
        piece = bytes(alphabet[c] for c in left + right)
        if piece not in seen:
            ranks.append(piece)
            seen.add(piece)
    return ranks


def _byte_level() -> dict[int, str]:
    printable = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    table, extra = {}, 0
    for b in range(256):
        if b in printable:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return table


def tekken(merges: int = 120) -> dict:
    ranks = _byte_merges(merges)
    vocab = [{"rank": i, "token_bytes": base64.b64encode(p).decode(),
              "token_str": p.decode("utf-8", errors="replace")} for i, p in enumerate(ranks)]
    specials = [{"rank": r, "token_str": SPECIALS.get(r, f"<SPECIAL_{r}>"), "is_control": True}
                for r in range(NUM_SPECIAL)]
    return {
        "config": {"pattern": PATTERN, "num_vocab_tokens": len(ranks), "default_vocab_size": NUM_SPECIAL + len(ranks),
                   "default_num_special_tokens": NUM_SPECIAL, "version": "v13"},
        "vocab": vocab,
        "special_tokens": specials,
        "audio": {"sampling_rate": 16000, "frame_rate": 12.5,
                  "audio_encoding_config": {"num_mel_bins": 64, "hop_length": 160, "window_size": 400},
                  "transcription_format": "streaming", "transcription_delay_ms": DELAY_MS,
                  "streaming_look_ahead_ms": 2.5, "streaming_look_back_ms": 52.5,
                  "streaming_n_left_pad_tokens": LEFT_PAD_TOKENS},
    }


def build(hidden: int = 32, layers: int = 2, encoder_layers: int = 2, window: int = 8, merges: int = 120,
          text_window: int = 16):
    folder = Path(tempfile.mkdtemp(prefix="tekken-"))
    (folder / "tekken.json").write_text(json.dumps(tekken(merges), ensure_ascii=False))
    tok = MistralCommonBackend.from_pretrained(str(folder))
    vocab = NUM_SPECIAL + len(json.loads((folder / "tekken.json").read_text())["vocab"])
    config = VoxtralRealtimeConfig(
        # Epsilons large beside the tiny model's activations, so that a wrong one moves the outputs at F32.
        audio_config=dict(
            hidden_size=32, intermediate_size=64, num_hidden_layers=encoder_layers, num_attention_heads=2,
            head_dim=16, num_mel_bins=64, max_position_embeddings=1500, sliding_window=window,
            rope_parameters={"rope_type": "default", "rope_theta": 1000000.0}, rms_norm_eps=3e-3),
        text_config=dict(
            vocab_size=vocab, hidden_size=hidden, intermediate_size=2 * hidden, num_hidden_layers=layers,
            num_attention_heads=4, num_key_value_heads=2, head_dim=8, max_position_embeddings=4096,
            sliding_window=text_window, rms_norm_eps=1e-2,
            rope_parameters={"rope_type": "default", "rope_theta": 1000000.0},
            bos_token_id=1, eos_token_id=2, pad_token_id=11, tie_word_embeddings=True),
        default_num_delay_tokens=DELAY_MS // 80, downsample_factor=4, audio_length_per_tok=8,
        bos_token_id=1, eos_token_id=2, pad_token_id=11,
    )
    model = VoxtralRealtimeForConditionalGeneration(config)
    fe = VoxtralRealtimeFeatureExtractor(feature_size=64, sampling_rate=16000, hop_length=160, n_fft=400,
                                         win_length=400, global_log_mel_max=1.5)
    return model, VoxtralRealtimeProcessor(feature_extractor=fe, tokenizer=tok)


def load(folder):
    return (VoxtralRealtimeForConditionalGeneration.from_pretrained(folder),
            VoxtralRealtimeProcessor.from_pretrained(folder))


def offline_inputs(processor, wave, delay_ms: float | None = None) -> dict:
    """What processor(wave) gives for a whole clip. Its own call wraps the clip in mistral-common's
    Audio, which needs soundfile (not in the reference environment); the same steps from the
    tokenizer's audio encoder: the clip padded by the streaming settings, the prompt <s> and
    [STREAMING_PAD] for the left padding and the delay, the log-mel of the padded clip. The delay
    is the tokenizer's unless given, as a request's target_streaming_delay_ms gives it."""
    instruct = processor.tokenizer.tokenizer.instruct_tokenizer
    encoder = instruct.audio_encoder
    padded = encoder.pad(wave, encoder.audio_config.sampling_rate, delay_ms)
    ids = instruct.start() + encoder.encode_streaming_tokens(delay_ms)
    feats = processor.feature_extractor(padded, sampling_rate=16000, center=True, return_tensors="pt")
    return {"input_ids": torch.tensor([ids]), "attention_mask": torch.ones(1, len(ids), dtype=torch.long),
            "input_features": feats["input_features"],
            "num_delay_tokens": encoder.audio_config.get_num_delay_tokens(delay_ms)}


def stream_features(processor, wave):
    """The clip as the class streams it, padded on the right as offline_inputs pads it: the left
    padding and the prompt's audio first (centred frames), then one audio token's worth of samples
    and the window's overhang at a time (frames uncentred), as the processor's chunk sizes say."""
    encoder = processor.tokenizer.tokenizer.instruct_tokenizer.audio_encoder
    fe = processor.feature_extractor
    spt = encoder.audio_config.raw_audio_length_per_tok
    left = np.zeros(encoder.audio_config.n_left_pad_tokens * spt, np.float32)
    audio = encoder.pad(wave, encoder.audio_config.sampling_rate)[left.size:]
    first = np.concatenate([left, audio[: processor.num_samples_first_audio_chunk]])
    feats = fe(first, sampling_rate=16000, center=True, return_tensors="pt")["input_features"]
    yield feats
    per, frames = processor.num_samples_per_audio_chunk, feats.shape[-1]
    start = frames * fe.hop_length - fe.win_length // 2 - left.size
    while start + per <= audio.size:
        yield fe(audio[start:start + per], sampling_rate=16000, center=False, return_tensors="pt")["input_features"]
        start += processor.audio_length_per_tok * fe.hop_length


@torch.no_grad()
def run(model, processor, wave):
    inputs = offline_inputs(processor, wave)
    ids, feats, delay = inputs["input_ids"], inputs["input_features"], int(inputs["num_delay_tokens"])
    audio = model.get_audio_features(input_features=feats)
    n_audio = audio.pooler_output.shape[1]
    seq = model.generate(**inputs, do_sample=False, num_beams=1)
    prompt = ids.shape[1]
    generated = seq[0, prompt:]
    # A stream asks for its own delay: three tokens.
    short = offline_inputs(processor, wave, SHORT_DELAY_MS)
    short_generated = model.generate(**short, do_sample=False, num_beams=1)[0, short["input_ids"].shape[1]:]
    streamed = model.generate(input_ids=ids, attention_mask=inputs["attention_mask"], num_delay_tokens=delay,
                              input_features=stream_features(processor, wave), do_sample=False, num_beams=1)
    # Teacher-forced over every audio position: the prompt, then the greedy tokens (one per audio
    # token); should generate stop early, <pad> from its end-of-sequence token on.
    answer = seq[0, :n_audio].tolist()
    if model.config.eos_token_id in answer[prompt:]:
        answer = answer[: answer.index(model.config.eos_token_id, prompt)]
    forced = torch.full((1, n_audio), 11, dtype=torch.long)
    forced[0, : len(answer)] = torch.tensor(answer)
    logits = model(input_ids=forced, input_features=feats, num_delay_tokens=delay).logits
    path = logits[0, prompt - 1: seq.shape[1] - 1]
    tensors = {
        "features": feats[0].T,
        "features_mask": torch.ones(feats.shape[2], dtype=torch.bool),
        "encoder_output": audio.last_hidden_state[0],
        "projector_output": audio.pooler_output[0],
        "prefix": forced[0],
        "logits": logits[0],
        "generated": generated,
        "stream_generated": streamed[0, prompt:],
        "short_delay_generated": short_generated,
    }
    info = {
        "prompt": processor.tokenizer.convert_ids_to_tokens(ids[0].tolist()),
        "num_delay_tokens": delay,
        "short_delay_tokens": int(short["num_delay_tokens"]),
        "n_audio": int(n_audio),
        "greedy_margin": common.least_margin(path),
        "generate": {"do_sample": False, "num_beams": 1, "inputs": "the processor's, whole clip (offline)"},
        "stream_generate": {"do_sample": False, "num_beams": 1,
                            "inputs": "the clip padded as offline, fed one audio token of features at a time"},
    }
    return tensors, info, generated.tolist()
