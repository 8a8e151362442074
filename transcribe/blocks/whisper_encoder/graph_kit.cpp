/*
 * Builds the attention and feed-forward pieces as ggml nodes; nothing is computed until the graph
 * runs. Projections go through split_heads into attention_core, whose two variants return the same
 * [d_head, H, T_q] layout, so the code that joins the heads need not know which one ran.
 */
#include "blocks/whisper_encoder/graph_kit.hpp"

#include <cmath>

#include "blocks/dump.hpp"
#include "kernels/gelu.hpp"

namespace transcribe::whisper_encoder::kit {

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* named(ggml_tensor* t, const char* name, bool mark) {
    ggml_set_name(t, name);
    if (mark) debug::mark_output(t);
    return t;
}

// Integer division gives the head width: D = 1280 and H = 20 give 64, so the scale is 1/8.
float attention_scale(int32_t D, int32_t H) { return 1.0f / sqrtf(static_cast<float>(D / H)); }

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int32_t H, int32_t D) {
    const int64_t T = t->ne[1];
    return ggml_permute(ctx, ggml_reshape_3d(ctx, t, D / H, H, T), 0, 2, 1, 3);
}

ggml_tensor* attention_core(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                            float scale, bool flash, bool contiguous) {
    if (flash) {
        if (contiguous) {
            q = ggml_cont(ctx, q);
            k = ggml_cont(ctx, k);
            v = ggml_cont(ctx, v);
        }
        return ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    }
    // V is left out because its transpose below is copied in any case.
    if (contiguous) {
        k = ggml_cont(ctx, k);
        q = ggml_cont(ctx, q);
    }
    // Scores are [keys, T_q, H]; the softmax runs along the first axis, so each query's weights
    // over the keys sum to 1.
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    // ggml_mul_mat contracts the first axes, so V is turned to [keys, d_head, H] to meet the
    // scores on the key axis.
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);
    return ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
}

ggml_tensor* project_out(ggml_context* ctx, ggml_tensor* attn, ggml_tensor* out_w, ggml_tensor* out_b, int32_t D) {
    // The axes after the heads are folded into one, so a batch comes out as consecutive columns.
    const int64_t T = attn->ne[2] * attn->ne[3];
    return add_bias(ctx, matmul(ctx, out_w, ggml_reshape_2d(ctx, attn, D, T)), out_b);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                          ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
    ggml_tensor* h = graph::gelu_erf(ctx, linear(ctx, fc1_w, fc1_b, x));
    return linear(ctx, fc2_w, fc2_b, h);
}

ggml_tensor* first_rows(ggml_context* ctx, ggml_tensor* table, int64_t rows) {
    return ggml_view_2d(ctx, table, table->ne[0], rows, table->nb[1], 0);
}

}  // namespace transcribe::whisper_encoder::kit
