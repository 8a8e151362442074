// Binding tensors by name, type set and extents, and the cross-attention
// decoder tables (one naming scheme per family).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "blocks/cross_decoder.hpp"
#include "core/weights.hpp"

namespace transcribe::blocks {

using Types = gguf::TensorKind;

// A layer's name: the pattern with its one %d put in ("dec.blocks.%d.", 3 is
// "dec.blocks.3.").
std::string numbered(const char* pattern, int32_t i);

// Checks tensors by name, type set and extents; stops at the first failure.
struct Binder {
  ggml_context* ctx;
  const char* who;
  bool ok = true;
  ggml_tensor* bind(const std::string& name, Types types, std::initializer_list<int64_t> ne);
};

struct DecoderNames {
  const char* layer;  // "dec.blocks." or "dec.layer."
  const char *norm_self, *norm_cross, *norm_ff, *out, *ff_in, *ff_out, *final_norm;
};

// Position table, embedding norm, the layers and the final norm; the token
// table and the head are the family's.
void bind_decoder(Binder& b, const DecoderNames& names, int64_t H, int64_t I, int64_t S, int32_t n_layers,
                  cross_decoder::Decoder& d);

// The token table: present, a matrix type, width H; its rows in `rows`.
ggml_tensor* bind_token_table(Binder& b, int64_t H, int64_t& rows);

}  // namespace transcribe::blocks
