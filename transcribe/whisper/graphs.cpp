// The encoder, the full decoder (no cache) and the single cross K/V
// projection, plus the two attention blocks the headers name.
#include "whisper/graphs.hpp"

#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/whisper_encoder/graph_kit.hpp"
#include "core/log.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/q8_groups.hpp"
#include "whisper/decoder_block.hpp"

namespace transcribe::whisper {

namespace kit = whisper_encoder::kit;

namespace {

using kit::input;
using kit::linear;
using kit::matmul;
using kit::named;

// The node capacity is fixed when a graph is created and ggml aborts when it is exceeded, so
// operations added per layer must still fit with the largest layer count.
constexpr size_t kGraphNodes = 8192;
constexpr size_t kCrossGraphNodes = 4096;

// Keys and values projected from the input itself and from the uploaded
// encoder output; nothing is cached.
class FullAttention final : public DecoderAttention {
public:
    // Holds borrowed tensors for the time of the build. causal_mask may be null, which is the case
    // for a single token.
    FullAttention(ggml_tensor* causal_mask, ggml_tensor* encoder_out, int32_t H, int32_t D, bool flash)
        : mask_(causal_mask), enc_(encoder_out), H_(H), D_(D), flash_(flash) {}
    ggml_tensor* self(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t) const override {
        return heads(ctx, q, k, v, mask_);
    }
    // Projects the encoder output afresh for each layer that calls it. No mask is passed, so every
    // encoder position is visible and the uploaded output must be valid for all T_enc frames.
    ggml_tensor* cross(ggml_context* ctx, ggml_tensor* q, const DecoderLayer& L, int32_t) const override {
        return heads(ctx, q, matmul(ctx, L.cross_k_w, enc_), linear(ctx, L.cross_v_w, L.cross_v_b, enc_), nullptr);
    }

private:
    ggml_tensor* heads(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask) const {
        return kit::attention_core(ctx, kit::split_heads(ctx, q, H_, D_), kit::split_heads(ctx, k, H_, D_),
                                   kit::split_heads(ctx, v, H_, D_), mask, kit::attention_scale(D_, H_), flash_, true);
    }
    ggml_tensor* mask_;
    ggml_tensor* enc_;
    int32_t H_, D_;
    bool flash_;
};

}  // namespace

// Builds the decoder over a whole sequence that starts at position 0. Clearing out first means
// each refusal below leaves the graph null, which is what callers test.
void build_decoder_graph(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int32_t seq_len, int32_t T_enc, bool flash) {
    out = DecoderGraph{};
    if (ctx == nullptr || seq_len < 1 || T_enc < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)",
                   static_cast<void*>(ctx), seq_len, T_enc);
        return;
    }
    if (seq_len > hp.dec_max_target_positions) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
                   hp.dec_max_target_positions);
        return;
    }
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;

    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len), "dec.token_ids");
    out.encoder_out = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_enc), "dec.encoder_out");
    ggml_tensor* mask16 = nullptr;
    // A single token has no later position to hide, so causal_mask stays null and there is nothing
    // to upload for it. For longer sequences the host fills an F32 mask and the graph converts it
    // to F16.
    if (seq_len >= 2) {
        out.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
        mask16 = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }

    out.token_emb = named(graph::lookup_rows(ctx, w.token_embd, out.token_ids), "dec.token_emb", true);
    // Takes rows 0 to seq_len - 1 of the position table, which is why longer sequences were
    // refused above.
    out.pos_emb = named(kit::first_rows(ctx, w.dec_pos_emb, seq_len), "dec.pos_emb", true);
    ggml_tensor* x = named(ggml_add(ctx, out.token_emb, out.pos_emb), "dec.embed_sum", true);
    out.embed_sum = x;

    const FullAttention attention(mask16, out.encoder_out, H, D, flash);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        x = decoder_block(ctx, x, w.dec_layers[l], static_cast<int32_t>(l), D, attention, "dec");
        debug::mark_output(x);
        out.block_outs.push_back(x);
    }
    const DecoderHead head = decoder_head(ctx, x, w);
    out.out_before_head = named(head.normed, "dec.out_before_head", true);
    out.logits_raw = named(head.logits, "dec.logits_raw", true);
    // logits holds log-probabilities, and output points to it; the head's unnormalized values are
    // in logits_raw.
    out.logits = named(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits", true);
    // Marking it as an output keeps the allocator from reusing its memory before the host has read
    // it.
    ggml_set_output(out.logits);
    out.output = out.logits;

    out.graph = kit::new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(out.graph, out.output);
}

// Projects one window's encoder output into every layer's cross keys and values. The result lies
// in the cache and out.output stays null, so success shows in out.graph alone. It must run before
// any step that reads the cache.
void build_cross_kv_graph(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          KvCache& cache, ggml_tensor* encoder_out, int32_t T_enc) {
    out = DecoderGraph{};
    if (ctx == nullptr || encoder_out == nullptr || T_enc < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
        return;
    }
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int64_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    // Writing past the cache would abort inside ggml; refuse instead.
    if (cache.k_cross == nullptr || T_enc > cap || encoder_out->ne[1] < T_enc ||
        ggml_nelements(cache.k_cross) < static_cast<int64_t>(w.dec_layers.size()) * cap * D) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: cache does not fit T_enc=%d", T_enc);
        return;
    }
    // A view of the encoder's own tensor, not an input: there is nothing to upload, but the
    // encoder must have run first.
    ggml_tensor* view = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
    ggml_set_name(view, "dec.encoder_out");
    out.encoder_out = view;

    out.graph = kit::new_graph(ctx, kCrossGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return;
    }
    const size_t es = ggml_element_size(cache.k_cross);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        const int layer = static_cast<int>(l);
        // A window's projections are encoder-sized products: sgemm's, as the encoder's are.
        ggml_tensor* k =
            ggml_format_name(graph::linear_through(true, ctx, L.cross_k_w, nullptr, view), "cross.block.%d.k", layer);
        ggml_tensor* v = ggml_format_name(graph::linear_through(true, ctx, L.cross_v_w, L.cross_v_b, view),
                                          "cross.block.%d.v", layer);
        // Head-major, as the steps read it: each head's keys one after another, so a
        // step streams them instead of taking a slice of every row.
        const size_t off = l * static_cast<size_t>(cap) * D * es;
        const int64_t dh = D / H;
        // Turns [D, T_enc] into [dh, H, T_enc] and then swaps the last two axes to get [dh, T_enc,
        // H], the shape of the cache views.
        auto head_major = [&](ggml_tensor* rows) {
            return ggml_permute(ctx, ggml_reshape_3d(ctx, rows, dh, H, T_enc), 0, 2, 1, 3);
        };
        // The view covers T_enc positions but steps from head to head by the full capacity. With D
        // = 384, H = 6 and a capacity of 1500, head 2 of layer 1 starts at element 576000 + 2 *
        // 96000 = 768000. Positions from T_enc on keep their earlier contents, so readers must
        // mask them.
        ggml_tensor* kd = ggml_view_3d(ctx, cache.k_cross, dh, T_enc, H, dh * es, cap * dh * es, off);
        ggml_tensor* vd = ggml_view_3d(ctx, cache.v_cross, dh, T_enc, H, dh * es, cap * dh * es, off);
        // No later node uses these copies, so each must be added to the graph by itself; otherwise
        // it wouldn't run and the cache would stay unwritten.
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, head_major(k), kd));
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, head_major(v), vd));
    }
}

}  // namespace transcribe::whisper
