"""Granite Speech (GraniteSpeechForConditionalGeneration): a conformer encoder with block-local Shaw
attention, a windowed Q-Former projector and a Granite language model carrying a LoRA adapter that
the class turns on for audio, as the published repository ships it (adapter_config.json and
adapter_model.safetensors beside the base weights).

The feature extractor needs torchaudio, which has no release for this torch: the features are
computed here as the extractor documents them (torchaudio's MelSpectrogram at its defaults, then
log10, a floor 8 below the clip's peak, / 4 + 1, frame pairs stacked), and the processor's files are
written from an extractor made without its torchaudio transform."""
import json
import math
from pathlib import Path

import numpy as np
import torch
from peft import LoraConfig
from tokenizers import Regex, Tokenizer, decoders, pre_tokenizers
from tokenizers.models import BPE
from tokenizers.trainers import BpeTrainer
from transformers import (AutoTokenizer, GraniteSpeechConfig, GraniteSpeechForConditionalGeneration,
                          GraniteSpeechProcessor, PreTrainedModel, TokenizersBackend)
from transformers.feature_extraction_sequence_utils import SequenceFeatureExtractor
from transformers.models.granite_speech.feature_extraction_granite_speech import GraniteSpeechFeatureExtractor

import common
import tokens

CLASS = "GraniteSpeechForConditionalGeneration"
SEED = 17
GAIN = 2.0
EMBED = 1.0
GAINS = {"self_attn": 3.0, "language_model": 9.0}
MAX_NEW_TOKENS = 12
TEXT = "the quick brown fox"
HUB_ID = "ibm-granite/granite-speech-3.3-2b"

# The published prompt: a system turn, the user's turn with the audio and the instruction, then the
# assistant's role opened.
SYSTEM = "You are a helpful assistant. Please ensure responses are professional, accurate, and safe."
INSTRUCTION = "can you transcribe the speech into a written format?"
CHAT_TEMPLATE = (
    "{%- if messages[0]['role'] == 'system' %}{%- set system_message = messages[0]['content'] %}"
    "{%- set loop_messages = messages[1:] %}{%- else %}"
    "{%- set system_message = '" + SYSTEM + "' %}{%- set loop_messages = messages %}{%- endif %}"
    "{{- '<|start_of_role|>system<|end_of_role|>' + system_message + '<|end_of_text|>\n' }}"
    "{%- for message in loop_messages %}"
    "{{- '<|start_of_role|>' + message['role'] + '<|end_of_role|>' + message['content'] + '<|end_of_text|>\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|start_of_role|>assistant<|end_of_role|>' }}{%- endif %}"
)

# The published vocabulary's control tokens: the first ones where it keeps them, the role markers, the
# audio placeholder and the padding token after the learnt pieces.
LEADING = ["<|end_of_text|>", "<fim_prefix>", "<fim_middle>", "<fim_suffix>", "<fim_pad>", "<filename>"]
SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|"
         r"\s+(?!\S)|\s+")
TRAILING = ["<|start_of_role|>", "<|end_of_role|>", "<|tool_call|>", "<|audio|>", "<|pad|>"]

# A size of each part; the second checkpoint a user would convert uses other ones.
SIZES = dict(mels=80, enc_hidden=32, enc_layers=3, enc_heads=2, enc_out=12, context=16, max_pos=24, kernel=5,
             prj_hidden=32, prj_layers=2, prj_heads=4, dec_hidden=32, dec_layers=2, dec_heads=4, dec_kv_heads=2,
             dec_ff=64, pieces=160, rank=4, alpha=6)


def tokenizer(pieces: int) -> TokenizersBackend:
    """Granite's kind: byte-level BPE after a split into words, numbers of up to three digits and
    punctuation runs, <|end_of_text|> at 0."""
    tok = Tokenizer(BPE())
    tok.pre_tokenizer = pre_tokenizers.Sequence([
        pre_tokenizers.Split(Regex(SPLIT), behavior="isolated", invert=False),
        pre_tokenizers.ByteLevel(add_prefix_space=False, trim_offsets=True, use_regex=False)])
    tok.decoder = decoders.ByteLevel()
    trainer = BpeTrainer(vocab_size=len(LEADING) + 256 + pieces, special_tokens=LEADING, show_progress=False,
                         initial_alphabet=pre_tokenizers.ByteLevel.alphabet())
    tok.train_from_iterator(tokens.CORPUS + [SYSTEM, INSTRUCTION], trainer=trainer)
    tok.add_special_tokens(TRAILING)
    return TokenizersBackend(tokenizer_object=tok, bos_token="<|end_of_text|>", eos_token="<|end_of_text|>",
                             pad_token="<|pad|>", unk_token="<|end_of_text|>", clean_up_tokenization_spaces=False)


