"""Voxtral (VoxtralForConditionalGeneration): a Whisper-style audio tower over fixed windows, a
projector that merges groups of its frames into the language model's width, and a Llama language
model prompted between [INST] and [/INST]. The processor is mistral-common's: a tekken.json
tokenizer whose transcription request builds the prompt, and Whisper's feature extractor."""
import atexit
import base64
import contextlib
import io
import json
import shutil
import tempfile
import wave
from collections import Counter
from pathlib import Path

import numpy as np
import regex
import torch
from transformers import (MistralCommonBackend, VoxtralConfig, VoxtralForConditionalGeneration, VoxtralProcessor,
                          WhisperFeatureExtractor)

import common
import tokens

CLASS = "VoxtralForConditionalGeneration"
SEED = 6
GAIN = 2.0
EMBED = 1.0
# The language model's matrices and head larger, so that its layers, not the embedding's echo of
# the last token, pick the next one.
GAINS = {"language_model": 3.0, "lm_head": 5.0}
MAX_NEW_TOKENS = 12
LANGUAGE = "en"
TRANSLATE = "Translate this to German."
TEXTS = ["lang:en", "lang:fr", "lang:pt", "Translate this to English.", TRANSLATE, "Translate this to Portuguese."]

# The processor places its audio placeholder at id 24 whatever the file says; the published
# tekken.json has [AUDIO] there, [BEGIN_AUDIO] at 25 and [TRANSCRIBE] at 34.
SPECIALS = {0: "<unk>", 1: "<s>", 2: "</s>", 3: "[INST]", 4: "[/INST]", 5: "[AVAILABLE_TOOLS]",
            6: "[/AVAILABLE_TOOLS]", 7: "[TOOL_RESULTS]", 8: "[/TOOL_RESULTS]", 9: "[TOOL_CALLS]", 10: "[IMG]",
            11: "<pad>", 12: "[IMG_BREAK]", 13: "[IMG_END]", 14: "[PREFIX]", 15: "[MIDDLE]", 16: "[SUFFIX]",
            17: "[SYSTEM_PROMPT]", 18: "[/SYSTEM_PROMPT]", 19: "[TOOL_CONTENT]", 20: "[ARGS]", 21: "[CALL_ID]",
            24: "[AUDIO]", 25: "[BEGIN_AUDIO]", 34: "[TRANSCRIBE]"}
# The published file has 1000; these are enough for every named one.
N_SPECIAL = 40
# Tekken's pre-tokenizer, as every published tekken.json states it.
PATTERN = (r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|"
           r"[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}|"
           r" ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+")
MERGES = 60

# The published geometry is 30-second windows, 3000 mel frames and 1500 encoder positions; the
# fixture's windows are 2 seconds (200 frames, 100 positions), which the processor is told at the
# call, as its defaults are the published ones. 12.5 audio tokens a second either way.
WINDOW_SECONDS = 2
MELS = 128
FRAME_RATE = 12.5


def _byte_bpe(texts: list[str], merges: int) -> list[bytes]:
    """Byte-level BPE learnt on the texts, split as tekken splits them: the 256 bytes, then one
    token per merge, in rank order."""
    words = Counter(tuple(bytes([b]) for b in w.encode()) for t in texts for w in regex.findall(PATTERN, t))
    vocab = [bytes([i]) for i in range(256)]
    for _ in range(merges):
        pairs = Counter()
        for w, n in words.items():
            for a, b in zip(w, w[1:]):
                pairs[a, b] += n
        if not pairs:
            break
        (a, b), _ = min(pairs.items(), key=lambda kv: (-kv[1], kv[0]))
        vocab.append(a + b)
        merged = Counter()
        for w, n in words.items():
            out, i = [], 0
            while i < len(w):
                if i + 1 < len(w) and w[i] == a and w[i + 1] == b:
                    out.append(a + b)
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            merged[tuple(out)] += n
        words = merged
    return vocab


def tekken(folder: Path, window_seconds: float, mels: int, merges: int = MERGES) -> Path:
    """A tekken.json in the published file's shape: the same pattern, version, special tokens at
    the published ranks (fillers between them), an audio section, a small learnt vocabulary."""
    vocab = []
    for rank, piece in enumerate(_byte_bpe(tokens.CORPUS + ["lang:en lang:fr Translate this to English."], merges)):
        try:
            text = piece.decode()
        except UnicodeDecodeError:
            text = None
        vocab.append({"rank": rank, "token_bytes": base64.b64encode(piece).decode(), "token_str": text})
    specials = [{"rank": i, "token_str": SPECIALS.get(i, f"<SPECIAL_{i}>"), "is_control": True}
                for i in range(N_SPECIAL)]
    doc = {
        "config": {"pattern": PATTERN, "num_vocab_tokens": len(vocab), "default_vocab_size": N_SPECIAL + len(vocab),
                   "default_num_special_tokens": N_SPECIAL, "version": "v7"},
        "vocab": vocab,
        "special_tokens": specials,
        "audio": {"sampling_rate": common.SAMPLE_RATE, "frame_rate": FRAME_RATE, "chunk_length_s": window_seconds,
                  "audio_encoding_config": {"num_mel_bins": mels, "hop_length": 160, "window_size": 400}},
    }
    path = folder / "tekken.json"
    path.write_text(json.dumps(doc, ensure_ascii=False))
    return path


