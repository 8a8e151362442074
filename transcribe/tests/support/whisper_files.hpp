// Tiny Whisper model files for tests: seeded weights, a small "gpt2"
// vocabulary, the GGUF writer, and "programmed" models whose decoder emits
// a chosen token sequence. Only ggml's public headers are used, so tests of
// the shared library can write models too.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace transcribe::whisper::test {

struct TinySpec {
    int32_t D = 16;
    int32_t H = 2;
    int32_t F = 64;  // 4 x D, as legacy files imply
    int32_t M = 8;   // mel bands
    int32_t S = 6;   // encoder positions
    int32_t T = 8;   // decoder positions
    int32_t V = 100;
    int32_t n_enc = 1;
    int32_t n_dec = 1;
    int32_t n_fft = 400;
};

struct Weight {
    std::vector<int64_t> ne;
    std::vector<float> data;
};

// GGUF tensor name -> shape and values, including the two front-end tables.
using WeightMap = std::map<std::string, Weight>;

struct Lcg {
    uint32_t state;
    double next() {  // uniform in [-1, 1)
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / (1 << 23) - 1.0;
    }
};

// "enc.blocks.%d.…" with the layer filled in.
inline std::string layer_name(const char* pattern, int l) {
    char buf[128];
    std::snprintf(buf, sizeof(buf), pattern, l);
    return buf;
}

namespace files_detail {

inline void put(WeightMap& m, Lcg& rng, const std::string& name, std::vector<int64_t> ne, double scale,
                double offset = 0) {
    size_t n = 1;
    for (int64_t d : ne) n *= static_cast<size_t>(d);
    Weight w{std::move(ne), std::vector<float>(n)};
    for (float& v : w.data) v = static_cast<float>(offset + scale * rng.next());
    m[name] = std::move(w);
}

}  // namespace files_detail

inline WeightMap make_weights(const TinySpec& s, uint32_t seed = 7) {
    using files_detail::put;
    const auto fmt = layer_name;
    WeightMap m;
    Lcg rng{seed};
    const int64_t D = s.D, F = s.F, M = s.M;
    put(m, rng, "frontend.mel_filterbank", {s.n_fft / 2 + 1, M}, 0.01, 0.01);
    put(m, rng, "frontend.window", {s.n_fft}, 0.5, 0.5);
    put(m, rng, "enc.conv.0.weight", {3, M, D}, 0.4);
    put(m, rng, "enc.conv.0.bias", {D}, 0.1);
    put(m, rng, "enc.conv.1.weight", {3, D, D}, 0.3);
    put(m, rng, "enc.conv.1.bias", {D}, 0.1);
    put(m, rng, "enc.pos_emb.weight", {D, s.S}, 0.3);
    put(m, rng, "enc.final_norm.weight", {D}, 0.1, 1.0);
    put(m, rng, "enc.final_norm.bias", {D}, 0.1);
    for (int l = 0; l < s.n_enc; ++l) {
        put(m, rng, fmt("enc.blocks.%d.norm_attn.weight", l), {D}, 0.1, 1.0);
        put(m, rng, fmt("enc.blocks.%d.norm_attn.bias", l), {D}, 0.1);
        for (const char* p : {"q", "k", "v", "out"}) put(m, rng, fmt("enc.blocks.%d.attn.", l) + p + ".weight", {D, D}, 0.3);
        for (const char* p : {"q", "v", "out"}) put(m, rng, fmt("enc.blocks.%d.attn.", l) + p + ".bias", {D}, 0.1);
        put(m, rng, fmt("enc.blocks.%d.norm_ffn.weight", l), {D}, 0.1, 1.0);
        put(m, rng, fmt("enc.blocks.%d.norm_ffn.bias", l), {D}, 0.1);
        put(m, rng, fmt("enc.blocks.%d.ffn.fc1.weight", l), {D, F}, 0.3);
        put(m, rng, fmt("enc.blocks.%d.ffn.fc1.bias", l), {F}, 0.1);
        put(m, rng, fmt("enc.blocks.%d.ffn.fc2.weight", l), {F, D}, 0.15);
        put(m, rng, fmt("enc.blocks.%d.ffn.fc2.bias", l), {D}, 0.1);
    }
    put(m, rng, "dec.token_embd.weight", {D, s.V}, 0.5);
    put(m, rng, "dec.pos_emb.weight", {D, s.T}, 0.3);
    put(m, rng, "dec.final_norm.weight", {D}, 0.1, 1.0);
    put(m, rng, "dec.final_norm.bias", {D}, 0.1);
    for (int l = 0; l < s.n_dec; ++l) {
        for (const char* part : {"self", "cross", "ffn"}) {
            put(m, rng, fmt("dec.blocks.%d.norm_", l) + part + ".weight", {D}, 0.1, 1.0);
            put(m, rng, fmt("dec.blocks.%d.norm_", l) + part + ".bias", {D}, 0.1);
        }
        for (const char* a : {"self_attn.", "cross_attn."}) {
            for (const char* p : {"q", "k", "v", "out"}) put(m, rng, fmt("dec.blocks.%d.", l) + a + p + ".weight", {D, D}, 0.3);
            for (const char* p : {"q", "v", "out"}) put(m, rng, fmt("dec.blocks.%d.", l) + a + p + ".bias", {D}, 0.1);
        }
        put(m, rng, fmt("dec.blocks.%d.ffn.fc1.weight", l), {D, F}, 0.3);
        put(m, rng, fmt("dec.blocks.%d.ffn.fc1.bias", l), {F}, 0.1);
        put(m, rng, fmt("dec.blocks.%d.ffn.fc2.weight", l), {F, D}, 0.15);
        put(m, rng, fmt("dec.blocks.%d.ffn.fc2.bias", l), {D}, 0.1);
    }
    return m;
}

