// The Whisper encoder graph: two GELU convolutions, positions, pre-norm
// attention and feed-forward blocks, and the final norm.
#include "blocks/whisper_encoder/encoder.hpp"

#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/whisper_encoder/graph_kit.hpp"
#include "core/log.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/gelu.hpp"

namespace transcribe::whisper_encoder {
namespace {

using kit::input;
using kit::linear;
using kit::named;

// Capacity handed to kit::new_graph. Every node reached from the encoder's output must fit in it,
// so more nodes per block reduce the depth it can hold.
constexpr size_t kGraphNodes = 8192;

// One convolution with padding 1, then GELU; channel-major in and out. The kernel is [K, D_in,
// D_out], and the output length is (T + 2 - K) / stride + 1, rounded down before the 1 is added: K
// = 3, T = 3000 and stride 2 give 2999 / 2 + 1 = 1500.
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x_dt, ggml_tensor* w, ggml_tensor* b, int32_t stride,
                       bool blas) {
    // x_dt [D_in, T] -> time-major for the convolution, back to channel-major after.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, x_dt));
    // im2col lays each output step's window out as one column, so the convolution becomes a single
    // matrix product whose result is [D_out, T_out]. If the operands do not fit, control falls
    // through; the columns built here then stay out of the graph, because nothing leading to its
    // output uses them.
    if (blas) {
        // F32 columns [K D_in, T_out] times the kernel land channel-major already.
        ggml_tensor* cols = ggml_im2col(ctx, w, x, stride, 0, 1, 0, 1, 0, false, GGML_TYPE_F32);
        ggml_tensor* c2 = ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[1]);
        ggml_tensor* w2 = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1], w->ne[2]);
        if (graph::blas_product_fits(w2, c2)) return graph::gelu_erf(ctx, graph::blas_linear(ctx, w2, b, c2));
    }
    ggml_tensor* y = graph::conv1d_im2col(ctx, w, x, stride, 1, 1);
    // y is still time-major here, so the bias takes the shape [1, D_out, 1, 1] to broadcast over
    // time.
    if (b != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, b->ne[0], 1, 1));
    y = graph::gelu_erf(ctx, y);
    // The transpose is only a view with swapped strides; the copy makes it contiguous, which the
    // reshape needs.
    y = ggml_cont(ctx, ggml_transpose(ctx, y));
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
}

// w · x (+ b), through the BLAS when `blas` is set and the operands allow it.
ggml_tensor* product(bool blas, ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return blas && graph::blas_product_fits(w, x) ? graph::blas_linear(ctx, w, b, x) : linear(ctx, w, b, x);
}

}  // namespace

// Projects to queries, keys and values, splits the heads, attends, joins the heads again and
// applies the output projection. Keys have no bias, so null is passed for theirs. D must be a
// multiple of H for the head reshape to hold.
ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* mask,
                                  ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w,
                                  ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b, int32_t H, int32_t D,
                                  bool flash, bool blas) {
    if (src == nullptr) src = x;
    // The products' weights in host memory: the attention may run on the CPU too.
    blas = blas && graph::blas_product_fits(q_w, x);
    ggml_tensor* q = kit::split_heads(ctx, product(blas, ctx, q_w, q_b, x), H, D);
    ggml_tensor* k = kit::split_heads(ctx, product(blas, ctx, k_w, nullptr, src), H, D);
    ggml_tensor* v = kit::split_heads(ctx, product(blas, ctx, v_w, v_b, src), H, D);
    const float scale = kit::attention_scale(D, H);
    // The BLAS attention takes no mask, so a masked call goes through attention_core even when its
    // projections used the BLAS.
    if (blas && mask == nullptr && graph::blas_attention_fits(q, k, v))
        return product(blas, ctx, out_w, out_b, graph::blas_attention(ctx, q, k, v, scale));
    // split_heads returns permuted views, hence the final true, which asks the core to copy them
    // to contiguous memory first.
    ggml_tensor* attn = kit::attention_core(ctx, q, k, v, mask, scale, flash, true);
    return product(blas, ctx, out_w, out_b, ggml_reshape_2d(ctx, attn, D, attn->ne[2] * attn->ne[3]));
}

