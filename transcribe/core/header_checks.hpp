// Checks of a GGUF header that hold for every family. A damaged or hostile
// header (384 heads of width 1, an end-of-text id of 4e9) would otherwise load
// and run graphs that make nothing of the weights, or stop on no token.
#pragma once

#include <cstdint>

#include "gguf.h"
#include "transcribe.h"

namespace transcribe::gguf {

// The narrowest and widest attention head a file may state. The tests' tiny
// files use 4; real models 32 to 256.
inline constexpr int64_t kMinHeadWidth = 4;
inline constexpr int64_t kMaxHeadWidth = 1024;

// The value of key `i` when it holds an integer of any width (a u64 beyond
// INT64_MAX reads as INT64_MAX); false for other types.
bool int_value(const gguf_context* g, int64_t i, int64_t& n);

// For every "<prefix>n_heads" key: the width from "<prefix>head_dim" (or
// "d_head"), else from the hidden size ("d_model", "hidden_size" or "hidden"),
// which must divide into the heads, lies in [kMinHeadWidth, kMaxHeadWidth];
// "<prefix>n_kv_heads", when present, divides the heads. 4 after a line naming
// the keys, with `path` first.
transcribe_status check_head_widths(const gguf_context* g, const char* path);

// Every integer key whose name ends in "_id" (token ids: "tokenizer.ggml.eos_token_id",
// "stt.canary.special.endoftext_id", ...) fits a token id, at most INT32_MAX; 4 after a
// line with the value as the file holds it.
transcribe_status check_token_ids(const gguf_context* g, const char* path);

}  // namespace transcribe::gguf
