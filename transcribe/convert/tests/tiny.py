"""Tiny checkpoints in the published layouts (config.json, safetensors, tokenizer.json), with
seeded weights, for converting and loading in tests."""
import json
import struct
from pathlib import Path

import numpy as np
from safetensors.numpy import save_file


def _bytes_to_text() -> list[str]:
    # The byte-level BPE alphabet: printable bytes stand for themselves, the rest for 256 + n.
    keep = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    table, extra = {}, 0
    for b in range(256):
        if b in keep:
            table[b] = chr(b)
        else:
            table[b] = chr(256 + extra)
            extra += 1
    return [table[b] for b in range(256)]


def write_json(path: Path, value) -> None:
    path.write_text(json.dumps(value, ensure_ascii=False))


def save_tensors(folder: Path, tensors: dict[str, np.ndarray], dtype: str = "F32", shards: int = 1) -> None:
    """model.safetensors, or `shards` files with an index; F32, F16 or BF16 payloads."""
    def stored(a: np.ndarray) -> np.ndarray:
        if a.dtype.kind != "f":
            return a  # counters stay integers
        return a.astype(np.float16 if dtype == "F16" else np.float32)

    names = sorted(tensors)
    if shards == 1:
        save_file({n: stored(tensors[n]) for n in names}, str(folder / "model.safetensors"))
    else:
        weight_map = {}
        for s in range(shards):
            file = f"model-{s + 1:05d}-of-{shards:05d}.safetensors"
            part = names[s::shards]
            save_file({n: stored(tensors[n]) for n in part}, str(folder / file))
            weight_map.update({n: file for n in part})
        write_json(folder / "model.safetensors.index.json", {"metadata": {}, "weight_map": weight_map})
    if dtype == "BF16":
        _rewrite_as_bf16(folder)


def _rewrite_as_bf16(folder: Path) -> None:
    # safetensors' numpy side cannot write bfloat16: keep the top halves of the F32 payloads.
    for path in folder.glob("*.safetensors"):
        raw = path.read_bytes()
        (n,) = struct.unpack("<Q", raw[:8])
        header = json.loads(raw[8:8 + n])
        data = raw[8 + n:]
        out, offset = bytearray(), 0
        for name in sorted((k for k in header if k != "__metadata__"), key=lambda k: header[k]["data_offsets"]):
            begin, end = header[name]["data_offsets"]
            payload = data[begin:end]
            if header[name]["dtype"] == "F32":
                payload = (np.frombuffer(payload, "<u4") >> 16).astype("<u2").tobytes()
                header[name]["dtype"] = "BF16"
            header[name]["data_offsets"] = [offset, offset + len(payload)]
            out += payload
            offset += len(payload)
        text = json.dumps(header).encode()
        text += b" " * (-len(text) % 8)
        path.write_bytes(struct.pack("<Q", len(text)) + text + bytes(out))


class Rng:
    def __init__(self, seed: int):
        self.g = np.random.default_rng(seed)

    def __call__(self, *shape, scale=0.1, offset=0.0) -> np.ndarray:
        return (offset + scale * self.g.standard_normal(shape)).astype(np.float32)


# ---- Whisper ----------------------------------------------------------------------------------

WHISPER_MERGES = ["Ġ h", "Ġh e", "l l", "Ġhe ll", "Ġhell o", "Ġ w", "Ġw o", "Ġwo r", "Ġwor l", "Ġworl d", "1 2"]
WHISPER_LANGUAGES = ["en", "de"]
WINDOW_SAMPLES = 3200  # 20 mel frames: short windows keep the encoder small


