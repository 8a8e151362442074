"""Canary-Qwen's reference, made with NeMo's own SALM (nemo.collections.speechlm2.SALM) in the
publishers' environment (.cache/publishers-venv, from requirements-publishers.txt):
  scripts/make-references canary_qwen
A tiny random SALM shaped as nvidia/canary-qwen-2.5b: a FastConformer encoder (perception.encoder),
the identity connector and a linear projection to the language model's width (perception.proj), and
a Qwen3 language model with a LoRA adapter on its query and value projections. SALM builds its
language model and tokenizer from `pretrained_llm` by name, so the tiny Qwen3's config.json and its
tokenizer are made first, in the layout NeMo's from_pretrained reads beside the weights
(llm_backbone/config.json, the tokenizer's files at the top). Saved with save_pretrained (config.json
and model.safetensors, as the hub holds the published model), restored with from_pretrained, and
run on the fixed clip."""
import logging
import shutil
import sys
from pathlib import Path

import torch
from transformers import AddedToken, GenerationConfig, Qwen3Config
from transformers.models.qwen2.tokenization_qwen2 import Qwen2Tokenizer

import common
import tokens

# The language model's weights larger than the rest, and the end token's row of the tied embedding
# longer: a tiny decoder at the common gains says one token again and again; at these it ends its
# answer on the end token within the budget.
SEED, GAIN, EMBED = 5, 2.0, 1.0
GAINS = {"llm.": 12.0}
EOS_GAIN = 2.0
SECONDS = 1.5
NAME = "canary-qwen-2.5b"
# The engine's own budget: generate() then stops where the engine stops, on the end token or here.
MAX_NEW_TOKENS = 256
AUDIO_TAG = "<|audioplaceholder|>"  # the published audio_locator_tag
PROMPT = "Transcribe the following: "
LLM_NAME = "Qwen/Qwen3-1.7B"  # what the published config names; the tiny one stands beside it
ASR_NAME = "nvidia/canary-1b-flash"
HERE = Path(__file__).resolve().parent
SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>"]
CHAT_CORPUS = ["user\nassistant\n"] * 20 + ["Transcribe the following: "] * 10


def tokenizer(pieces: int) -> Qwen2Tokenizer:
    vocab, merges = tokens.qwen2_pieces(pieces, CHAT_CORPUS)
    for piece in SPECIALS:
        vocab[piece] = len(vocab)
    tok = Qwen2Tokenizer(vocab=vocab, merges=merges, unk_token=None, eos_token="<|im_end|>",
                         pad_token="<|endoftext|>", clean_up_tokenization_spaces=False)
    tok.add_tokens([AddedToken(t, special=True, normalized=False) for t in SPECIALS], special_tokens=True)
    return tok


def llm_config(vocab: int, ids) -> Qwen3Config:
    # Embedding rows beyond the tokenizer (the audio tag's and a few unused), as the published
    # Qwen3 has 151936 rows for 151669 tokens.
    return Qwen3Config(vocab_size=vocab, hidden_size=32, intermediate_size=64, num_hidden_layers=2,
                       num_attention_heads=4, num_key_value_heads=2, head_dim=8, max_position_embeddings=2048,
                       rms_norm_eps=1e-6, rope_parameters={"rope_type": "default", "rope_theta": 1000000.0},
                       tie_word_embeddings=True, bos_token_id=ids("<|endoftext|>"), eos_token_id=ids("<|im_end|>"))


def perception(d: int, out: int) -> dict:
    return {
        "target": "nemo.collections.speechlm2.modules.perception.AudioPerceptionModule",
        "output_dim": out,
        "preprocessor": {"_target_": "nemo.collections.asr.modules.AudioToMelSpectrogramPreprocessor",
                         "sample_rate": 16000, "normalize": "per_feature", "window_size": 0.025,
                         "window_stride": 0.01, "window": "hann", "features": 128, "n_fft": 512, "log": True,
                         "frame_splicing": 1, "dither": 0.00001, "pad_to": 0, "pad_value": 0.0},
        "encoder": {"_target_": "nemo.collections.asr.modules.ConformerEncoder", "feat_in": 128, "feat_out": -1,
                    "n_layers": 2, "d_model": d, "subsampling": "dw_striding", "subsampling_factor": 8,
                    "subsampling_conv_channels": 8, "causal_downsampling": False, "ff_expansion_factor": 4,
                    "self_attention_model": "rel_pos", "n_heads": 2, "att_context_size": [-1, -1],
                    "att_context_style": "regular", "xscaling": True, "untie_biases": True,
                    "pos_emb_max_len": 5000, "conv_kernel_size": 9, "conv_norm_type": "batch_norm",
                    "dropout": 0.1, "dropout_pre_encoder": 0.1, "dropout_emb": 0.0, "dropout_att": 0.1},
        "modality_adapter": {"_target_": "nemo.collections.speechlm2.modules.perception.IdentityConnector",
                             "d_model": d},
    }


def config(llm: str, hidden: int) -> dict:
    return {
        "pretrained_llm": llm, "pretrained_asr": ASR_NAME, "pretrained_weights": False,
        "audio_locator_tag": AUDIO_TAG, "prompt_format": "qwen",
        "freeze_params": [r"^llm\..+$"], "prevent_freeze_params": [],
        "lora": {"task_type": "CAUSAL_LM", "r": 4, "lora_alpha": 8, "lora_dropout": 0.0,
                 "target_modules": ["q_proj", "v_proj"]},
        "perception": perception(24, hidden),
    }


