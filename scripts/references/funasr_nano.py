"""FunASR-Nano (FunAsrNanoForConditionalGeneration): a SAN-M audio tower over stacked Kaldi filter
banks, an adaptor (two linears and a few Transformer layers) into the language model's width, and a
Qwen3 language model that answers a chat prompt in which the adaptor's rows stand in place of the
audio placeholders."""
import json
import math

import torch
from transformers import AddedToken, FunAsrNanoConfig, FunAsrNanoForConditionalGeneration, FunAsrNanoProcessor
from transformers.models.fun_asr_nano.feature_extraction_fun_asr_nano import FunAsrNanoFeatureExtractor
from transformers.models.qwen2.tokenization_qwen2 import Qwen2Tokenizer

import common
import tokens

CLASS = "FunAsrNanoForConditionalGeneration"
SEED = 54
GAIN = 2.0
EMBED = 1.0
GAINS = {"language_model.layers": 6.0}
# The engine's own budget: generate() then stops where the engine stops, on the end token or here.
MAX_NEW_TOKENS = 256
LANGUAGE = "en"
TEXT = "the quick brown fox"

SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>"]
AUDIO_TOKEN = "<|object_ref_start|>"

# The transcription request as the engine builds it: the default system turn, then the user turn
# holding the instruction (the language's Chinese name after 成 when one is asked for, and the
# clause that asks for the text without normalisation) followed by the audio, then the open
# assistant turn.
CHAT_TEMPLATE = (
    "{%- set ns = namespace(system='You are a helpful assistant.') -%}"
    "{%- for message in messages if message['role'] == 'system' -%}"
    "{%- for content in message['content'] if content['type'] == 'text' -%}"
    "{%- set ns.system = content['text'] -%}"
    "{%- endfor -%}"
    "{%- endfor -%}"
    "{{- '<|im_start|>system\\n' ~ ns.system ~ '<|im_end|>\\n' -}}"
    "{%- for message in messages if message['role'] != 'system' -%}"
    "{{- '<|im_start|>' ~ message['role'] ~ '\\n' -}}"
    "{%- if message['content'] is string -%}{{- message['content'] -}}"
    "{%- elif message['role'] == 'user' -%}"
    "{%- set req = namespace(language='', audio='') -%}"
    "{%- for content in message['content'] -%}"
    "{%- if content['type'] == 'language' -%}{%- set req.language = content['language'] -%}"
    "{%- elif content['type'] == 'audio' -%}{%- set req.audio = req.audio ~ '<|object_ref_start|>' -%}"
    "{%- endif -%}"
    "{%- endfor -%}"
    "{{- '语音转写' ~ ('成' ~ req.language if req.language else '') ~ '，不进行文本规整：' ~ req.audio -}}"
    "{%- else -%}"
    "{%- for content in message['content'] if content['type'] == 'text' -%}{{- content['text'] -}}{%- endfor -%}"
    "{%- endif -%}"
    "{%- if not (loop.last and message['role'] == 'assistant') -%}{{- '<|im_end|>\\n' -}}{%- endif -%}"
    "{%- endfor -%}"
    "{%- if add_generation_prompt -%}{{- '<|im_start|>assistant\\n' -}}{%- endif -%}"
)

# The chat words whole pieces, as in the published vocabulary, and the instruction's Chinese, so
# that its bytes are merged into pieces the engine must find too.
CHAT_CORPUS = (["system\nuser\nassistant\nYou are a helpful assistant."] * 20 +
               ["语音转写成英文，不进行文本规整：", "语音转写成中文：", "语音转写成日文"] * 2)


