/*
 * Builds the decoder's graph pieces: embeddings, one residual block, the output head, and
 * cross-attention over cached keys and values. A graph builder embeds its tokens, passes the
 * result through the blocks in layer order and ends with the head. The block leaves the choice of
 * keys and values to the DecoderAttention it is given. Nothing is computed here; the calls add
 * ggml nodes whose data exists once the graph is allocated and run.
 */
#include "whisper/decoder_block.hpp"

#include "blocks/graph.hpp"
#include "blocks/whisper_encoder/graph_kit.hpp"
#include "kernels/gelu.hpp"
#include "kernels/matvec.hpp"
#include "kernels/q8_groups.hpp"
#include "kernels/step_attention.hpp"

namespace transcribe::whisper {

namespace kit = whisper_encoder::kit;

using graph::step_linear;

namespace {

// The output projection of attention's result [d_head, H, T].
ggml_tensor* project_out(ggml_context* ctx, ggml_tensor* attn, ggml_tensor* out_w, ggml_tensor* out_b, int32_t D) {
    // The token count isn't passed in; it follows from the element count, as d_head * H = D. The
    // reshape needs contiguous data.
    return step_linear(ctx, out_w, out_b, ggml_reshape_2d(ctx, attn, D, ggml_nelements(attn) / D));
}

}  // namespace

// Each of the three parts normalizes the running x, transforms it and adds the result back, so x
// keeps its [D, T] shape and a layer's output can feed the next layer directly.
ggml_tensor* decoder_block(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L, int32_t layer, int32_t D,
                           const DecoderAttention& attention, const char* prefix) {
    ggml_tensor* h = graph::layer_norm(ctx, x, L.self_norm_w, L.self_norm_b);
    ggml_tensor* q = ggml_format_name(step_linear(ctx, L.self_q_w, L.self_q_b, h), "%s.block.%d.q", prefix, layer);
    // Whisper's key projections have no bias.
    ggml_tensor* k = ggml_format_name(step_linear(ctx, L.self_k_w, nullptr, h), "%s.block.%d.k", prefix, layer);
    ggml_tensor* v = ggml_format_name(step_linear(ctx, L.self_v_w, L.self_v_b, h), "%s.block.%d.v", prefix, layer);
    ggml_tensor* a = project_out(ctx, attention.self(ctx, q, k, v, layer), L.self_out_w, L.self_out_b, D);
    x = ggml_add(ctx, x, ggml_format_name(a, "%s.block.%d.self_attn", prefix, layer));

    h = graph::layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b);
    q = ggml_format_name(step_linear(ctx, L.cross_q_w, L.cross_q_b, h), "%s.block.%d.cross_q", prefix, layer);
    // Only the query is projected here; the attention object either projects the encoder output
    // with the weights in L or reads a cache by layer number.
    a = project_out(ctx, attention.cross(ctx, q, L, layer), L.cross_out_w, L.cross_out_b, D);
    x = ggml_add(ctx, x, ggml_format_name(a, "%s.block.%d.cross_attn", prefix, layer));

    h = graph::layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
    a = step_linear(ctx, L.fc2_w, L.fc2_b, graph::gelu_erf(ctx, step_linear(ctx, L.fc1_w, L.fc1_b, h)));
    x = ggml_add(ctx, x, ggml_format_name(a, "%s.block.%d.ffn", prefix, layer));
    return ggml_format_name(x, "%s.block.%d.out", prefix, layer);
}

ggml_tensor* embed_tokens(ggml_context* ctx, const WhisperWeights& w, ggml_tensor* token_ids, ggml_tensor* pos_ids) {
    return ggml_add(ctx, graph::lookup_rows(ctx, w.token_embd, token_ids), ggml_get_rows(ctx, w.dec_pos_emb, pos_ids));
}

DecoderHead decoder_head(ggml_context* ctx, ggml_tensor* x, const WhisperWeights& w) {
    DecoderHead head;
    head.normed = graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    head.logits = step_linear(ctx, w.token_embd, nullptr, head.normed);
    return head;
}

// Reads the keys and values that build_cross_kv_graph stored, so the strides and the layer offset
// must match that writer exactly.
ggml_tensor* cached_cross_core(ggml_context* ctx, ggml_tensor* q, const KvCache& cache, ggml_tensor* cross_mask,
                               int32_t H, int32_t D, int32_t layer, int32_t T_enc, bool flash) {
    // The fallback to T_enc must be the same in the writer: the capacity sets the distance between
    // heads and between layers.
    const int64_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    const int64_t dh = D / H;
    const size_t es = ggml_element_size(cache.k_cross);
    // With D = 384, H = 6 and a capacity of 1500, a head spans 64 * 1500 = 96000 elements and a
    // layer 576000.
    const size_t off = static_cast<size_t>(layer) * D * cap * es;
    // Head-major (build_cross_kv_graph writes it so).
    ggml_tensor* k = ggml_view_3d(ctx, cache.k_cross, dh, cap, H, dh * es, cap * dh * es, off);
    ggml_tensor* v = ggml_view_3d(ctx, cache.v_cross, dh, cap, H, dh * es, cap * dh * es, off);
    // A step's few queries read only the window's keys (the mask hides the rest).
    ggml_tensor* k_win = ggml_view_3d(ctx, cache.k_cross, dh, T_enc, H, dh * es, cap * dh * es, off);
    ggml_tensor* v_win = ggml_view_3d(ctx, cache.v_cross, dh, T_enc, H, dh * es, cap * dh * es, off);
    // A few queries take the step kernel, which gets q unsplit and the T_enc window. Otherwise the
    // general path sees all cap positions, so when T_enc is below cap it depends on the mask to
    // hide leftovers. There only q is split, since k and v already lie head by head.
    if (q->ne[1] <= graph::kMatvecMaxRows && graph::step_attention_fits(q, k_win, v_win, cross_mask))
        return graph::step_attention(ctx, q, k_win, v_win, kit::attention_scale(D, H), cross_mask);
    return kit::attention_core(ctx, kit::split_heads(ctx, q, H, D), k, v, cross_mask, kit::attention_scale(D, H), flash,
                               false);
}

}  // namespace transcribe::whisper
