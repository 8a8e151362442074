// Decoder graphs over the single key/value cache: the decoder over a run
// of tokens (the prompt, or rebuilt steps) and the reusable one-token step.
#include <algorithm>

#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/whisper_encoder/graph_kit.hpp"
#include "core/log.hpp"
#include "kernels/matvec.hpp"
#include "kernels/q8_groups.hpp"
#include "kernels/step_attention.hpp"
#include "whisper/decoder_block.hpp"
#include "whisper/graphs.hpp"

namespace transcribe::whisper {

namespace kit = whisper_encoder::kit;

namespace {

using kit::input;
using kit::named;

constexpr size_t kGraphNodes = 8192;

// Self-attention reads the first n_keys rows of the layer's part of the
// self cache after this call's rows are written; cross-attention reads the
// cached cross part.
class SingleCacheAttention : public DecoderAttention {
public:
    SingleCacheAttention(ggml_cgraph* graph, const KvCache& cache, int32_t n_keys, ggml_tensor* self_mask,
                         ggml_tensor* cross_mask, int32_t H, int32_t D, int32_t T_enc, bool flash)
        : D_(D), graph_(graph), cache_(cache), n_keys_(n_keys), self_mask_(self_mask), cross_mask_(cross_mask), H_(H),
          T_enc_(T_enc), flash_(flash) {}