def make(seed_dir: Path, window_seconds: int, mels: int, encoder: dict, decoder: dict, merges: int = MERGES):
    """The model and processor for a tekken vocabulary written into seed_dir; used by build() and,
    at other sizes, for checks outside the fixture."""
    tok = MistralCommonBackend(tokenizer_path=str(tekken(seed_dir, window_seconds, mels, merges)))
    vocab = len(tok)
    positions = window_seconds * common.SAMPLE_RATE // 160 // 2
    config = VoxtralConfig(
        audio_config=dict(model_type="voxtral_encoder", num_mel_bins=mels, max_source_positions=positions,
                          **encoder),
        text_config=dict(model_type="llama", vocab_size=vocab, bos_token_id=1, eos_token_id=2, pad_token_id=11,
                         attention_bias=False, mlp_bias=False, hidden_act="silu", **decoder),
        audio_token_id=24, projector_hidden_act="gelu",
    )
    model = VoxtralForConditionalGeneration(config)
    fe = WhisperFeatureExtractor(feature_size=mels, sampling_rate=common.SAMPLE_RATE, hop_length=160,
                                 chunk_length=window_seconds, n_fft=400, padding_value=0.0, dither=0.0,
                                 return_attention_mask=False)
    return model, VoxtralProcessor(feature_extractor=fe, tokenizer=tok)


def build():
    # The tokenizer reads its file until save_pretrained has copied it into the checkpoint.
    folder = Path(tempfile.mkdtemp(prefix="voxtral-tekken-"))
    atexit.register(shutil.rmtree, folder, True)
    # Widths as the published model has them, made small: the tower's feed-forward four times its
    # width (the projector takes four frames at a time), grouped key/value heads, and query heads
    # whose total width is not the model's.
    return make(folder, WINDOW_SECONDS, MELS,
                encoder=dict(hidden_size=32, intermediate_size=128, num_hidden_layers=2, num_attention_heads=4),
                # An epsilon large beside the tiny model's activations, so that a wrong one moves the outputs at F32.
                decoder=dict(hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=4,
                             num_key_value_heads=2, head_dim=16, max_position_embeddings=2048, rms_norm_eps=1e-4,
                             rope_theta=10000.0, tie_word_embeddings=False))


def load(folder):
    return VoxtralForConditionalGeneration.from_pretrained(folder), VoxtralProcessor.from_pretrained(folder)


@contextlib.contextmanager
def wav_audio():
    """mistral-common decodes a request's audio with soundfile, which the reference environment does
    not have: the standard library's WAV reader stands in for it, for the 16-bit WAV the request
    carries (the samples are 16-bit steps already, so nothing is rounded)."""
    from mistral_common.tokens.tokenizers import audio as mc

    def from_bytes(data: bytes, strict: bool = True):
        with wave.open(io.BytesIO(data)) as w:
            pcm = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
            rate = w.getframerate()
        a = object.__new__(mc.Audio)
        a.audio_array, a.sampling_rate, a.format = pcm.astype(np.float32) / 32768.0, rate, "wav"
        return a

    saved = mc.Audio.__dict__["from_bytes"]
    mc.Audio.from_bytes = staticmethod(from_bytes)
    try:
        yield
    finally:
        mc.Audio.from_bytes = saved


