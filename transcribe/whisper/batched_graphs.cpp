// Graphs over the batched key/value cache: the cross projection of every
// sequence's encoder output and the step that advances all sequences at once.
#include "blocks/graph.hpp"
#include "blocks/whisper_encoder/graph_kit.hpp"
#include "core/log.hpp"
#include "kernels/blas_product.hpp"
#include "whisper/decoder_block.hpp"
#include "whisper/graphs.hpp"

namespace transcribe::whisper {

namespace kit = whisper_encoder::kit;

namespace {

using kit::input;
using kit::linear;

constexpr size_t kGraphNodes = 8192;
constexpr size_t kBatchedStepNodes = 16384;

// Each sequence writes its row at its index and attends its own part of the
// cache through 4-D views; the batched step has only the flash form.
class BatchedCacheAttention final : public DecoderAttention {
public:
    // Holds references, so the cache and io must outlive it. The graph must already exist, because
    // self() adds nodes to it while the blocks are built, and the fields of io are read at that
    // time, so they have to be set before the first block.
    BatchedCacheAttention(ggml_cgraph* graph, const KvCache& cache, const BatchedStepGraph& io, int32_t T_enc,
                          int32_t H, int32_t D)
        : graph_(graph), cache_(cache), io_(io), T_enc_(T_enc), H_(H), D_(D) {}

    // Stores one new row per sequence, then attends over the cache. The cache is laid out by
    // layer, then sequence, then position, with D values a row. With 4 sequences, 448 positions, D
    // 384 and F16, layer 2 starts at 2 * 4 * 448 * 384 * 2 = 2752512 bytes.
    ggml_tensor* self(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int32_t layer) const override {
        const int64_t n_seq = io_.n_seq, n_ctx = cache_.n_ctx, dh = D_ / H_;
        const size_t es = ggml_element_size(cache_.k_self);
        const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * n_ctx * D_ * es;
        ggml_tensor* k_rows = ggml_view_3d(ctx, cache_.k_self, D_, n_ctx, n_seq, D_ * es, n_ctx * D_ * es, off);
        ggml_tensor* v_rows = ggml_view_3d(ctx, cache_.v_self, D_, n_ctx, n_seq, D_ * es, n_ctx * D_ * es, off);
        // The reads below are views of the cache tensors, not of these nodes' results, so nothing
        // in the graph ties them to the writes. Expanding the writes first puts them ahead in node
        // order; otherwise attention could miss the current token's row.
        ggml_build_forward_expand(graph_, ggml_set_rows(ctx, k_rows, ggml_reshape_3d(ctx, k, D_, 1, n_seq), io_.kv_idx));
        ggml_build_forward_expand(graph_, ggml_set_rows(ctx, v_rows, ggml_reshape_3d(ctx, v, D_, 1, n_seq), io_.kv_idx));
        // Every sequence reads the same number of keys, however many it has filled; self_mask has
        // to hide the rest.
        const int64_t keys = io_.max_n_kv;
        // A row holds its heads one after another, so stepping D_ * es from key to key and dh * es
        // from head to head splits the heads by strides alone, without a permute or a copy.
        ggml_tensor* kk = ggml_view_4d(ctx, cache_.k_self, dh, keys, H_, n_seq, D_ * es, dh * es, n_ctx * D_ * es, off);
        ggml_tensor* vv = ggml_view_4d(ctx, cache_.v_self, dh, keys, H_, n_seq, D_ * es, dh * es, n_ctx * D_ * es, off);
        return ggml_flash_attn_ext(ctx, per_sequence(ctx, q), kk, vv, io_.self_mask, kit::attention_scale(D_, H_), 0.0f,
                                   0.0f);
    }
    ggml_tensor* cross(ggml_context* ctx, ggml_tensor* q, const DecoderLayer&, int32_t layer) const override {
        const int64_t n_seq = io_.n_seq, dh = D_ / H_;
        const size_t es = ggml_element_size(cache_.k_cross);
        // The strides use T_enc_ with no padding and must stay equal to those
        // build_cross_kv_graph_batched writes with.
        const size_t off = static_cast<size_t>(layer) * static_cast<size_t>(n_seq) * T_enc_ * D_ * es;
        const size_t seq_stride = static_cast<size_t>(T_enc_) * D_ * es;
        ggml_tensor* kk = ggml_view_4d(ctx, cache_.k_cross, dh, T_enc_, H_, n_seq, D_ * es, dh * es, seq_stride, off);
        ggml_tensor* vv = ggml_view_4d(ctx, cache_.v_cross, dh, T_enc_, H_, n_seq, D_ * es, dh * es, seq_stride, off);
        return ggml_flash_attn_ext(ctx, per_sequence(ctx, q), kk, vv, io_.cross_mask, kit::attention_scale(D_, H_),
                                   0.0f, 0.0f);
    }

private:
    // [D, n_seq] query to [d_head, 1, H, n_seq].
    ggml_tensor* per_sequence(ggml_context* ctx, ggml_tensor* q) const {
        ggml_tensor* heads = ggml_reshape_3d(ctx, q, D_ / H_, H_, io_.n_seq);
        // Moves H to axis 2 and n_seq to axis 3, which leaves length 1 on axis 1 for the single
        // query of each sequence.
        return ggml_cont(ctx, ggml_permute(ctx, heads, 0, 2, 3, 1));
    }
    ggml_cgraph* graph_;
    const KvCache& cache_;
    const BatchedStepGraph& io_;
    int32_t T_enc_, H_, D_;
};

}  // namespace

// An early return leaves out.graph null, which is how a refusal shows. Running the graph fills
// k_cross and v_cross; cross_ready is not changed here.
void build_cross_kv_graph_batched(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w,
                                  const WhisperHParams& hp, KvCache& cache, int32_t T_enc, int32_t n_seq) {
    out = DecoderGraph{};
    if (ctx == nullptr || T_enc < 1 || n_seq < 1) return;
    const int32_t D = hp.dec_d_model;
    // The sizes must match exactly, since the offsets below are computed from T_enc and n_seq and
    // the step finds its rows by the same sums.
    if (cache.k_cross == nullptr || cache.n_cross != T_enc || cache.n_seq != n_seq) return;
    out.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_enc, n_seq), "dec.encoder_out");
    out.graph = kit::new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) return;
    const size_t es = ggml_element_size(cache.k_cross);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        const int layer = static_cast<int>(l);
        ggml_tensor* k = ggml_format_name(graph::linear_through(true, ctx, L.cross_k_w, nullptr, out.encoder_out),
                                          "cross.block.%d.k", layer);
        ggml_tensor* v = ggml_format_name(
            graph::linear_through(true, ctx, L.cross_v_w, L.cross_v_b, out.encoder_out), "cross.block.%d.v", layer);
        const size_t off = l * static_cast<size_t>(n_seq) * T_enc * D * es;
        ggml_tensor* kd = ggml_view_3d(ctx, cache.k_cross, D, T_enc, n_seq, D * es, T_enc * D * es, off);
        ggml_tensor* vd = ggml_view_3d(ctx, cache.v_cross, D, T_enc, n_seq, D * es, T_enc * D * es, off);
        // No later node uses the copies, so each is added to the graph by itself or it would not
        // run.
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, v, vd));
    }
}

