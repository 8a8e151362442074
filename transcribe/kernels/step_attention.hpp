#pragma once
// Attention of a decoder step's query, one per head, over cached keys and
// values, as a graph operation of ours: scores, softmax and the weighted sum
// in one pass over each head's keys and then its values, read in the cache's
// own type, the heads shared over ggml's threads.

#include <ggml.h>

namespace transcribe::graph {

// Whether q [D, T_q] (F32, contiguous rows) and k, v [hd, n_keys, H] (F16 or
// F32, each head's rows of hd values side by side) fit step_attention, with
// D = hd * H, in host memory; the mask, when given, F16 or F32 [>= n_keys, T_q].
bool step_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                         const ggml_tensor* mask = nullptr);

// softmax(scale q_h k_h^T + mask) v_h for each head h and query row (the mask's
// first n_keys values of the row; -inf hides a key, and keys hidden at the
// row's end are not read; a row hiding every key gives zeros): [hd, H, T_q]
// F32, as ggml_flash_attn_ext lays out its result.
ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                            ggml_tensor* mask = nullptr);

}  // namespace transcribe::graph