def make(out: Path) -> None:
    from nemo.collections.speechlm2 import SALM

    tmp = out.with_name("." + out.name + ".tmp")
    if tmp.exists():
        shutil.rmtree(tmp)
    ckpt = tmp / "checkpoint"
    (ckpt / "llm_backbone").mkdir(parents=True)
    tok = tokenizer(400)
    vocab = len(tok) + 8
    llm_config(vocab, tok.convert_tokens_to_ids).save_pretrained(ckpt / "llm_backbone")
    tok.save_pretrained(ckpt)
    torch.manual_seed(SEED)
    model = SALM(config(str(ckpt / "llm_backbone"), 32)).eval()
    common.seed_weights(model, SEED, GAIN, EMBED, GAINS)
    with torch.no_grad():
        model.embed_tokens.weight[tok.convert_tokens_to_ids("<|im_end|>")] *= EOS_GAIN
    model.cfg.pretrained_llm = LLM_NAME
    model.save_pretrained(str(ckpt))
    # Only what the hub repository holds: the model card save_pretrained writes is not part of it.
    for extra in ckpt.iterdir():
        if extra.name not in ("config.json", "model.safetensors", "llm_backbone", "tokenizer.json",
                              "tokenizer_config.json", "vocab.json", "merges.txt", "special_tokens_map.json",
                              "added_tokens.json", "chat_template.jinja"):
            extra.unlink() if extra.is_file() else shutil.rmtree(extra)

    m = SALM.from_pretrained(str(ckpt)).eval()
    wave = common.waveform(SECONDS)
    x = torch.from_numpy(wave)[None]
    n = torch.tensor([x.shape[1]])
    with torch.inference_mode():
        p = m.perception
        feats, flen = p.preprocessor(input_signal=x, length=n)
        enc, elen = p.encoder(audio_signal=feats, length=flen)
        projected = p.proj(enc.transpose(1, 2))
        audio, alen = p(input_signal=x, input_signal_length=n)
        assert torch.equal(audio, projected), "the perception module is not encoder then projection"
        turns = [[{"role": "user", "content": PROMPT + m.audio_locator_tag}]]
        from nemo.collections.common.prompts import PromptFormatter
        prompt = PromptFormatter.resolve(m.cfg.prompt_format)(m.tokenizer).encode_dialog(turns=turns[0])["input_ids"]
        prompt = torch.as_tensor(prompt)[None]
        seq = m.generate(prompts=prompt, audios=x, audio_lens=n, max_new_tokens=MAX_NEW_TOKENS,
                         generation_config=GenerationConfig(do_sample=False, num_beams=1,
                                                            bos_token_id=m.text_bos_id, eos_token_id=m.text_eos_id,
                                                            pad_token_id=m.text_pad_id))
        generated = seq[0]
        # The prompt with the audio rows in place of the tag, then the greedy answer, teacher-forced.
        at = int((prompt[0] == m.audio_locator_tag_id).nonzero())
        text = m.embed_tokens(torch.cat([prompt[0], generated]).where(
            torch.cat([prompt[0], generated]) != m.audio_locator_tag_id, 0))
        embeds = torch.cat([text[:at], audio[0, :int(alen[0])], text[at + 1:]])[None]
        logits = m(embeds)["logits"][0]
    rows = prompt.shape[1] - 1 + int(alen[0])
    path = logits[rows - 1:-1]
    greedy = path.argmax(-1)
    assert torch.equal(greedy, generated), "teacher forcing does not give the greedy answer"
    common.check_varied(generated.tolist(), "canary_qwen's greedy tokens")
    common.write_wav(tmp / "input.wav", wave)
    ids = prompt[0].tolist()
    common.save_outputs(tmp, {
        "features": feats[0, :, :int(flen[0])].T,  # frames x mels
        "encoder_output": enc[0, :, :int(elen[0])].T,  # frames x d_model
        "projected": audio[0, :int(alen[0])],  # frames x hidden
        "logits": logits[:rows + 1],  # the prompt's rows and the first answer row's
        "generated": generated,
    }, {
        "class": "nemo.collections.speechlm2.SALM", "torch": torch.__version__.split("+")[0], "seed": SEED,
        "weights": {"gain": GAIN, "embed": EMBED, "gains": GAINS, "eos_gain": EOS_GAIN},
        "input": {"file": "input.wav", "sample_rate": common.SAMPLE_RATE, "samples": int(wave.shape[0])},
        "prompt": m.tokenizer.ids_to_tokens(ids), "audio_at": at, "audio_rows": int(alen[0]),
        "prompt_rows": rows, "eos_token_id": m.text_eos_id, "audio_locator_id": m.audio_locator_tag_id,
        "greedy_margin": common.least_margin(path),
        "generate": {"max_new_tokens": MAX_NEW_TOKENS, "do_sample": False, "num_beams": 1},
    })
    common.replace_folder(tmp, out)
    print(f"canary_qwen: {int(alen[0])} audio rows, {len(generated)} tokens, margin {common.least_margin(path)}")


def main() -> None:
    from nemo.utils import logging as nemo_logging

    nemo_logging.setLevel(logging.ERROR)
    torch.set_num_threads(1)
    torch.use_deterministic_algorithms(True, warn_only=True)
    root = Path(sys.argv[sys.argv.index("--out") + 1]) if "--out" in sys.argv else \
        HERE.parents[1] / "transcribe" / "tests" / "references"
    root.mkdir(parents=True, exist_ok=True)
    make(root / "canary_qwen")


if __name__ == "__main__":
    main()
