/*
 * Builds a legacy Whisper file from the same weights that a GGUF test file uses. make_legacy walks
 * three tables pairing legacy tensor names with canonical ones and copies the weights into a plain
 * structure; write_legacy puts that structure on disk and returns where each payload starts. A
 * test can change the structure between the two calls, or cut the file at a known place
 * afterwards. The fields carry no labels, so the order of the writes is the format.
 */
#include "model_files.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "ggml.h"

namespace transcribe::whisper::test {
namespace {

// Pairs of legacy and canonical suffix for one encoder block. The key projection has no bias in
// Whisper, so it has a single entry.
const char* kEncSuffix[][2] = {
    {"attn_ln.weight", "norm_attn.weight"}, {"attn_ln.bias", "norm_attn.bias"},     {"attn.query.weight", "attn.q.weight"},
    {"attn.query.bias", "attn.q.bias"},     {"attn.key.weight", "attn.k.weight"},   {"attn.value.weight", "attn.v.weight"},
    {"attn.value.bias", "attn.v.bias"},     {"attn.out.weight", "attn.out.weight"}, {"attn.out.bias", "attn.out.bias"},
    {"mlp_ln.weight", "norm_ffn.weight"},   {"mlp_ln.bias", "norm_ffn.bias"},       {"mlp.0.weight", "ffn.fc1.weight"},
    {"mlp.0.bias", "ffn.fc1.bias"},         {"mlp.2.weight", "ffn.fc2.weight"},     {"mlp.2.bias", "ffn.fc2.bias"}};

// Order matters here: the last pair becomes the last tensor of the file, and the missing-tensor
// case drops that one and expects its name in the log.
const char* kDecSuffix[][2] = {
    {"attn_ln.weight", "norm_self.weight"}, {"attn_ln.bias", "norm_self.bias"},
    {"attn.query.weight", "self_attn.q.weight"}, {"attn.query.bias", "self_attn.q.bias"},
    {"attn.key.weight", "self_attn.k.weight"}, {"attn.value.weight", "self_attn.v.weight"},
    {"attn.value.bias", "self_attn.v.bias"}, {"attn.out.weight", "self_attn.out.weight"},
    {"attn.out.bias", "self_attn.out.bias"}, {"cross_attn_ln.weight", "norm_cross.weight"},
    {"cross_attn_ln.bias", "norm_cross.bias"}, {"cross_attn.query.weight", "cross_attn.q.weight"},
    {"cross_attn.query.bias", "cross_attn.q.bias"}, {"cross_attn.key.weight", "cross_attn.k.weight"},
    {"cross_attn.value.weight", "cross_attn.v.weight"}, {"cross_attn.value.bias", "cross_attn.v.bias"},
    {"cross_attn.out.weight", "cross_attn.out.weight"}, {"cross_attn.out.bias", "cross_attn.out.bias"},
    {"mlp_ln.weight", "norm_ffn.weight"}, {"mlp_ln.bias", "norm_ffn.bias"},
    {"mlp.0.weight", "ffn.fc1.weight"}, {"mlp.0.bias", "ffn.fc1.bias"},
    {"mlp.2.weight", "ffn.fc2.weight"}, {"mlp.2.bias", "ffn.fc2.bias"}};

// The positional embedding stays first, because the duplicate-tensor case repeats the first tensor
// and expects this name.
const char* kGlobal[][2] = {
    {"encoder.positional_embedding", "enc.pos_emb.weight"}, {"encoder.conv1.weight", "enc.conv.0.weight"},
    {"encoder.conv1.bias", "enc.conv.0.bias"}, {"encoder.conv2.weight", "enc.conv.1.weight"},
    {"encoder.conv2.bias", "enc.conv.1.bias"}, {"encoder.ln_post.weight", "enc.final_norm.weight"},
    {"encoder.ln_post.bias", "enc.final_norm.bias"}, {"decoder.positional_embedding", "dec.pos_emb.weight"},
    {"decoder.token_embedding.weight", "dec.token_embd.weight"}, {"decoder.ln.weight", "dec.final_norm.weight"},
    {"decoder.ln.bias", "dec.final_norm.bias"}};

LegacyTensor legacy_tensor(const std::string& name, const Weight& w, bool as_row) {
    LegacyTensor t;
    t.name = name;
    // Only the shape changes: a bias of 16 values becomes {1, 16} with the same payload.
    // make_legacy asks for this for the two convolution biases.
    t.ne = as_row ? std::vector<int64_t>{1, w.ne[0]} : w.ne;
    t.payload.resize(w.data.size() * sizeof(float));
    std::memcpy(t.payload.data(), w.data.data(), t.payload.size());
    return t;
}

// Writes the bytes in the machine's own order.
void put_i32(std::FILE* f, int32_t v) { std::fwrite(&v, sizeof(v), 1, f); }

}  // namespace

LegacyFile make_legacy(const TinySpec& s, const WeightMap& weights) {
    LegacyFile f;
    // Width and head count appear twice, once for the encoder and once for the decoder; both come
    // from the same spec fields.
    f.header = {s.V, s.S, s.D, s.H, s.n_enc, s.T, s.D, s.H, s.n_dec, s.M, 0};
    f.filter_n_mel = s.M;
    f.filters = weights.at("frontend.mel_filterbank").data;
    f.tokens = make_vocab(s.V, {});
    for (const auto& [legacy, canonical] : kGlobal) {
        // at() throws for a name the weight map lacks, so a wrong table entry stops the test
        // instead of yielding an incomplete file.
        const std::string c = canonical;
        f.tensors.push_back(legacy_tensor(legacy, weights.at(c), c == "enc.conv.0.bias" || c == "enc.conv.1.bias"));
    }
    char a[160], b[160];
    for (int l = 0; l < s.n_enc; ++l)
        for (const auto& [legacy, canonical] : kEncSuffix) {
            std::snprintf(a, sizeof(a), "encoder.blocks.%d.%s", l, legacy);
            std::snprintf(b, sizeof(b), "enc.blocks.%d.%s", l, canonical);
            f.tensors.push_back(legacy_tensor(a, weights.at(b), false));
        }
    for (int l = 0; l < s.n_dec; ++l)
        for (const auto& [legacy, canonical] : kDecSuffix) {
            std::snprintf(a, sizeof(a), "decoder.blocks.%d.%s", l, legacy);
            std::snprintf(b, sizeof(b), "dec.blocks.%d.%s", l, canonical);
            f.tensors.push_back(legacy_tensor(a, weights.at(b), false));
        }
    return f;
}

std::vector<uint64_t> write_legacy(const std::string& path, const LegacyFile& f) {
    std::vector<uint64_t> offsets;
    std::FILE* out = std::fopen(path.c_str(), "wb");
    // An empty result tells the caller that the file could not be opened. A structure without
    // tensors would give the same answer.
    if (out == nullptr) return offsets;
    const uint32_t magic = 0x67676d6c;
    std::fwrite(&magic, 4, 1, out);
    for (int32_t v : f.header) put_i32(out, v);
    put_i32(out, f.filter_n_mel);
    put_i32(out, f.filter_n_fft);
    std::fwrite(f.filters.data(), sizeof(float), f.filters.size(), out);
    put_i32(out, static_cast<int32_t>(f.tokens.size()));
    for (const auto& t : f.tokens) {
        const uint32_t len = static_cast<uint32_t>(t.size());
        std::fwrite(&len, 4, 1, out);
        std::fwrite(t.data(), 1, t.size(), out);
    }
    for (const auto& t : f.tensors) {
        put_i32(out, static_cast<int32_t>(t.ne.size()));
        put_i32(out, static_cast<int32_t>(t.name.size()));
        put_i32(out, t.type);
        for (int64_t d : t.ne) put_i32(out, static_cast<int32_t>(d));
        std::fwrite(t.name.data(), 1, t.name.size(), out);
        // Taken after the name and before the payload, so the offset points at the data itself;
        // the tests compute their cuts from it.
        offsets.push_back(static_cast<uint64_t>(std::ftell(out)));
        std::fwrite(t.payload.data(), 1, t.payload.size(), out);
    }
    std::fclose(out);
    return offsets;
}

}  // namespace transcribe::whisper::test