// A path in the temporary folder that no other test process shares.
inline std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("txwhisper_" + std::to_string(::getpid()) + "_" + name)).string();
}

// Vocabulary texts: "t<i>", with the named special tokens at their ids.
inline std::vector<std::string> make_vocab(int32_t V, const std::vector<std::pair<int32_t, std::string>>& specials) {
    std::vector<std::string> v(static_cast<size_t>(V));
    for (int32_t i = 0; i < V; ++i) v[i] = std::string(1, 't').append(std::to_string(i));
    for (const auto& [id, text] : specials) v[id] = text;
    return v;
}

inline void set_str_array(gguf_context* g, const char* key, const std::vector<std::string>& values) {
    std::vector<const char*> ptrs;
    for (const auto& t : values) ptrs.push_back(t.c_str());
    gguf_set_arr_str(g, key, ptrs.data(), ptrs.size());
}

// The GGUF metadata of the tiny spec; `edit` may change it before writing,
// `weights` may be edited by the caller beforehand.
inline bool write_gguf(const std::string& path, const TinySpec& s, const WeightMap& weights,
                       const std::function<void(gguf_context*)>& edit = {}, bool f16_matrices = false) {
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "whisper");
    auto u32 = [&](const char* k, int32_t v) { gguf_set_val_u32(g, k, static_cast<uint32_t>(v)); };
    u32("stt.whisper.encoder.n_layers", s.n_enc);
    u32("stt.whisper.encoder.d_model", s.D);
    u32("stt.whisper.encoder.n_heads", s.H);
    u32("stt.whisper.encoder.ffn_dim", s.F);
    u32("stt.whisper.encoder.num_mel_bins", s.M);
    u32("stt.whisper.encoder.max_source_positions", s.S);
    gguf_set_val_str(g, "stt.whisper.encoder.activation", "gelu");
    u32("stt.whisper.decoder.n_layers", s.n_dec);
    u32("stt.whisper.decoder.d_model", s.D);
    u32("stt.whisper.decoder.n_heads", s.H);
    u32("stt.whisper.decoder.ffn_dim", s.F);
    u32("stt.whisper.decoder.max_target_positions", s.T);
    u32("stt.whisper.decoder.vocab_size", s.V);
    gguf_set_val_str(g, "stt.whisper.decoder.activation", "gelu");
    u32("stt.whisper.decoder_start_token_id", s.V - 3);
    u32("stt.whisper.no_timestamps_token_id", s.V - 2);
    const int32_t suppress[] = {1, 2, 7};
    gguf_set_arr_data(g, "stt.whisper.suppress_tokens", GGUF_TYPE_INT32, suppress, 3);
    gguf_set_val_str(g, "stt.frontend.type", "mel");
    u32("stt.frontend.num_mels", s.M);
    u32("stt.frontend.sample_rate", 16000);
    u32("stt.frontend.n_fft", s.n_fft);
    u32("stt.frontend.win_length", s.n_fft);
    u32("stt.frontend.hop_length", 160);
    gguf_set_val_str(g, "stt.frontend.window", "hann_periodic");
    gguf_set_val_str(g, "stt.frontend.normalize", "whisper_logmel");
    gguf_set_val_str(g, "tokenizer.ggml.model", "gpt2");
    set_str_array(g, "tokenizer.ggml.tokens",
                  make_vocab(s.V, {{s.V - 3, "<|startoftranscript|>"}, {s.V - 2, "<|notimestamps|>"},
                                   {s.V - 1, "<|en|>"}}));
    if (edit) edit(g);

    ggml_init_params p{(weights.size() + 4) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    std::vector<std::vector<ggml_fp16_t>> halves;
    halves.reserve(weights.size());
    for (const auto& [name, w] : weights) {
        // Matrices and convolution kernels may be half precision; tables and vectors stay F32.
        const bool half = f16_matrices && w.ne.size() >= 2 && name.find("pos_emb") == std::string::npos &&
                          name.rfind("frontend.", 0) != 0;
        ggml_tensor* t = ggml_new_tensor(ctx, half ? GGML_TYPE_F16 : GGML_TYPE_F32, static_cast<int>(w.ne.size()),
                                         w.ne.data());
        ggml_set_name(t, name.c_str());
        gguf_add_tensor(g, t);
        if (half) {
            halves.emplace_back(w.data.size());
            ggml_fp32_to_fp16_row(w.data.data(), halves.back().data(), static_cast<int64_t>(w.data.size()));
            gguf_set_tensor_data(g, name.c_str(), halves.back().data());
        } else {
            gguf_set_tensor_data(g, name.c_str(), w.data.data());
        }
    }
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

// "Programmed" models: every block adds nothing, so each decoder position's
// logits pick a token chosen by its position embedding, and a run emits
// exactly that sequence. Vocabulary layout:
constexpr int32_t kHello = 10, kWorld = 11, kLa = 12, kEot = 95, kPrev = 96, kSot = 97, kNoSpeech = 98, kNoTs = 99,
                  kTs = 100;
constexpr float kOneHot = 1.0f, kPick = 8.0f;

inline TinySpec programmed_spec() {
    TinySpec s;
    s.D = 128;  // one-hot token embeddings need D >= V
    s.H = 2;
    s.F = 32;
    s.M = 8;
    s.S = 10;
    s.T = 64;
    s.V = 120;
    return s;
}

// Position p: a positive entry c picks token c next; a negative one, -(t + 1),
// cancels token t's embedding so that every logit is equal.
struct Program {
    std::map<int32_t, int32_t> positions;
    int32_t rest = 0;  // entry for every position not listed (0: nothing)
};

inline const Program kHelloWorld{{{1, kHello}, {2, kWorld}, {3, kEot}}, 0};

// A damped final norm gives near-even logits: every try of every window is
// unlikely, so each falls back through the sampled temperatures and its text
// follows the generator. Windows of 3200 samples, English only.
inline bool write_unsure_gguf(const std::string& path) {
    TinySpec spec = programmed_spec();
    spec.n_enc = 2;
    spec.n_dec = 2;
    WeightMap weights = make_weights(spec, 11);
    for (const char* name : {"dec.final_norm.weight", "dec.final_norm.bias"})
        for (float& v : weights[name].data) v *= 0.02f;
    return write_gguf(path, spec, weights, [](gguf_context* g) {
        gguf_set_val_u32(g, "stt.frontend.n_samples", 3200);
        gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 20);
        gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEot);
        gguf_set_val_bool(g, "stt.capability.lang_detect", false);
        gguf_set_val_bool(g, "stt.capability.translate", false);
    });
}