def wav_bytes(samples: np.ndarray) -> bytes:
    f = io.BytesIO()
    with wave.open(f, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(common.SAMPLE_RATE)
        w.writeframes(np.round(samples.astype(np.float64) * 32768.0).clip(-32768, 32767).astype("<i2").tobytes())
    return f.getvalue()


def transcription_inputs(processor, wave_samples: np.ndarray, language: str | None):
    """What apply_transcription_request makes, without its soundfile round trip: the tokenizer's
    transcription request, then the processor's features of the request's (padded) audio."""
    from mistral_common.protocol.transcription.request import TranscriptionRequest

    with wav_audio():
        request = TranscriptionRequest(model="voxtral", audio=wav_bytes(wave_samples), language=language)
        encoded = processor.tokenizer.tokenizer.encode_transcription(request)
    fe = processor.feature_extractor
    feats = processor._retrieve_input_features([a.audio_array for a in encoded.audios], fe.nb_max_frames,
                                               sampling_rate=fe.sampling_rate, padding=True, truncation=False,
                                               pad_to_multiple_of=fe.n_samples, return_tensors="pt")
    return torch.tensor([encoded.tokens]), feats


def chat_prompt(processor, wave_samples: np.ndarray, text: str) -> list[int]:
    """The tokenizer's chat prompt of one user turn: the audio, then the text."""
    from mistral_common.protocol.instruct.chunk import AudioChunk, TextChunk
    from mistral_common.protocol.instruct.messages import UserMessage
    from mistral_common.protocol.instruct.request import ChatCompletionRequest

    with wav_audio():
        request = ChatCompletionRequest(messages=[UserMessage(content=[AudioChunk(input_audio=wav_bytes(wave_samples)),
                                                                       TextChunk(text=text)])])
        return processor.tokenizer.tokenizer.encode_chat_completion(request).tokens


@torch.no_grad()
def run(model, processor, wave_samples):
    prompt, feats = transcription_inputs(processor, wave_samples, LANGUAGE)
    tower = model.model.audio_tower(feats).last_hidden_state
    projected = model.model.get_audio_features(feats).pooler_output
    mask = torch.ones_like(prompt)
    seq = model.generate(input_ids=prompt, attention_mask=mask, input_features=feats, max_new_tokens=MAX_NEW_TOKENS,
                         do_sample=False, num_beams=1)
    generated = seq[0, prompt.shape[1]:]
    # Teacher-forced over the prompt and the class's own answer: the logits at every position.
    logits = model(input_ids=seq, attention_mask=torch.ones_like(seq), input_features=feats).logits[0]
    # Two windows: the clip, then the same samples reversed.
    two = np.concatenate([wave_samples, wave_samples[::-1]])
    two_prompt, two_feats = transcription_inputs(processor, two, LANGUAGE)
    two_seq = model.generate(input_ids=two_prompt, attention_mask=torch.ones_like(two_prompt),
                             input_features=two_feats, max_new_tokens=MAX_NEW_TOKENS, do_sample=False, num_beams=1)
    two_logits = model(input_ids=two_seq, attention_mask=torch.ones_like(two_seq),
                       input_features=two_feats).logits[0, two_prompt.shape[1] - 1:]
    tok = processor.tokenizer.tokenizer.instruct_tokenizer.tokenizer
    translate = chat_prompt(processor, wave_samples, TRANSLATE)
    tensors = {
        "features": feats.reshape(feats.shape[1], -1) if feats.shape[0] == 1 else feats,
        "features_mask": torch.ones(feats.shape[-1] * feats.shape[0], dtype=torch.int64),
        "audio_tower_output": tower.reshape(-1, tower.shape[-1]),
        "projector_output": projected,
        "prefix": seq[0].clone(),
        "logits": logits,
        "generated": generated.clone(),
        # From the last prompt position on.
        "two_windows_projector_output": model.model.get_audio_features(two_feats).pooler_output,
        "two_windows_logits": two_logits,
        "two_windows_generated": two_seq[0, two_prompt.shape[1]:].clone(),
    }
    info = {
        "prompt": [tok.id_to_piece(int(t)) for t in prompt[0]],
        "prompt_length": int(prompt.shape[1]),
        "prompt_request": {"language": LANGUAGE, "task": "transcribe"},
        "prefix_text": "the prompt, then the greedy answer",
        "answer": [tok.id_to_piece(int(t)) for t in generated],
        "greedy_margin": common.least_margin(logits[prompt.shape[1] - 1:-1]),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1, "input_ids": "prompt"},
        "two_windows": {"input": "input.wav, then its samples reversed", "windows": int(two_feats.shape[0]),
                        "prompt_length": int(two_prompt.shape[1]),
                        "greedy_margin": common.least_margin(two_logits[:-1])},
        # The transcription prompt when no language is given.
        "auto_prompt": transcription_inputs(processor, wave_samples, None)[0][0].tolist(),
        # The engine's translation prompt is this chat turn: the audio, then the instruction.
        "translate_request": TRANSLATE,
        "translate_prompt": translate,
        # The texts the engine's prompts encode, as the tokenizer encodes them.
        "encodings": {t: tok.encode(t, bos=False, eos=False) for t in TEXTS},
        "window": {"samples": processor.feature_extractor.n_samples,
                   "frames": processor.feature_extractor.nb_max_frames},
    }
    return tensors, info, generated.tolist()