def feature_extractor(mels: int) -> GraniteSpeechFeatureExtractor:
    """The class's extractor with its settings, made without the torchaudio transform it cannot build here;
    its files are what the extractor saves."""
    fe = GraniteSpeechFeatureExtractor.__new__(GraniteSpeechFeatureExtractor)
    SequenceFeatureExtractor.__init__(fe, feature_size=mels, sampling_rate=16000, padding_value=0.0)
    fe.melspec_kwargs = {"sample_rate": 16000, "n_fft": 512, "win_length": 400, "hop_length": 160, "n_mels": mels}
    fe.projector_window_size = 15
    fe.projector_downsample_rate = 5
    return fe


def build(sizes: dict = SIZES):
    s = sizes
    tok = tokenizer(s["pieces"])
    vocab = len(tok)
    config = GraniteSpeechConfig(
        encoder_config=dict(input_dim=2 * s["mels"], num_layers=s["enc_layers"], hidden_dim=s["enc_hidden"],
                            feedforward_mult=2, num_heads=s["enc_heads"], output_dim=s["enc_out"],
                            context_size=s["context"], max_pos_emb=s["max_pos"], dropout=0.0,
                            conv_kernel_size=s["kernel"], conv_expansion_factor=2),
        # Epsilons large beside the tiny model's activations, so that a wrong one moves the outputs at F32.
        projector_config=dict(model_type="blip_2_qformer", hidden_size=s["prj_hidden"],
                              num_hidden_layers=s["prj_layers"], num_attention_heads=s["prj_heads"],
                              intermediate_size=2 * s["prj_hidden"], encoder_hidden_size=s["enc_hidden"],
                              cross_attention_frequency=1, hidden_act="gelu", layer_norm_eps=1e-2,
                              hidden_dropout_prob=0.0, attention_probs_dropout_prob=0.0,
                              use_qformer_text_input=False, max_position_embeddings=2048),
        text_config=dict(model_type="granite", vocab_size=vocab, hidden_size=s["dec_hidden"],
                         intermediate_size=s["dec_ff"], num_hidden_layers=s["dec_layers"],
                         num_attention_heads=s["dec_heads"], num_key_value_heads=s["dec_kv_heads"],
                         max_position_embeddings=2048, rms_norm_eps=0.1, tie_word_embeddings=True,
                         rope_parameters={"rope_type": "default", "rope_theta": 10000.0},
                         embedding_multiplier=12.0, attention_multiplier=0.21, residual_multiplier=0.3,
                         logits_scaling=2.5, bos_token_id=0, eos_token_id=0,
                         pad_token_id=tok.convert_tokens_to_ids("<|pad|>")),
        audio_token_index=tok.convert_tokens_to_ids("<|audio|>"), window_size=15, downsample_rate=5,
        has_lora_adapter=True, tie_word_embeddings=True,
    )
    model = GraniteSpeechForConditionalGeneration(config)
    # The adapter as the published one: the language model's query and value projections.
    model.add_adapter(LoraConfig(r=s["rank"], lora_alpha=s["alpha"], target_modules=["q_proj", "v_proj"],
                                 lora_dropout=0.0, bias="none", task_type="CAUSAL_LM"))

    def save_pretrained(folder, *args, **kwargs):
        """As the published repository: the adapter's files beside the base model's, whose projections keep
        their own names (the injected adapter would rename them)."""
        # No base named while saving: peft would look the name up on the hub.
        model.peft_config["default"].base_model_name_or_path = None
        PreTrainedModel.save_pretrained(model, str(folder), *args, **kwargs)  # the adapter alone
        path = Path(folder) / "adapter_config.json"
        adapter = json.loads(path.read_text())
        adapter["base_model_name_or_path"] = HUB_ID  # as the published file names its base
        path.write_text(json.dumps(adapter, indent=2, sort_keys=True))
        base = GraniteSpeechForConditionalGeneration(model.config)
        base.load_state_dict({k.replace(".base_layer.", "."): v for k, v in model.state_dict().items()
                              if ".lora_" not in k})
        base.save_pretrained(str(folder), *args, **kwargs)

    model.save_pretrained = save_pretrained
    processor = GraniteSpeechProcessor(audio_processor=feature_extractor(s["mels"]), tokenizer=tok,
                                       chat_template=CHAT_TEMPLATE)
    return model, processor


