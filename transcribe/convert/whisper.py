"""Whisper (openai/whisper-*): an encoder-decoder over log-mel frames with a byte-level BPE vocabulary."""
from pathlib import Path

from . import mel, tensors
from .base import add_pieces, linear, norm, tied_copy, token_id
from .checkpoint import Checkpoint
from .errors import ConvertError
from .files import Config, read_optional_json
from .front_end import FrontEnd, add_front_end, add_tables
from .gguf_out import Kind, Model
from .tensors import Entry
from .tokenizer_json import read_vocabulary

MODEL_TYPES = ("whisper",)
# What a download fetches besides the weights.
FILES = ["config.json", "generation_config.json", "preprocessor_config.json", "tokenizer.json"]

_ATTENTION = (("q", "q_proj", True), ("k", "k_proj", False), ("v", "v_proj", True), ("out", "out_proj", True))


def _attention(src: str, dst: str, d: int) -> list[Entry]:
    out = []
    for short, proj, has_bias in _ATTENTION:
        out.append(Entry(f"{src}.{proj}.weight", f"{dst}.{short}.weight", Kind.MATRIX, (d, d)))
        if has_bias:
            out.append(Entry(f"{src}.{proj}.bias", f"{dst}.{short}.bias", Kind.F32, (d,)))
    return out


def _ffn(src: str, dst: str, d: int, f: int) -> list[Entry]:
    return linear(f"{src}.fc1", f"{dst}.ffn.fc1", f, d) + linear(f"{src}.fc2", f"{dst}.ffn.fc2", d, f)


def _entries(c: Config) -> list[Entry]:
    d, mels = c.positive("d_model"), c.positive("num_mel_bins")
    fe, fd = c.positive("encoder_ffn_dim"), c.positive("decoder_ffn_dim")
    out = [Entry("model.encoder.conv1.weight", "enc.conv.0.weight", Kind.CONV, (d, mels, 3)),
           Entry("model.encoder.conv1.bias", "enc.conv.0.bias", Kind.F32, (d,)),
           Entry("model.encoder.conv2.weight", "enc.conv.1.weight", Kind.CONV, (d, d, 3)),
           Entry("model.encoder.conv2.bias", "enc.conv.1.bias", Kind.F32, (d,)),
           Entry("model.encoder.embed_positions.weight", "enc.pos_emb.weight", Kind.F32,
                 (c.positive("max_source_positions"), d)),
           *norm("model.encoder.layer_norm", "enc.final_norm", d)]
    for i in range(c.positive("encoder_layers")):
        src, dst = f"model.encoder.layers.{i}", f"enc.blocks.{i}"
        out += norm(f"{src}.self_attn_layer_norm", f"{dst}.norm_attn", d)
        out += _attention(f"{src}.self_attn", f"{dst}.attn", d)
        out += norm(f"{src}.final_layer_norm", f"{dst}.norm_ffn", d)
        out += _ffn(src, dst, d, fe)
    out += [Entry("model.decoder.embed_tokens.weight", "dec.token_embd.weight", Kind.MATRIX,
                  (c.positive("vocab_size"), d)),
            Entry("model.decoder.embed_positions.weight", "dec.pos_emb.weight", Kind.F32,
                  (c.positive("max_target_positions"), d)),
            *norm("model.decoder.layer_norm", "dec.final_norm", d)]
    for i in range(c.positive("decoder_layers")):
        src, dst = f"model.decoder.layers.{i}", f"dec.blocks.{i}"
        out += norm(f"{src}.self_attn_layer_norm", f"{dst}.norm_self", d)
        out += _attention(f"{src}.self_attn", f"{dst}.self_attn", d)
        out += norm(f"{src}.encoder_attn_layer_norm", f"{dst}.norm_cross", d)
        out += _attention(f"{src}.encoder_attn", f"{dst}.cross_attn", d)
        out += norm(f"{src}.final_layer_norm", f"{dst}.norm_ffn", d)
        out += _ffn(src, dst, d, fd)
    return out


def _check_architecture(c: Config) -> None:
    d = c.positive("d_model")
    for side in ("encoder", "decoder"):
        heads = c.positive(f"{side}_attention_heads")
        if d % heads:
            raise ConvertError(f"config.json: d_model {d} does not split into {heads} {side} heads")
    if c.get("activation_function", str, "gelu") != "gelu":
        raise ConvertError(f"config.json: activation_function \"{c.get('activation_function', str)}\" is not gelu")
    if c.get("scale_embedding", bool, False):
        raise ConvertError("config.json: scale_embedding true is not a Whisper layout the engine runs")
    if not c.get("tie_word_embeddings", bool, True):
        raise ConvertError("config.json: tie_word_embeddings false is not a Whisper layout the engine runs")