// Windows of 3200 samples (20 mel frames), English only, no translation.
inline bool write_programmed_gguf(const std::string& path, const Program& prog,
                                  const std::function<void(gguf_context*)>& extra = {}) {
    const TinySpec s = programmed_spec();
    WeightMap w = make_weights(s);
    for (auto& [key, t] : w) {
        const bool silent_part = key.find("attn.out.") != std::string::npos || key.find("ffn.fc2.") != std::string::npos;
        if (silent_part) std::fill(t.data.begin(), t.data.end(), 0.0f);
    }
    std::fill(w["dec.final_norm.weight"].data.begin(), w["dec.final_norm.weight"].data.end(), 1.0f);
    std::fill(w["dec.final_norm.bias"].data.begin(), w["dec.final_norm.bias"].data.end(), 0.0f);
    auto& tok = w["dec.token_embd.weight"].data;
    std::fill(tok.begin(), tok.end(), 0.0f);
    for (int32_t v = 0; v < s.V; ++v) tok[static_cast<size_t>(v) * s.D + v] = kOneHot;
    auto& pos = w["dec.pos_emb.weight"].data;
    std::fill(pos.begin(), pos.end(), 0.0f);
    for (int32_t p = 0; p < s.T; ++p) {
        const auto it = prog.positions.find(p);
        const int32_t entry = it != prog.positions.end() ? it->second : prog.rest;
        if (entry > 0) pos[static_cast<size_t>(p) * s.D + entry] = kPick;
        if (entry < 0) pos[static_cast<size_t>(p) * s.D + (-entry - 1)] = -kOneHot;
    }
    std::vector<std::pair<int32_t, std::string>> specials{
        {kHello, "\xC4\xA0hello"}, {kWorld, "\xC4\xA0world"}, {kLa, "\xC4\xA0la"}, {kEot, "<|endoftext|>"},
        {kPrev, "<|startofprev|>"}, {kSot, "<|startoftranscript|>"}, {kNoSpeech, "<|nospeech|>"},
        {kNoTs, "<|notimestamps|>"}};
    char stamp[16];
    for (int32_t i = 0; kTs + i < s.V; ++i) {
        std::snprintf(stamp, sizeof(stamp), "<|%.2f|>", i * 0.02);
        specials.push_back({kTs + i, stamp});
    }
    const auto vocab = make_vocab(s.V, specials);
    return write_gguf(path, s, w, [&](gguf_context* g) {
        gguf_set_val_u32(g, "stt.whisper.decoder_start_token_id", kSot);
        gguf_set_val_u32(g, "stt.whisper.no_timestamps_token_id", kNoTs);
        gguf_set_val_u32(g, "stt.whisper.prev_sot_token_id", kPrev);
        gguf_set_val_u32(g, "stt.frontend.n_samples", 3200);
        gguf_set_val_u32(g, "stt.frontend.nb_max_frames", 20);
        gguf_set_val_bool(g, "stt.capability.lang_detect", false);
        gguf_set_val_bool(g, "stt.capability.translate", false);
        gguf_set_val_u32(g, "tokenizer.ggml.eos_token_id", kEot);
        set_str_array(g, "tokenizer.ggml.tokens", vocab);
        if (extra) extra(g);
    });
}

}  // namespace transcribe::whisper::test