def whisper_vocab() -> tuple[list[str], dict[str, int]]:
    pieces = _bytes_to_text()
    for m in WHISPER_MERGES:
        pieces.append(m.replace(" ", ""))
    specials = ["<|endoftext|>", "<|startoftranscript|>"] + [f"<|{c}|>" for c in WHISPER_LANGUAGES] + [
        "<|translate|>", "<|transcribe|>", "<|startoflm|>", "<|startofprev|>", "<|nospeech|>", "<|notimestamps|>"]
    specials += [f"<|{i * 0.02:.2f}|>" for i in range(WINDOW_SAMPLES // 320 + 1)]
    ids = {}
    for s in specials:
        ids[s] = len(pieces)
        pieces.append(s)
    return pieces, ids


def whisper_checkpoint(folder: Path, multilingual: bool = True, mels: int = 80, dtype: str = "F32",
                       shards: int = 1, seed: int = 1, encoder_layers: int = 1) -> dict[str, np.ndarray]:
    """A Whisper checkpoint whose decoder says "hello world": one-hot token embeddings, position
    embeddings that pick each next token, and silenced attention and feed-forward outputs.
    Returns the tensors as written."""
    folder.mkdir(parents=True, exist_ok=True)
    pieces, ids = whisper_vocab()
    V, D, F, S, T = len(pieces), 320, 64, WINDOW_SAMPLES // 320, 16
    assert D >= V
    eot, sot = ids["<|endoftext|>"], ids["<|startoftranscript|>"]
    write_json(folder / "config.json", {
        "model_type": "whisper", "architectures": ["WhisperForConditionalGeneration"], "d_model": D,
        "encoder_layers": encoder_layers, "decoder_layers": 1, "encoder_attention_heads": 4,
        "decoder_attention_heads": 4, "encoder_ffn_dim": F, "decoder_ffn_dim": F, "num_mel_bins": mels,
        "max_source_positions": S, "max_target_positions": T, "vocab_size": V, "activation_function": "gelu", "scale_embedding": False,
        "decoder_start_token_id": sot, "eos_token_id": eot, "bos_token_id": eot, "pad_token_id": eot,
        "suppress_tokens": [], "begin_suppress_tokens": [eot]})
    generation = {"is_multilingual": multilingual, "decoder_start_token_id": sot, "eos_token_id": eot,
                  "no_timestamps_token_id": ids["<|notimestamps|>"], "prev_sot_token_id": ids["<|startofprev|>"],
                  "suppress_tokens": [], "begin_suppress_tokens": [eot]}
    if multilingual:
        generation["lang_to_id"] = {f"<|{c}|>": ids[f"<|{c}|>"] for c in WHISPER_LANGUAGES}
        generation["task_to_id"] = {"transcribe": ids["<|transcribe|>"], "translate": ids["<|translate|>"]}
    write_json(folder / "generation_config.json", generation)
    write_json(folder / "preprocessor_config.json", {
        "feature_size": mels, "sampling_rate": 16000, "n_fft": 400, "hop_length": 160,
        "n_samples": WINDOW_SAMPLES, "nb_max_frames": WINDOW_SAMPLES // 160})
    vocab = {p: i for i, p in enumerate(pieces) if p not in ids}
    write_json(folder / "tokenizer.json", {
        "version": "1.0", "added_tokens": [{"id": i, "content": p, "special": True} for p, i in ids.items()],
        "model": {"type": "BPE", "vocab": vocab, "merges": WHISPER_MERGES}})

    r = Rng(seed)
    t: dict[str, np.ndarray] = {}

    def norm(name):
        t[f"{name}.weight"], t[f"{name}.bias"] = r(D, offset=1.0), r(D)

    def attention(name):
        for p in ("q_proj", "k_proj", "v_proj", "out_proj"):
            t[f"{name}.{p}.weight"] = r(D, D)
            if p != "k_proj":
                t[f"{name}.{p}.bias"] = r(D)

    def ffn(name):
        t[f"{name}.fc1.weight"], t[f"{name}.fc1.bias"] = r(F, D), r(F)
        t[f"{name}.fc2.weight"], t[f"{name}.fc2.bias"] = r(D, F), r(D)

    t["model.encoder.conv1.weight"], t["model.encoder.conv1.bias"] = r(D, mels, 3), r(D)
    t["model.encoder.conv2.weight"], t["model.encoder.conv2.bias"] = r(D, D, 3), r(D)
    t["model.encoder.embed_positions.weight"] = r(S, D)
    norm("model.encoder.layer_norm")
    for i in range(encoder_layers):
        e = f"model.encoder.layers.{i}"
        norm(f"{e}.self_attn_layer_norm")
        attention(f"{e}.self_attn")
        norm(f"{e}.final_layer_norm")
        ffn(e)
    d = "model.decoder.layers.0"
    norm(f"{d}.self_attn_layer_norm")
    attention(f"{d}.self_attn")
    norm(f"{d}.encoder_attn_layer_norm")
    attention(f"{d}.encoder_attn")
    norm(f"{d}.final_layer_norm")
    ffn(d)
    for silent in (f"{d}.self_attn.out_proj", f"{d}.encoder_attn.out_proj", f"{d}.fc2"):
        t[f"{silent}.weight"][:] = 0.0
        t[f"{silent}.bias"][:] = 0.0
    t["model.decoder.layer_norm.weight"] = np.ones(D, np.float32)
    t["model.decoder.layer_norm.bias"] = np.zeros(D, np.float32)
    t["model.decoder.embed_tokens.weight"] = np.eye(V, D, dtype=np.float32)
    # The logits at position p pick the token that follows it: after the prompt, "hello world".
    prompt = 4 if multilingual else 2  # start, [language, task,] no-timestamps
    positions = np.zeros((T, D), np.float32)
    for p, piece in ((prompt - 1, "Ġhello"), (prompt, "Ġworld"), (prompt + 1, "<|endoftext|>")):
        positions[p, pieces.index(piece)] = 8.0
    t["model.decoder.embed_positions.weight"] = positions
    save_tensors(folder, t, dtype, shards)
    return t


# ---- Parakeet CTC -----------------------------------------------------------------------------

PARAKEET_PIECES = ["<unk>", "▁hello", "▁world", "lo", "▁the", "s", "<0x0A>", "<pad>"]
PARAKEET_SAYS = "▁world"  # the class the CTC head always picks
PARAKEET_ENCODER = (32, 2, 64, 3, 4, 2)  # width, heads, feed-forward width, kernel, pre-encoder channels, blocks


def _parakeet_encoder_config(bias: bool, mels: int, scale_input: bool = True) -> dict:
    D, H, F, K, C, L = PARAKEET_ENCODER
    return {"model_type": "parakeet_encoder", "hidden_size": D, "num_hidden_layers": L, "num_attention_heads": H,
            "num_key_value_heads": H, "intermediate_size": F, "conv_kernel_size": K, "subsampling_factor": 8,
            "subsampling_conv_channels": C, "subsampling_conv_kernel_size": 3, "subsampling_conv_stride": 2,
            "max_position_embeddings": 5000, "num_mel_bins": mels, "attention_bias": bias, "scale_input": scale_input,
            "hidden_act": "silu"}


def _parakeet_encoder(r: Rng, bias: bool, mels: int) -> dict[str, np.ndarray]:
    D, H, F, K, C, L = PARAKEET_ENCODER
    t: dict[str, np.ndarray] = {}
    for index, shape in ((0, (C, 1, 3, 3)), (2, (C, 1, 3, 3)), (3, (C, C, 1, 1)), (5, (C, 1, 3, 3)), (6, (C, C, 1, 1))):
        t[f"encoder.subsampling.layers.{index}.weight"] = r(*shape, scale=0.3)
        t[f"encoder.subsampling.layers.{index}.bias"] = r(C)
    sub = mels
    for _ in range(3):
        sub = (sub - 1) // 2 + 1
    t["encoder.subsampling.linear.weight"], t["encoder.subsampling.linear.bias"] = r(D, C * sub), r(D)

    def put(name, *shape, has_bias=True, **kw):
        t[f"{name}.weight"] = r(*shape, **kw)
        if has_bias:
            t[f"{name}.bias"] = r(shape[0])

    for i in range(L):
        b = f"encoder.layers.{i}"
        for n in ("norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out", "conv.norm"):
            t[f"{b}.{n}.weight"], t[f"{b}.{n}.bias"] = r(D, offset=1.0), r(D)
        for ff in ("feed_forward1", "feed_forward2"):
            put(f"{b}.{ff}.linear1", F, D, has_bias=bias)
            put(f"{b}.{ff}.linear2", D, F, has_bias=bias)
        for p in ("q_proj", "k_proj", "v_proj", "o_proj"):
            put(f"{b}.self_attn.{p}", D, D, has_bias=bias)
        t[f"{b}.self_attn.relative_k_proj.weight"] = r(D, D)
        t[f"{b}.self_attn.bias_u"], t[f"{b}.self_attn.bias_v"] = r(H, D // H), r(H, D // H)
        put(f"{b}.conv.pointwise_conv1", 2 * D, D, 1, has_bias=bias)
        put(f"{b}.conv.depthwise_conv", D, 1, K, has_bias=bias)
        put(f"{b}.conv.pointwise_conv2", D, D, 1, has_bias=bias)
        t[f"{b}.conv.norm.running_mean"] = r(D)
        t[f"{b}.conv.norm.running_var"] = np.abs(r(D, offset=1.0))
        t[f"{b}.conv.norm.num_batches_tracked"] = np.array(7, dtype=np.int64)
    return t


def parakeet_checkpoint(folder: Path, bias: bool = True, dtype: str = "F32", seed: int = 2) -> dict[str, np.ndarray]:
    """A Parakeet CTC checkpoint whose head always picks PARAKEET_SAYS. Returns the tensors as written."""
    folder.mkdir(parents=True, exist_ok=True)
    D, M, N = PARAKEET_ENCODER[0], 80, len(PARAKEET_PIECES)
    write_json(folder / "config.json", {
        "model_type": "parakeet_ctc", "architectures": ["ParakeetForCTC"], "vocab_size": N, "pad_token_id": N - 1,
        "encoder_config": _parakeet_encoder_config(bias, M)})
    write_json(folder / "preprocessor_config.json", {
        "feature_size": M, "sampling_rate": 16000, "n_fft": 512, "win_length": 400, "hop_length": 160,
        "preemphasis": 0.97})
    special = {0, N - 1}
    write_json(folder / "tokenizer.json", {
        "version": "1.0",
        "added_tokens": [{"id": i, "content": PARAKEET_PIECES[i], "special": True} for i in sorted(special)],
        "model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(PARAKEET_PIECES[:-1])}, "merges": [],
                  "byte_fallback": True}})

    t = _parakeet_encoder(Rng(seed), bias, M)
    t["ctc_head.weight"] = np.zeros((N, D, 1), np.float32)
    t["ctc_head.bias"] = np.zeros(N, np.float32)
    t["ctc_head.bias"][PARAKEET_PIECES.index(PARAKEET_SAYS)] = 10.0
    save_tensors(folder, t, dtype)
    return t


# ---- Parakeet TDT -----------------------------------------------------------------------------

# As in the published v3 tokenizer: control and language tokens among the added ones, most of them
# not marked special, a digit added as text, and the blank added last.
TDT_PIECES = ["<unk>", "<|nospeech|>", "<pad>", "<|endoftext|>", "<|en|>", "▁hello", "▁world", "lo", "▁the", "7",
              "<blank>"]
TDT_ADDED = {0: True, 1: False, 2: True, 3: False, 4: False, 9: False, 10: True}  # id: marked special
TDT_CONTROL = [0, 1, 2, 3, 4, 10]
TDT_DURATIONS = [0, 1, 2, 3, 4]
TDT_HIDDEN, TDT_LAYERS = 32, 2


def parakeet_tdt_checkpoint(folder: Path, dtype: str = "F32", seed: int = 15) -> dict[str, np.ndarray]:
    """A Parakeet TDT checkpoint (the v3 layout) whose joint ignores the encoder: what it says is
    the predictor's alone, a chain of LSTM steps from the blank state, each token one frame long.
    Returns the tensors as written."""
    folder.mkdir(parents=True, exist_ok=True)
    D, M, V, P, E = PARAKEET_ENCODER[0], 128, len(TDT_PIECES), TDT_HIDDEN, len(TDT_DURATIONS)
    encoder = _parakeet_encoder_config(False, M, scale_input=False)
    encoder["convolution_bias"] = False
    write_json(folder / "config.json", {
        "model_type": "parakeet_tdt", "architectures": ["ParakeetForTDT"], "vocab_size": V, "blank_token_id": V - 1,
        "pad_token_id": 2, "decoder_hidden_size": P, "num_decoder_layers": TDT_LAYERS, "durations": TDT_DURATIONS,
        "max_symbols_per_step": 10, "hidden_act": "relu", "encoder_config": encoder})
    write_json(folder / "processor_config.json", {"processor_class": "ParakeetProcessor", "feature_extractor": {
        "feature_size": M, "sampling_rate": 16000, "n_fft": 512, "win_length": 400, "hop_length": 160,
        "preemphasis": 0.97}})
    write_json(folder / "tokenizer.json", {
        "version": "1.0",
        "added_tokens": [{"id": i, "content": TDT_PIECES[i], "special": s} for i, s in TDT_ADDED.items()],
        "model": {"type": "BPE", "vocab": {p: i for i, p in enumerate(TDT_PIECES) if i not in TDT_ADDED},
                  "merges": [], "byte_fallback": True}})

    r = Rng(seed)
    t = _parakeet_encoder(r, False, M)
    t["decoder.embedding.weight"] = r(V, P, scale=1.0)
    t["decoder.embedding.weight"][V - 1] = 0.0  # the blank's row, as published
    for l in range(TDT_LAYERS):
        for kind in ("ih", "hh"):
            t[f"decoder.lstm.weight_{kind}_l{l}"] = r(4 * P, P, scale=0.4)
            t[f"decoder.lstm.bias_{kind}_l{l}"] = r(4 * P, scale=1.0)
    t["encoder_projector.weight"] = np.zeros((P, D), np.float32)  # the joint hears nothing of the audio
    t["encoder_projector.bias"] = np.zeros(P, np.float32)
    t["decoder.decoder_projector.weight"], t["decoder.decoder_projector.bias"] = r(P, P, scale=1.0), r(P, scale=0.3)
    t["joint.head.weight"], t["joint.head.bias"] = r(V + E, P, scale=3.0), r(V + E, scale=0.3)
    t["joint.head.weight"][V:] = 0.0
    t["joint.head.bias"][V:] = [0.0, 8.0, 0.0, 0.0, 0.0]  # every step one frame long
    save_tensors(folder, t, dtype)
    return t