def convert(folder: Path, variant: str, config: dict, ckpt: Checkpoint) -> Model:
    c = Config(config, "config.json")
    _check_architecture(c)
    gen = Config(read_optional_json(folder / "generation_config.json"), "generation_config.json")
    pre = Config(read_optional_json(folder / "preprocessor_config.json"), "preprocessor_config.json")
    vocab_size, mels = c.positive("vocab_size"), c.positive("num_mel_bins")
    if pre.positive("feature_size", mels) != mels:
        raise ConvertError(f"preprocessor_config.json: feature_size {pre.get('feature_size', int)} is not "
                           f"config.json's num_mel_bins {mels}")
    entries = _entries(c)
    # Some exports store the output projection that Whisper ties to the token embedding.
    tensors.check(ckpt, entries, tied_copy(ckpt, "proj_out.weight", "model.decoder.embed_tokens.weight"))
    vocab = read_vocabulary(folder, vocab_size)

    def token(text: str) -> int:
        return token_id(vocab, text)

    def special(key: str, text: str) -> int:
        # generation_config.json names the ids; the vocabulary has them too.
        return gen.get(key, int) if key in gen.values else token(text)

    m = Model("whisper")
    m.str("stt.variant", variant)
    m.u32("stt.whisper.encoder.n_layers", c.positive("encoder_layers"))
    m.u32("stt.whisper.encoder.d_model", c.positive("d_model"))
    m.u32("stt.whisper.encoder.n_heads", c.positive("encoder_attention_heads"))
    m.u32("stt.whisper.encoder.ffn_dim", c.positive("encoder_ffn_dim"))
    m.u32("stt.whisper.encoder.num_mel_bins", mels)
    m.u32("stt.whisper.encoder.max_source_positions", c.positive("max_source_positions"))
    m.str("stt.whisper.encoder.activation", "gelu")
    m.u32("stt.whisper.decoder.n_layers", c.positive("decoder_layers"))
    m.u32("stt.whisper.decoder.d_model", c.positive("d_model"))
    m.u32("stt.whisper.decoder.n_heads", c.positive("decoder_attention_heads"))
    m.u32("stt.whisper.decoder.ffn_dim", c.positive("decoder_ffn_dim"))
    m.u32("stt.whisper.decoder.max_target_positions", c.positive("max_target_positions"))
    m.u32("stt.whisper.decoder.vocab_size", vocab_size)
    m.str("stt.whisper.decoder.activation", "gelu")

    # English-only checkpoints have one token fewer: no language or task tokens in their prompts.
    multilingual = gen.get("is_multilingual", bool, vocab_size >= 51865)
    m.u32("stt.whisper.decoder_start_token_id", special("decoder_start_token_id", "<|startoftranscript|>"))
    m.u32("stt.whisper.no_timestamps_token_id", special("no_timestamps_token_id", "<|notimestamps|>"))
    m.u32("stt.whisper.sot_token_id", token("<|startoftranscript|>"))
    m.u32("stt.whisper.prev_sot_token_id", special("prev_sot_token_id", "<|startofprev|>"))
    if multilingual:
        m.u32("stt.whisper.transcribe_token_id", token("<|transcribe|>"))
        m.u32("stt.whisper.translate_token_id", token("<|translate|>"))
    m.i32s("stt.whisper.suppress_tokens", gen.get("suppress_tokens", list, c.get("suppress_tokens", list, [])))
    m.i32s("stt.whisper.begin_suppress_tokens",
           gen.get("begin_suppress_tokens", list, c.get("begin_suppress_tokens", list, [])))

    sample_rate = pre.positive("sampling_rate", 16000)
    n_fft, hop = pre.positive("n_fft", 400), pre.positive("hop_length", 160)
    chunk = pre.positive("chunk_length", 30)
    add_front_end(m, FrontEnd(num_mels=mels, sample_rate=sample_rate, n_fft=n_fft, hop_length=hop,
                              normalize="whisper_logmel", pre_emphasis=None, center=True, mel_norm="slaney",
                              chunk_length=chunk, n_samples=pre.positive("n_samples", chunk * sample_rate),
                              nb_max_frames=pre.positive("nb_max_frames", chunk * sample_rate // hop)))

    m.bool("stt.capability.lang_detect", multilingual)
    m.bool("stt.capability.translate", multilingual)
    m.bool("stt.capability.timestamps", True)
    if multilingual:
        languages = gen.get("lang_to_id", dict, {})
        if not languages:
            sot, task = token("<|startoftranscript|>"), token("<|translate|>")
            languages = {vocab.pieces[i]: i for i in range(sot + 1, task)}
        if not all(isinstance(i, int) and not isinstance(i, bool) for i in languages.values()):
            raise ConvertError("generation_config.json: lang_to_id holds an id that is not a whole number")
        if not all(p.startswith("<|") and p.endswith("|>") for p in languages):
            raise ConvertError("generation_config.json: lang_to_id holds a name that is not a <|code|> token")
        codes = [p[2:-2] for p, _ in sorted(languages.items(), key=lambda kv: kv[1])]
        m.strs("general.languages", codes)
    else:
        m.strs("general.languages", ["en"])

    add_pieces(m, "gpt2", vocab.pieces, pre="gpt2", merges=vocab.merges)  # else the engine splits text as Qwen2 does
    m.u32("tokenizer.ggml.eos_token_id", token("<|endoftext|>"))

    add_tables(m, mel.slaney_filterbank(sample_rate, n_fft, mels, 0.0, sample_rate / 2), mel.hann_periodic(n_fft))
    tensors.add(m, ckpt, entries)
    # The products of a decoder step and of an encoder block: every matrix but the cross-attention's keys and values.
    m.grouped = {e.target for e in entries if e.kind is Kind.MATRIX and ".cross_attn.k." not in e.target
                 and ".cross_attn.v." not in e.target}
    return m