    // Stores this call's keys and values through write(), which the subclasses supply, then
    // attends over rows 0 to n_keys_ - 1 of the layer. Rows in that range that hold no token yet
    // must be hidden by self_mask_.
    ggml_tensor* self(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t layer) const override {
        const size_t es = ggml_element_size(cache_.k_self);
        const size_t layer_off = static_cast<size_t>(layer) * static_cast<size_t>(cache_.n_ctx) * D_ * es;
        // Written first so that the reads below see this call's rows.
        ggml_build_forward_expand(graph_, write(ctx, cache_.k_self, k, layer_off));
        ggml_build_forward_expand(graph_, write(ctx, cache_.v_self, v, layer_off));
        const int64_t dh = D_ / H_;
        // Splits the heads by strides: the next key is a whole row of D_ values on, the next head
        // dh values on. With D 384 and 6 heads, dh is 64 and head 2 of a row starts at value 128.
        ggml_tensor* kv_k = ggml_view_3d(ctx, cache_.k_self, dh, n_keys_, H_, D_ * es, dh * es, layer_off);
        ggml_tensor* kv_v = ggml_view_3d(ctx, cache_.v_self, dh, n_keys_, H_, D_ * es, dh * es, layer_off);
        // A query of few rows takes the step kernel if the shapes suit it, and takes q before the
        // heads are split. Everything else goes through the general core, which needs the split.
        if (q->ne[1] <= graph::kMatvecMaxRows && graph::step_attention_fits(q, kv_k, kv_v, self_mask_))
            return graph::step_attention(ctx, q, kv_k, kv_v, kit::attention_scale(D_, H_), self_mask_);
        return kit::attention_core(ctx, kit::split_heads(ctx, q, H_, D_), kv_k, kv_v, self_mask_,
                                   kit::attention_scale(D_, H_), flash_, false);
    }
    ggml_tensor* cross(ggml_context* ctx, ggml_tensor* q, const DecoderLayer&, int32_t layer) const override {
        return cached_cross_core(ctx, q, cache_, cross_mask_, H_, D_, layer, T_enc_, flash_);
    }

protected:
    // The node that stores rows [D, T] of keys or values in the layer's part.
    virtual ggml_tensor* write(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* rows, size_t layer_off) const = 0;
    // Protected because both write() overrides need the row width for their offsets.
    int32_t D_;

private:
    ggml_cgraph* graph_;
    const KvCache& cache_;
    int32_t n_keys_;
    ggml_tensor* self_mask_;
    ggml_tensor* cross_mask_;
    int32_t H_;
    int32_t T_enc_;
    bool flash_;
};

// A run of tokens copied in at a fixed position.
class CopyAtPosition final : public SingleCacheAttention {
public:
    CopyAtPosition(int32_t n_past, int32_t n_tokens, ggml_cgraph* graph, const KvCache& cache, int32_t n_keys,
                   ggml_tensor* self_mask, ggml_tensor* cross_mask, int32_t H, int32_t D, int32_t T_enc, bool flash)
        : SingleCacheAttention(graph, cache, n_keys, self_mask, cross_mask, H, D, T_enc, flash),
          n_past_(n_past), n_tokens_(n_tokens) {}

private:
    // The position is fixed in the view's offset, so a graph built with this class serves one
    // n_past only. With n_past 4, D 384 and F16, the rows start 4 * 384 * 2 = 3072 bytes into the
    // layer's part.
    ggml_tensor* write(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* rows, size_t layer_off) const override {
        const size_t es = ggml_element_size(cache);
        const size_t off = layer_off + static_cast<size_t>(n_past_) * D_ * es;
        // The target rows lie next to each other, so one flat view of n_tokens_ * D_ values takes
        // them all; ggml_cpy needs equal element counts, not equal shapes.
        return ggml_cpy(ctx, rows, ggml_view_1d(ctx, cache, static_cast<int64_t>(n_tokens_) * D_, off));
    }
    int32_t n_past_, n_tokens_;
};

// One row written at the index the step graph takes as input.
class SetRowAtIndex final : public SingleCacheAttention {
public:
    SetRowAtIndex(ggml_tensor* kv_idx, int32_t n_ctx, ggml_cgraph* graph, const KvCache& cache, int32_t n_keys,
                  ggml_tensor* self_mask, ggml_tensor* cross_mask, int32_t H, int32_t D, int32_t T_enc, bool flash)
        : SingleCacheAttention(graph, cache, n_keys, self_mask, cross_mask, H, D, T_enc, flash),
          kv_idx_(kv_idx), n_ctx_(n_ctx) {}

private:
    // The position comes from kv_idx_ when the graph runs, so the same graph can write any row.
    // The view starts at the layer's part, which lets one index serve all layers.
    ggml_tensor* write(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* rows, size_t layer_off) const override {
        const size_t es = ggml_element_size(cache);
        ggml_tensor* all_rows = ggml_view_2d(ctx, cache, D_, n_ctx_, D_ * es, layer_off);
        // The reshape to [D, 1] holds only for a single token, which is what the step graph feeds.
        return ggml_set_rows(ctx, all_rows, ggml_reshape_2d(ctx, rows, D_, 1), kv_idx_);
    }
    ggml_tensor* kv_idx_;
    int32_t n_ctx_;
};

}  // namespace

// Rounds the key count up to a multiple of kv_pad, at least one full pad and at most n_ctx, so
// that nearby lengths share a shape. With pad 32 and n_ctx 448, 5 gives 32, 33 gives 64 and 440
// gives 448; a pad of 1 or less returns n_kv itself. The result covers n_kv as long as n_kv does
// not exceed n_ctx.
int32_t attended_keys(int32_t n_kv, int32_t kv_pad, int32_t n_ctx) {
    if (kv_pad <= 1) return n_kv;
    return std::min(std::max(kv_pad, (n_kv + kv_pad - 1) / kv_pad * kv_pad), n_ctx);
}

// Decodes n_tokens tokens at positions from n_past on, attending to what the cache already holds.
// Both numbers are built into the graph, so another position needs another graph. A refusal is
// logged and leaves out.graph null. cache.n_past is neither read nor advanced here.
void build_decoder_kv_graph(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                            KvCache& cache, int32_t n_tokens, int32_t n_past, int32_t T_enc, int32_t kv_pad,
                            bool raw_logits, bool flash) {
    out = DecoderGraph{};
    if (ctx == nullptr || n_tokens < 1 || T_enc < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
                   static_cast<void*>(ctx), n_tokens, T_enc);
        return;
    }
    const int32_t n_kv = n_past + n_tokens;
    if (n_kv > cache.n_ctx) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
        return;
    }
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    // A cache without a recorded capacity counts as exactly T_enc rows, and then no cross mask is
    // made.
    const int32_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    if (n_past < 0 || cache.k_self == nullptr || T_enc > cap) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: cache does not fit (n_past=%d, T_enc=%d)", n_past,
                   T_enc);
        return;
    }
    const int32_t n_kv_attn = attended_keys(n_kv, kv_pad, cache.n_ctx);
    // Block outputs are marked and collected only for a run that starts at position 0.
    const bool mark = n_past == 0;

    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    // Not stored in out, unlike token_ids, so whoever fills the inputs has to reach it by its
    // name.
    ggml_tensor* pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor* causal16 = nullptr;
    // A single token may look at every filled row, so it needs a mask only if padding adds
    // unfilled ones. One token after 4 others with no pad reads 5 keys unmasked; with pad 32 it
    // reads 32, and 27 must be hidden. Otherwise out.causal_mask stays null, which the code
    // filling it has to allow for.
    if (n_tokens >= 2 || n_kv_attn > n_kv) {
        out.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv_attn, n_tokens), "dec.causal_mask");
        causal16 = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor* cross16 = nullptr;
    // Cross-attention runs over the full capacity, so with 1500 frames in 1536 rows the mask has
    // to hide the last 36.
    if (T_enc < cap) {
        out.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cap, n_tokens), "dec.cross_mask");
        cross16 = ggml_cast(ctx, out.cross_mask, GGML_TYPE_F16);
    }
    out.token_emb = named(graph::lookup_rows(ctx, w.token_embd, out.token_ids), "dec.token_emb", mark);
    out.pos_emb = named(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb", mark);
    ggml_tensor* x = named(ggml_add(ctx, out.token_emb, out.pos_emb), "dec.embed_sum", mark);
    out.embed_sum = x;

    out.graph = kit::new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return;
    }
    // Made only after the graph exists, since each block's cache writes are added to it as the
    // block is built.
    const CopyAtPosition attention(n_past, n_tokens, out.graph, cache, n_kv_attn, causal16, cross16, H, D, T_enc,
                                   flash);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        x = decoder_block(ctx, x, w.dec_layers[l], static_cast<int32_t>(l), D, attention, "dec");
        if (!mark) continue;
        debug::mark_output(x);
        out.block_outs.push_back(x);
    }
    const DecoderHead head = decoder_head(ctx, x, w);
    out.out_before_head = named(head.normed, "dec.out_before_head", mark);
    out.logits_raw = named(head.logits, "dec.logits_raw", mark);
    // Runs read the raw logits even when the log-probabilities are the output.
    ggml_set_output(out.logits_raw);
    // With raw_logits the softmax and log are left out and out.logits stays null, so out.output is
    // the field to read in either case.
    if (raw_logits) {
        out.output = out.logits_raw;
    } else {
        out.logits = named(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits", mark);
        out.output = out.logits;
    }
    // Marking a tensor as output keeps the graph allocator from reusing its memory for later
    // nodes.
    ggml_set_output(out.output);
    ggml_build_forward_expand(out.graph, out.output);
}