void build_step_graph_batched(BatchedStepGraph& out, ggml_context* ctx, const WhisperWeights& w,
                              const WhisperHParams& hp, KvCache& cache, int32_t max_n_kv, int32_t T_enc,
                              int32_t n_seq, bool flash) {
    out = BatchedStepGraph{};
    // Set ahead of the checks, and needed by the attention, which takes its sizes from out.
    out.max_n_kv = max_n_kv;
    out.n_seq = n_seq;
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || n_seq < 1) return;
    if (!flash) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step(batched): requires flash path");
        return;
    }
    // A max_n_kv above n_ctx would let one sequence's key view run into the next sequence's rows.
    if (cache.k_self == nullptr || cache.n_seq != n_seq || cache.n_cross != T_enc || max_n_kv > cache.n_ctx) return;
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;

    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.token_ids");
    out.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.pos_ids");
    // One row number per sequence, counted from the start of that sequence's own part, so
    // sequences of different lengths can advance in the same step.
    out.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_seq), "step.kv_idx");
    out.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_seq), "step.self_mask");
    // Set once when the graph is built; the steps set only the inputs above.
    out.cross_mask =
        graph::keep_input(input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc, 1, 1, n_seq), "step.cross_mask"));
    out.graph = kit::new_graph(ctx, kBatchedStepNodes);
    if (out.graph == nullptr) return;

    ggml_tensor* x = ggml_set_name(embed_tokens(ctx, w, out.token_ids, out.pos_ids), "step.embed_sum");
    const BatchedCacheAttention attention(out.graph, cache, out, T_enc, H, D);
    for (size_t l = 0; l < w.dec_layers.size(); ++l)
        x = decoder_block(ctx, x, w.dec_layers[l], static_cast<int32_t>(l), D, attention, "step");
    out.logits = ggml_set_name(decoder_head(ctx, x, w).logits, "step.logits_raw_b");
    ggml_set_output(out.logits);
    ggml_build_forward_expand(out.graph, out.logits);
}

}  // namespace transcribe::whisper