def tokenizer(pieces: int) -> Qwen2Tokenizer:
    """Qwen2's kind: byte-level BPE after Qwen2's split, NFC, the specials after the text pieces."""
    vocab, merges = tokens.qwen2_pieces(pieces, CHAT_CORPUS)
    for piece in SPECIALS:
        vocab[piece] = len(vocab)
    tok = Qwen2Tokenizer(vocab=vocab, merges=merges, unk_token=None, eos_token="<|im_end|>",
                         pad_token="<|endoftext|>", clean_up_tokenization_spaces=False)
    tok.add_tokens([AddedToken(t, special=True, normalized=False) for t in SPECIALS], special_tokens=True)
    return tok


def kaldi_fbank(fe: FunAsrNanoFeatureExtractor, waveform: torch.Tensor) -> torch.Tensor:
    """The filter banks the feature extractor asks torchaudio's Kaldi fbank for (its defaults: no
    dither, the DC offset removed, pre-emphasis 0.97 with the first sample as its own predecessor,
    a symmetric Hamming window, a power spectrum of the next power of two, triangles in the mel
    domain from 20 Hz to Nyquist, the log floored at float32's epsilon, whole frames only), computed
    in float32 as torchaudio does; torchaudio has no release for this torch."""
    rate = fe.sampling_rate
    size = int(rate * fe.frame_length / 1000)
    shift = int(rate * fe.frame_shift / 1000)
    x = waveform.to(torch.float32)
    n = 1 + (x.shape[0] - size) // shift
    frames = x.as_strided((n, size), (shift, 1))
    frames = frames - frames.mean(dim=1, keepdim=True)
    previous = torch.nn.functional.pad(frames.unsqueeze(0), (1, 0), mode="replicate").squeeze(0)
    frames = frames - 0.97 * previous[:, :-1]
    frames = frames * torch.hamming_window(size, periodic=False, alpha=0.54, beta=0.46)
    n_fft = 1 << math.ceil(math.log2(size))
    frames = torch.nn.functional.pad(frames, (0, n_fft - size))
    power = torch.fft.rfft(frames).abs().pow(2.0)

    def mel(f):
        return 1127.0 * torch.log(1.0 + f / 700.0)

    bins = fe.feature_size
    low, high = mel(torch.tensor(20.0)), mel(torch.tensor(rate / 2))
    delta = (high - low) / (bins + 1)
    b = torch.arange(bins).unsqueeze(1)
    left, centre, right = low + b * delta, low + (b + 1) * delta, low + (b + 2) * delta
    m = mel(rate / n_fft * torch.arange(n_fft // 2)).unsqueeze(0)
    up, down = (m - left) / (centre - left), (right - m) / (right - centre)
    bank = torch.nn.functional.pad(torch.clamp(torch.min(up, down), min=0.0), (0, 1))
    energy = power @ bank.T
    return torch.clamp(energy, min=torch.finfo(torch.float32).eps).log()


def _with_fbank(processor: FunAsrNanoProcessor) -> FunAsrNanoProcessor:
    # On the instance, after any save: the saved feature extractor stays the published one.
    fe = processor.feature_extractor
    fe._extract_fbank_features = lambda waveform: kaldi_fbank(fe, waveform)
    return processor


def build():
    tok = tokenizer(300)
    ids = tok.convert_tokens_to_ids
    config = FunAsrNanoConfig(
        # Three transcription layers and two timestamp layers after them, as the published tower
        # has its 50 and 20; the stacked frames wider than the tower, as published.
        audio_config=dict(
            num_mel_bins=80, num_stacked_frames=7, hidden_size=32, num_attention_heads=2, intermediate_size=48,
            num_hidden_layers=5, num_timestamp_prediction_layers=2, fsmn_kernel_size=11),
        # Epsilons large beside the tiny model's activations, so that a wrong one moves the outputs at F32.
        adaptor_config=dict(hidden_size=32, intermediate_size=8, num_attention_heads=2, num_hidden_layers=2,
                            projector_hidden_size=48, layer_norm_eps=1e-2),
        text_config=dict(
            vocab_size=len(tok), hidden_size=32, intermediate_size=64, num_hidden_layers=2, num_attention_heads=2,
            num_key_value_heads=1, head_dim=16, max_position_embeddings=2048, rms_norm_eps=1e-2,
            rope_parameters={"rope_type": "default", "rope_theta": 1000000.0}, tie_word_embeddings=True,
            bos_token_id=None, eos_token_id=ids("<|im_end|>"), pad_token_id=ids("<|endoftext|>")),
        audio_token_id=ids(AUDIO_TOKEN), tie_word_embeddings=True,
        pad_token_id=ids("<|endoftext|>"), eos_token_id=ids("<|im_end|>"),
    )
    model = FunAsrNanoForConditionalGeneration(config)
    fe = FunAsrNanoFeatureExtractor(feature_size=80, sampling_rate=16000, frame_length=25, frame_shift=10,
                                    num_frames_lfr=7, stride_lfr=6, window="hamming")
    # Saved as it is; the filter banks are put in when the saved one is read back (load).
    return model, FunAsrNanoProcessor(feature_extractor=fe, tokenizer=tok, chat_template=CHAT_TEMPLATE,
                                      audio_token=AUDIO_TOKEN)


def load(folder):
    tok = Qwen2Tokenizer.from_pretrained(folder)
    fe = FunAsrNanoFeatureExtractor.from_pretrained(folder)
    template = (folder / "chat_template.jinja").read_text() if (folder / "chat_template.jinja").exists() else None
    if template is None:
        template = json.loads((folder / "processor_config.json").read_text()).get("chat_template")
    processor = FunAsrNanoProcessor(feature_extractor=fe, tokenizer=tok, chat_template=template,
                                    audio_token=AUDIO_TOKEN)
    return FunAsrNanoForConditionalGeneration.from_pretrained(folder), _with_fbank(processor)


@torch.no_grad()
def run(model, processor, wave):
    inputs = processor.apply_transcription_request(audio=wave, language=LANGUAGE)
    inputs.pop("num_audio_tokens", None)
    prompt = inputs["input_ids"]
    feats, fmask = inputs["input_features"], inputs["input_features_mask"]
    tower = model.model.audio_tower(input_features=feats, input_features_mask=fmask).last_hidden_state
    projected = model.model.multi_modal_projector(tower, fmask)
    text = processor.tokenizer(TEXT, add_special_tokens=False, return_tensors="pt")["input_ids"]
    prefix = torch.cat([prompt, text], dim=1)
    logits = model(input_ids=prefix, input_features=feats, input_features_mask=fmask).logits
    eos = processor.tokenizer.convert_tokens_to_ids("<|im_end|>")
    seq = model.generate(**inputs, max_new_tokens=MAX_NEW_TOKENS, do_sample=False, num_beams=1, eos_token_id=eos)
    generated = seq[0, prompt.shape[1]:]
    # The greedy path teacher-forced, the audio rows in by position.
    embeds = model.get_input_embeddings()(seq)
    embeds[0, (prompt[0] == model.config.audio_token_id).nonzero().squeeze(-1)] = projected[0]
    path = model(inputs_embeds=embeds).logits[0, prompt.shape[1] - 1:-1]
    tensors = {
        "features": feats[0],
        "features_mask": fmask[0],
        "encoder_output": tower[0],
        "projector_output": projected[0],
        "prefix": prefix[0],
        "logits": logits[0],
        "generated": generated,
    }
    # Without a language the instruction names none: the class's scores for the first answer token.
    plain = processor.apply_transcription_request(audio=wave)
    plain.pop("num_audio_tokens", None)
    tensors["plain_last_logits"] = model(**plain).logits[0, -1]
    tok = processor.tokenizer
    info = {
        "prompt": tok.convert_ids_to_tokens(prompt[0].tolist()),
        "prompt_request": {"language": LANGUAGE},
        "prompt_without_language": plain["input_ids"].shape[1],
        "prefix_text": TEXT,
        "eos_token_id": eos,
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1, "input_ids": "prompt"},
    }
    return tensors, info, generated.tolist()