// Builds a one-token step that can be run again at each position: token, position, cache row and
// self mask are all inputs, and only max_n_kv and T_enc are fixed. The row in kv_idx must be below
// max_n_kv, or the token's own key is stored outside the range that attention reads.
void build_step_graph(StepGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                      KvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash) {
    out = StepGraph{};
    out.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return;
    }
    // Attention views max_n_kv rows from the start of a layer's part, so more than n_ctx would
    // reach into the next layer.
    if (max_n_kv > cache.n_ctx) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   cache.n_ctx);
        return;
    }
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int32_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    if (cache.k_self == nullptr || T_enc > cap) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: cache does not fit T_enc=%d", T_enc);
        return;
    }

    out.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    out.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    out.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    // Always present, unlike the mask of the token run: the key count stays at max_n_kv while the
    // filled part grows, so each step has to hide the rows not yet written. It is F16 already and
    // needs no cast.
    out.self_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_tensor* cross16 = nullptr;
    if (T_enc < cap) {
        // Set once a run; the steps set only the inputs above.
        out.cross_mask = graph::keep_input(input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cap, 1), "step.cross_mask"));
        cross16 = ggml_cast(ctx, out.cross_mask, GGML_TYPE_F16);
    }
    out.graph = kit::new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: ggml_new_graph_custom failed");
        return;
    }
    ggml_tensor* x = ggml_set_name(embed_tokens(ctx, w, out.token_id, out.pos_id), "step.embed_sum");
    // Two lengths go in: n_ctx bounds the rows that can be written, max_n_kv the rows that are
    // read.
    const SetRowAtIndex attention(out.kv_idx, cache.n_ctx, out.graph, cache, max_n_kv, out.self_mask, cross16, H, D,
                                  T_enc, flash);
    for (size_t l = 0; l < w.dec_layers.size(); ++l)
        x = decoder_block(ctx, x, w.dec_layers[l], static_cast<int32_t>(l), D, attention, "step");
    out.logits = ggml_set_name(decoder_head(ctx, x, w).logits, "step.logits_raw");
    ggml_set_output(out.logits);
    // Adds the rest of the graph; the cache writes are already in it, placed there block by block
    // ahead of the attention that reads them.
    ggml_build_forward_expand(out.graph, out.logits);
}

}  // namespace transcribe::whisper