class Processor:
    """What the published processor does, in torch: the tokenizer and the chat template as saved, the
    features as the extractor documents them, and the audio placeholder repeated once per audio row."""

    def __init__(self, folder):
        self.tokenizer = AutoTokenizer.from_pretrained(folder)
        saved = json.loads((folder / "processor_config.json").read_text())
        fe = saved["audio_processor"]
        self.mel = fe["melspec_kwargs"]
        self.window, self.downsample = fe["projector_window_size"], fe["projector_downsample_rate"]
        self.chat_template = (folder / "chat_template.jinja").read_text()

    def features(self, wave: np.ndarray) -> torch.Tensor:
        k = self.mel
        n_fft, hop, win, n_mels, sr = k["n_fft"], k["hop_length"], k["win_length"], k["n_mels"], k["sample_rate"]
        x = torch.from_numpy(wave).float()
        # MelSpectrogram: a periodic Hann window of win_length inside n_fft, centred frames with reflected
        # edges, power 2, HTK triangles over 0 .. sr / 2 without area normalisation.
        spec = torch.stft(x, n_fft=n_fft, hop_length=hop, win_length=win, window=torch.hann_window(win),
                          center=True, pad_mode="reflect", normalized=False, onesided=True,
                          return_complex=True).abs().pow(2.0)
        mel = torch.matmul(spec.transpose(-1, -2), htk_bank(sr, n_fft, n_mels))
        logmel = mel.clamp(min=1e-10).log10()
        logmel = torch.maximum(logmel, logmel.max() - 8.0) / 4 + 1
        if logmel.shape[0] % 2 == 1:
            logmel = logmel[:-1]
        return logmel.reshape(1, -1, 2 * n_mels)

    def audio_rows(self, samples: int) -> int:
        frames = samples // self.mel["hop_length"] + 1
        return math.ceil(frames // 2 / self.window) * (self.window // self.downsample)

    def prompt(self, samples: int) -> str:
        audio = "<|audio|>" * self.audio_rows(samples)
        return self.tokenizer.apply_chat_template(
            [{"role": "system", "content": SYSTEM}, {"role": "user", "content": audio + INSTRUCTION}],
            chat_template=self.chat_template, tokenize=False, add_generation_prompt=True)


def htk_bank(sr: int, n_fft: int, n_mels: int) -> torch.Tensor:
    """torchaudio's melscale_fbanks(n_fft // 2 + 1, 0, sr / 2, n_mels, sr, norm=None, mel_scale="htk"):
    [bins, mels]."""
    freqs = torch.linspace(0, sr // 2, n_fft // 2 + 1)
    m_max = 2595.0 * math.log10(1.0 + (sr / 2) / 700.0)
    m_pts = torch.linspace(0.0, m_max, n_mels + 2)
    f_pts = 700.0 * (10 ** (m_pts / 2595.0) - 1.0)
    f_diff = f_pts[1:] - f_pts[:-1]
    slopes = f_pts.unsqueeze(0) - freqs.unsqueeze(1)
    down = -slopes[:, :-2] / f_diff[:-1]
    up = slopes[:, 2:] / f_diff[1:]
    return torch.clamp(torch.min(down, up), min=0.0)


def load(folder):
    # The folder holds the adapter beside the base weights: the class loads both, the adapter enabled.
    model = GraniteSpeechForConditionalGeneration.from_pretrained(folder)
    assert model._hf_peft_config_loaded, "the adapter did not load"
    return model, Processor(folder)


@torch.no_grad()
def run(model, processor, wave):
    feats = processor.features(wave)
    tok = processor.tokenizer
    prompt = tok(processor.prompt(len(wave)), add_special_tokens=False, return_tensors="pt")["input_ids"]
    text = tok(TEXT, add_special_tokens=False, return_tensors="pt")["input_ids"]
    prefix = torch.cat([prompt, text], dim=1)
    model.enable_adapters()
    audio = model.get_audio_features(feats, return_dict=True)
    logits = model(input_ids=prefix, input_features=feats).logits
    seq = model.generate(input_ids=prompt, input_features=feats, max_new_tokens=MAX_NEW_TOKENS, do_sample=False,
                         num_beams=1)
    generated = seq[0, prompt.shape[1]:]
    path = model(input_ids=seq, input_features=feats).logits[0, prompt.shape[1] - 1:-1]
    audio_id = model.config.audio_token_id
    ids = prompt[0].tolist()
    tensors = {
        "features": feats[0],
        "features_mask": torch.ones(feats.shape[1], dtype=torch.bool),
        "encoder_output": audio.last_hidden_state[0],
        "projector_output": audio.pooler_output[0],
        "prefix": prefix[0],
        "logits": logits[0],
        "generated": generated,
    }
    info = {
        "prompt": tok.convert_ids_to_tokens(ids),
        "audio_rows": {"first": ids.index(audio_id), "count": ids.count(audio_id)},
        "prompt_request": {"system": SYSTEM, "user": "<|audio|>" + INSTRUCTION},
        "prefix_text": TEXT,
        "adapter": "enabled (the class enables it for audio inputs)",
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1,
                     "input_ids": "prompt"},
    }
    return tensors, info, generated.tolist()