void build_encoder_graph(EncoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int32_t n_mel_frames, bool flash, bool blas_products) {
    // Clears whatever an earlier build left, so each early return below hands back a record with a
    // null graph and no stale tensors.
    out = EncoderGraph{};
    if (ctx == nullptr || n_mel_frames < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
        return;
    }
    // With a kernel of 3, conv2 yields 1500 steps for 3000 frames but 1501 for 3001, while the
    // halving below gives 1500 for both; the positions would then no longer match the
    // convolution's output.
    if (n_mel_frames % 2 != 0) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   n_mel_frames);
        return;
    }
    const int32_t T_enc = n_mel_frames / 2;
    // T_enc is also the number of rows viewed from the position table, so it has to be bounded
    // before that view is made.
    if (T_enc > hp.enc_max_source_positions) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
                   hp.enc_max_source_positions);
        return;
    }
    const int32_t D = hp.enc_d_model;
    const int32_t H = hp.enc_n_heads;

    ggml_tensor* mel =
        input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, n_mel_frames), "enc.mel.in");
    debug::mark_output(mel);
    out.input = out.mel_in = mel;

    out.conv1_out = named(conv_gelu(ctx, mel, w.conv0_w, w.conv0_b, 1, blas_products), "enc.conv1.out", true);
    out.conv2_out =
        named(conv_gelu(ctx, out.conv1_out, w.conv1_w, w.conv1_b, 2, blas_products), "enc.conv2.out", true);
    out.pos_emb = named(kit::first_rows(ctx, w.enc_pos_emb, T_enc), "enc.pos_emb", true);
    ggml_tensor* x = named(ggml_add(ctx, out.conv2_out, out.pos_emb), "enc.embed.out", true);
    out.embed_out = x;

    char name[64];
    // The depth is the number of loaded layers, not hp.enc_n_layers. Each half normalises a copy
    // of the stream and adds its result back, so x itself passes from block to block unnormalised.
    for (size_t l = 0; l < w.enc_layers.size(); ++l) {
        const EncoderLayer& L = w.enc_layers[l];
        const int layer = static_cast<int>(l);
        ggml_tensor* h = graph::layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b);
        ggml_tensor* a = multi_head_attention(ctx, h, nullptr, nullptr, L.q_w, L.q_b, L.k_w, L.v_w, L.v_b, L.out_w,
                                              L.out_b, H, D, flash, blas_products);
        x = ggml_add(ctx, x, ggml_format_name(a, "enc.block.%d.attn", layer));
        h = graph::layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
        a = product(blas_products, ctx, L.fc2_w, L.fc2_b,
                    graph::gelu_erf(ctx, product(blas_products, ctx, L.fc1_w, L.fc1_b, h)));
        x = ggml_add(ctx, x, ggml_format_name(a, "enc.block.%d.ffn", layer));
        // The buffer can be reused for each layer because ggml copies the name into the tensor.
        std::snprintf(name, sizeof(name), "enc.block.%d.out", layer);
        named(x, name, true);
        out.block_outs.push_back(x);
    }
    // Without layers both stay null, and the final norm is applied directly to the embedding.
    if (!out.block_outs.empty()) {
        out.first_block_out = out.block_outs.front();
        out.last_block_out = out.block_outs.back();
    }
    x = named(graph::layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final", true);
    // Marking it as an output keeps the allocator from reusing its memory, so the result can still
    // be read after the compute.
    ggml_set_output(x);
    out.output = out.final_out = x;

    out.graph = kit::new_graph(ctx, kGraphNodes);
    // The tensor fields are already filled at this point, so a caller has to test the graph and
    // not the output.
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(out.graph, x);
}

}  // namespace transcribe::whisper_encoder
