/*
 * Looks up model tensors by name and checks their type and extents before the graphs use them. One
 * ok flag in the Binder runs through every call, so a caller can bind a whole decoder and test the
 * flag once at the end. Pointers bound after a failure must not be used. Family differences in
 * naming come in through DecoderNames, while the shapes are common to all.
 */
#include "blocks/binder.hpp"

#include <cstdio>

#include "core/gguf_read.hpp"
#include "core/log.hpp"
#include "core/weights.hpp"

namespace transcribe::blocks {

std::string numbered(const char* pattern, int32_t i) {
  char buf[128];
  std::snprintf(buf, sizeof buf, pattern, i);
  return buf;
}

// The flag is handed to the core binder and copied back, which carries a failure from one call to
// the next.
ggml_tensor* Binder::bind(const std::string& name, Types types, std::initializer_list<int64_t> ne) {
  gguf::TensorBinder core{ctx, who, ok};
  ggml_tensor* t = core.get(name.c_str(), types, ne);
  ok = core.ok;
  return t;
}

void bind_decoder(Binder& b, const DecoderNames& nm, int64_t H, int64_t I, int64_t S, int32_t n_layers,
                  cross_decoder::Decoder& d) {
  d.pos_enc = b.bind("dec.embed.pos_enc", Types::f32, {H, S});
  d.embed_norm_w = b.bind("dec.embed.norm.weight", Types::f32, {H});
  d.embed_norm_b = b.bind("dec.embed.norm.bias", Types::f32, {H});
  d.layers.assign(static_cast<size_t>(n_layers), {});
  // Layers after a failed one keep null tensors although the vector already has its full length,
  // so its size says nothing about success.
  for (int32_t l = 0; l < n_layers && b.ok; ++l) {
    encdec::DecoderLayer& L = d.layers[static_cast<size_t>(l)];
    const std::string p = nm.layer + std::to_string(l) + ".";
    auto vec = [&](const std::string& s, int64_t n) { return b.bind(p + s, Types::f32, {n}); };
    // Extents are in ggml order, input width first: the first feed-forward matrix is {H, I} and
    // the second {I, H}. Layer 3 under "dec.blocks." gives names such as
    // "dec.blocks.3.self_attn.q.weight".
    auto mat = [&](const std::string& s, int64_t i, int64_t o) { return b.bind(p + s, Types::matrix, {i, o}); };
    const std::string out = nm.out;
    L.norm_self = vec(std::string(nm.norm_self) + ".weight", H);
    L.norm_self_b = vec(std::string(nm.norm_self) + ".bias", H);
    L.self_q = mat("self_attn.q.weight", H, H), L.self_q_b = vec("self_attn.q.bias", H);
    L.self_k = mat("self_attn.k.weight", H, H), L.self_k_b = vec("self_attn.k.bias", H);
    L.self_v = mat("self_attn.v.weight", H, H), L.self_v_b = vec("self_attn.v.bias", H);
    L.self_out = mat("self_attn." + out + ".weight", H, H), L.self_out_b = vec("self_attn." + out + ".bias", H);
    L.norm_cross = vec(std::string(nm.norm_cross) + ".weight", H);
    L.norm_cross_b = vec(std::string(nm.norm_cross) + ".bias", H);
    L.cross_q = mat("cross_attn.q.weight", H, H), L.cross_q_b = vec("cross_attn.q.bias", H);
    L.cross_k = mat("cross_attn.k.weight", H, H), L.cross_k_b = vec("cross_attn.k.bias", H);
    L.cross_v = mat("cross_attn.v.weight", H, H), L.cross_v_b = vec("cross_attn.v.bias", H);
    L.cross_out = mat("cross_attn." + out + ".weight", H, H), L.cross_out_b = vec("cross_attn." + out + ".bias", H);
    L.norm_ffn = vec(std::string(nm.norm_ff) + ".weight", H);
    L.norm_ffn_b = vec(std::string(nm.norm_ff) + ".bias", H);
    L.fc1_w = mat(std::string(nm.ff_in) + ".weight", H, I), L.fc1_b = vec(std::string(nm.ff_in) + ".bias", I);
    L.fc2_w = mat(std::string(nm.ff_out) + ".weight", I, H), L.fc2_b = vec(std::string(nm.ff_out) + ".bias", H);
  }
  d.final_norm_w = b.bind(std::string(nm.final_norm) + ".weight", Types::f32, {H});
  d.final_norm_b = b.bind(std::string(nm.final_norm) + ".bias", Types::f32, {H});
}

// The row count comes from the file, so the tensor is fetched unchecked first and its width
// compared by hand. On a missing tensor or wrong width, rows is left untouched.
ggml_tensor* bind_token_table(Binder& b, int64_t H, int64_t& rows) {
  if (!b.ok) return nullptr;
  ggml_tensor* t = gguf::take_tensor(b.ctx, "dec.embed.token.weight");
  if (t == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: missing tensor \"dec.embed.token.weight\"", b.who);
    b.ok = false;
    return nullptr;
  }
  if (t->ne[0] != H) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: dec.embed.token.weight ne[0]=%lld, expected %lld", b.who,
               static_cast<long long>(t->ne[0]), static_cast<long long>(H));
    b.ok = false;
    return nullptr;
  }
  // The final bind gets the tensor's own row count, so what it still tests is the type.
  rows = t->ne[1];
  // The rows are gathered by id and the table is the head of one family: a
  // type the row gather or the product cannot read would abort in ggml.
  return b.bind("dec.embed.token.weight", Types::matrix, {H, rows});
}

}  // namespace transcribe::blocks
