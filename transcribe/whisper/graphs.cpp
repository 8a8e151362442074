#include "whisper/graphs.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"

namespace transcribe::whisper {
namespace {

constexpr size_t kGraphNodes = 8192;
constexpr size_t kCrossGraphNodes = 4096;
constexpr size_t kBatchedStepNodes = 16384;

// ggml aborts when a context runs out of room, so check before asking.
ggml_cgraph* new_graph(ggml_context* ctx, size_t nodes) {
    const size_t need = ggml_graph_overhead_custom(nodes, false);
    if (ggml_get_mem_size(ctx) < ggml_used_mem(ctx) + need) return nullptr;
    return ggml_new_graph_custom(ctx, nodes, false);
}

ggml_tensor* matmul(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
    ggml_tensor* r = ggml_mul_mat(ctx, w, x);
    if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(r, GGML_PREC_F32);
    return r;
}

ggml_tensor* add_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
    return b != nullptr ? ggml_add(ctx, x, b) : x;
}

ggml_tensor* input(ggml_tensor* t, const char* name) {
    ggml_set_name(t, name);
    ggml_set_input(t);
    return t;
}

ggml_tensor* named(ggml_tensor* t, const char* name, bool mark) {
    ggml_set_name(t, name);
    if (mark) debug::mark_output(t);
    return t;
}

float attention_scale(int32_t D, int32_t H) { return 1.0f / sqrtf(static_cast<float>(D / H)); }

// [D, T] projection to [d_head, T, H].
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* t, int32_t H, int32_t D) {
    const int64_t T = t->ne[1];
    return ggml_permute(ctx, ggml_reshape_3d(ctx, t, D / H, H, T), 0, 2, 1, 3);
}

// Q [d_head, T_q, H], K and V [d_head, keys, H] -> [d_head, H, T_q].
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
    if (contiguous) {
        k = ggml_cont(ctx, k);
        q = ggml_cont(ctx, q);
    }
    ggml_tensor* kq = ggml_mul_mat(ctx, k, q);
    kq = ggml_soft_max_ext(ctx, kq, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));
    ggml_tensor* kqv = ggml_mul_mat(ctx, vt, kq);
    return ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));
}

ggml_tensor* project_out(ggml_context* ctx, ggml_tensor* attn, ggml_tensor* out_w, ggml_tensor* out_b, int32_t D) {
    const int64_t T = attn->ne[2] * attn->ne[3];
    return add_bias(ctx, matmul(ctx, out_w, ggml_reshape_2d(ctx, attn, D, T)), out_b);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, ggml_tensor* fc1_w, ggml_tensor* fc1_b,
                          ggml_tensor* fc2_w, ggml_tensor* fc2_b) {
    ggml_tensor* h = ggml_gelu_erf(ctx, add_bias(ctx, matmul(ctx, fc1_w, x), fc1_b));
    return add_bias(ctx, matmul(ctx, fc2_w, h), fc2_b);
}

ggml_tensor* ffn_part(ggml_context* ctx, ggml_tensor* x, const DecoderLayer& L) {
    ggml_tensor* h = graph::layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
    return ggml_add(ctx, x, feed_forward(ctx, h, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b));
}

// The first rows of a positional table, always through a view so that the
// model's own tensor is never renamed.
ggml_tensor* first_rows(ggml_context* ctx, ggml_tensor* table, int64_t rows) {
    return ggml_view_2d(ctx, table, table->ne[0], rows, table->nb[1], 0);
}

ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* x_dt, ggml_tensor* w, ggml_tensor* b, int32_t stride) {
    // x_dt [D_in, T] -> time-major for the convolution, back to channel-major after.
    ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, x_dt));
    ggml_tensor* y = graph::conv1d_im2col(ctx, w, x, stride, 1, 1);
    if (b != nullptr) y = ggml_add(ctx, y, ggml_reshape_4d(ctx, b, 1, b->ne[0], 1, 1));
    y = ggml_gelu_erf(ctx, y);
    y = ggml_cont(ctx, ggml_transpose(ctx, y));
    return ggml_reshape_2d(ctx, y, y->ne[0], y->ne[1]);
}

size_t elem(const ggml_tensor* t) { return ggml_element_size(t); }

}  // namespace

ggml_tensor* multi_head_attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* src, ggml_tensor* mask,
                                  ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w,
                                  ggml_tensor* v_b, ggml_tensor* out_w, ggml_tensor* out_b, int32_t H, int32_t D,
                                  bool flash) {
    if (src == nullptr) src = x;
    ggml_tensor* q = split_heads(ctx, add_bias(ctx, matmul(ctx, q_w, x), q_b), H, D);
    ggml_tensor* k = split_heads(ctx, matmul(ctx, k_w, src), H, D);
    ggml_tensor* v = split_heads(ctx, add_bias(ctx, matmul(ctx, v_w, src), v_b), H, D);
    ggml_tensor* attn = attention_core(ctx, q, k, v, mask, attention_scale(D, H), flash, true);
    return project_out(ctx, attn, out_w, out_b, D);
}

ggml_tensor* cached_cross_attention(ggml_context* ctx, ggml_tensor* x, const KvCache& cache, ggml_tensor* cross_mask,
                                    ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b,
                                    int32_t H, int32_t D, int32_t layer, int32_t T_enc, bool flash) {
    const int64_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    const int64_t dh = D / H;
    ggml_tensor* q = split_heads(ctx, add_bias(ctx, matmul(ctx, q_w, x), q_b), H, D);
    const size_t es = elem(cache.k_cross);
    const size_t off = static_cast<size_t>(layer) * D * cap * es;
    ggml_tensor* k = ggml_view_3d(ctx, cache.k_cross, dh, cap, H, D * es, dh * es, off);
    ggml_tensor* v = ggml_view_3d(ctx, cache.v_cross, dh, cap, H, D * es, dh * es, off);
    ggml_tensor* attn = attention_core(ctx, q, k, v, cross_mask, attention_scale(D, H), flash, false);
    return project_out(ctx, attn, out_w, out_b, D);
}

void build_encoder_graph(EncoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                         int32_t n_mel_frames, bool flash) {
    out = EncoderGraph{};
    if (ctx == nullptr || n_mel_frames < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)",
                   static_cast<void*>(ctx), n_mel_frames);
        return;
    }
    if (n_mel_frames % 2 != 0) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                   "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)",
                   n_mel_frames);
        return;
    }
    const int32_t T_enc = n_mel_frames / 2;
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

    out.conv1_out = named(conv_gelu(ctx, mel, w.conv0_w, w.conv0_b, 1), "enc.conv1.out", true);
    out.conv2_out = named(conv_gelu(ctx, out.conv1_out, w.conv1_w, w.conv1_b, 2), "enc.conv2.out", true);
    out.pos_emb = named(first_rows(ctx, w.enc_pos_emb, T_enc), "enc.pos_emb", true);
    ggml_tensor* x = named(ggml_add(ctx, out.conv2_out, out.pos_emb), "enc.embed.out", true);
    out.embed_out = x;

    char name[64];
    for (size_t l = 0; l < w.enc_layers.size(); ++l) {
        const EncoderLayer& L = w.enc_layers[l];
        ggml_tensor* h = graph::layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b);
        x = ggml_add(ctx, x,
                     multi_head_attention(ctx, h, nullptr, nullptr, L.q_w, L.q_b, L.k_w, L.v_w, L.v_b, L.out_w,
                                          L.out_b, H, D, flash));
        h = graph::layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
        x = ggml_add(ctx, x, feed_forward(ctx, h, L.fc1_w, L.fc1_b, L.fc2_w, L.fc2_b));
        std::snprintf(name, sizeof(name), "enc.block.%d.out", static_cast<int>(l));
        named(x, name, true);
        out.block_outs.push_back(x);
    }
    if (!out.block_outs.empty()) {
        out.first_block_out = out.block_outs.front();
        out.last_block_out = out.block_outs.back();
    }
    x = named(graph::layer_norm(ctx, x, w.enc_final_norm_w, w.enc_final_norm_b), "enc.final", true);
    ggml_set_output(x);
    out.output = out.final_out = x;

    out.graph = new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper encoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(out.graph, x);
}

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
    if (seq_len >= 2) {
        out.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len), "dec.causal_mask");
        mask16 = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }

    out.token_emb = named(ggml_get_rows(ctx, w.token_embd, out.token_ids), "dec.token_emb", true);
    out.pos_emb = named(first_rows(ctx, w.dec_pos_emb, seq_len), "dec.pos_emb", true);
    ggml_tensor* x = named(ggml_add(ctx, out.token_emb, out.pos_emb), "dec.embed_sum", true);
    out.embed_sum = x;

    char name[64];
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        ggml_tensor* h = graph::layer_norm(ctx, x, L.self_norm_w, L.self_norm_b);
        x = ggml_add(ctx, x,
                     multi_head_attention(ctx, h, nullptr, mask16, L.self_q_w, L.self_q_b, L.self_k_w, L.self_v_w,
                                          L.self_v_b, L.self_out_w, L.self_out_b, H, D, flash));
        h = graph::layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b);
        x = ggml_add(ctx, x,
                     multi_head_attention(ctx, h, out.encoder_out, nullptr, L.cross_q_w, L.cross_q_b, L.cross_k_w,
                                          L.cross_v_w, L.cross_v_b, L.cross_out_w, L.cross_out_b, H, D, flash));
        x = ffn_part(ctx, x, L);
        std::snprintf(name, sizeof(name), "dec.block.%d.out", static_cast<int>(l));
        named(x, name, true);
        out.block_outs.push_back(x);
    }
    out.out_before_head =
        named(graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head", true);
    out.logits_raw = named(matmul(ctx, w.token_embd, out.out_before_head), "dec.logits_raw", true);
    out.logits = named(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits", true);
    ggml_set_output(out.logits);
    out.output = out.logits;

    out.graph = new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(out.graph, out.output);
}

void build_cross_kv_graph(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                          KvCache& cache, ggml_tensor* encoder_out, int32_t T_enc) {
    out = DecoderGraph{};
    if (ctx == nullptr || encoder_out == nullptr || T_enc < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
                   static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
        return;
    }
    const int32_t D = hp.dec_d_model;
    const int64_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    // Writing past the cache would abort inside ggml; refuse instead.
    if (cache.k_cross == nullptr || T_enc > cap || encoder_out->ne[1] < T_enc ||
        ggml_nelements(cache.k_cross) < static_cast<int64_t>(w.dec_layers.size()) * cap * D) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: cache does not fit T_enc=%d", T_enc);
        return;
    }
    ggml_tensor* view = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
    ggml_set_name(view, "dec.encoder_out");
    out.encoder_out = view;

    out.graph = new_graph(ctx, kCrossGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
        return;
    }
    const size_t es = elem(cache.k_cross);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        ggml_tensor* k = matmul(ctx, L.cross_k_w, view);
        ggml_tensor* v = add_bias(ctx, matmul(ctx, L.cross_v_w, view), L.cross_v_b);
        const size_t off = l * static_cast<size_t>(cap) * D * es;
        ggml_tensor* kd = ggml_view_1d(ctx, cache.k_cross, static_cast<int64_t>(T_enc) * D, off);
        ggml_tensor* vd = ggml_view_1d(ctx, cache.v_cross, static_cast<int64_t>(T_enc) * D, off);
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, v, vd));
    }
}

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
    const int64_t dh = D / H;
    const int32_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    if (n_past < 0 || cache.k_self == nullptr || T_enc > cap) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: cache does not fit (n_past=%d, T_enc=%d)", n_past,
                   T_enc);
        return;
    }
    int32_t n_kv_attn = n_kv;
    if (kv_pad > 1) {
        n_kv_attn = std::max(kv_pad, (n_kv + kv_pad - 1) / kv_pad * kv_pad);
        n_kv_attn = std::min(n_kv_attn, cache.n_ctx);
    }
    const bool mark = n_past == 0;

    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
    ggml_tensor* pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
    ggml_tensor* causal16 = nullptr;
    if (n_tokens >= 2 || n_kv_attn > n_kv) {
        out.causal_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv_attn, n_tokens), "dec.causal_mask");
        causal16 = ggml_cast(ctx, out.causal_mask, GGML_TYPE_F16);
    }
    ggml_tensor* cross16 = nullptr;
    if (T_enc < cap) {
        out.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cap, n_tokens), "dec.cross_mask");
        cross16 = ggml_cast(ctx, out.cross_mask, GGML_TYPE_F16);
    }
    out.token_emb = named(ggml_get_rows(ctx, w.token_embd, out.token_ids), "dec.token_emb", mark);
    out.pos_emb = named(ggml_get_rows(ctx, w.dec_pos_emb, pos_ids), "dec.pos_emb", mark);
    ggml_tensor* x = named(ggml_add(ctx, out.token_emb, out.pos_emb), "dec.embed_sum", mark);
    out.embed_sum = x;

    out.graph = new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
        return;
    }
    const size_t es = elem(cache.k_self);
    const float scale = attention_scale(D, H);
    char name[64];
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        ggml_tensor* h = graph::layer_norm(ctx, x, L.self_norm_w, L.self_norm_b);
        ggml_tensor* q = split_heads(ctx, add_bias(ctx, matmul(ctx, L.self_q_w, h), L.self_q_b), H, D);
        ggml_tensor* k = matmul(ctx, L.self_k_w, h);
        ggml_tensor* v = add_bias(ctx, matmul(ctx, L.self_v_w, h), L.self_v_b);
        const size_t layer_off = l * static_cast<size_t>(cache.n_ctx) * D * es;
        const size_t write_off = layer_off + static_cast<size_t>(n_past) * D * es;
        // Written first so that the reads below see this call's rows.
        ggml_build_forward_expand(
            out.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.k_self, static_cast<int64_t>(n_tokens) * D, write_off)));
        ggml_build_forward_expand(
            out.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.v_self, static_cast<int64_t>(n_tokens) * D, write_off)));
        ggml_tensor* kv_k = ggml_view_3d(ctx, cache.k_self, dh, n_kv_attn, H, D * es, dh * es, layer_off);
        ggml_tensor* kv_v = ggml_view_3d(ctx, cache.v_self, dh, n_kv_attn, H, D * es, dh * es, layer_off);
        ggml_tensor* attn = attention_core(ctx, q, kv_k, kv_v, causal16, scale, flash, false);
        x = ggml_add(ctx, x, project_out(ctx, attn, L.self_out_w, L.self_out_b, D));

        h = graph::layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b);
        x = ggml_add(ctx, x,
                     cached_cross_attention(ctx, h, cache, cross16, L.cross_q_w, L.cross_q_b, L.cross_out_w,
                                            L.cross_out_b, H, D, static_cast<int32_t>(l), T_enc, flash));
        x = ffn_part(ctx, x, L);
        std::snprintf(name, sizeof(name), "dec.block.%d.out", static_cast<int>(l));
        named(x, name, mark);
        if (mark) out.block_outs.push_back(x);
    }
    out.out_before_head =
        named(graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b), "dec.out_before_head", mark);
    out.logits_raw = named(matmul(ctx, w.token_embd, out.out_before_head), "dec.logits_raw", mark);
    // Runs read the raw logits even when the log-probabilities are the output.
    ggml_set_output(out.logits_raw);
    if (raw_logits) {
        out.output = out.logits_raw;
    } else {
        out.logits = named(ggml_log(ctx, ggml_soft_max(ctx, out.logits_raw)), "dec.logits", mark);
        out.output = out.logits;
    }
    ggml_set_output(out.output);
    ggml_build_forward_expand(out.graph, out.output);
}

void build_step_graph(StepGraph& out, ggml_context* ctx, const WhisperWeights& w, const WhisperHParams& hp,
                      KvCache& cache, int32_t max_n_kv, int32_t T_enc, bool flash) {
    out = StepGraph{};
    out.max_n_kv = max_n_kv;
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
        return;
    }
    if (max_n_kv > cache.n_ctx) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv,
                   cache.n_ctx);
        return;
    }
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int64_t dh = D / H;
    const int32_t cap = cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc;
    if (cache.k_self == nullptr || T_enc > cap) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: cache does not fit T_enc=%d", T_enc);
        return;
    }

    out.token_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.token_id");
    out.pos_id = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "step.pos_id");
    out.kv_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1), "step.kv_idx");
    out.self_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1), "step.mask");
    ggml_tensor* cross16 = nullptr;
    if (T_enc < cap) {
        out.cross_mask = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, cap, 1), "step.cross_mask");
        cross16 = ggml_cast(ctx, out.cross_mask, GGML_TYPE_F16);
    }
    out.graph = new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step: ggml_new_graph_custom failed");
        return;
    }
    ggml_tensor* x =
        ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, out.token_id), ggml_get_rows(ctx, w.dec_pos_emb, out.pos_id));
    const size_t es = elem(cache.k_self);
    const float scale = attention_scale(D, H);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        ggml_tensor* h = graph::layer_norm(ctx, x, L.self_norm_w, L.self_norm_b);
        ggml_tensor* q = split_heads(ctx, add_bias(ctx, matmul(ctx, L.self_q_w, h), L.self_q_b), H, D);
        ggml_tensor* k = ggml_reshape_2d(ctx, matmul(ctx, L.self_k_w, h), D, 1);
        ggml_tensor* v = ggml_reshape_2d(ctx, add_bias(ctx, matmul(ctx, L.self_v_w, h), L.self_v_b), D, 1);
        const size_t layer_off = l * static_cast<size_t>(cache.n_ctx) * D * es;
        ggml_tensor* k_rows = ggml_view_2d(ctx, cache.k_self, D, cache.n_ctx, D * es, layer_off);
        ggml_tensor* v_rows = ggml_view_2d(ctx, cache.v_self, D, cache.n_ctx, D * es, layer_off);
        ggml_build_forward_expand(out.graph, ggml_set_rows(ctx, k_rows, k, out.kv_idx));
        ggml_build_forward_expand(out.graph, ggml_set_rows(ctx, v_rows, v, out.kv_idx));
        ggml_tensor* kv_k = ggml_view_3d(ctx, cache.k_self, dh, max_n_kv, H, D * es, dh * es, layer_off);
        ggml_tensor* kv_v = ggml_view_3d(ctx, cache.v_self, dh, max_n_kv, H, D * es, dh * es, layer_off);
        ggml_tensor* attn = attention_core(ctx, q, kv_k, kv_v, out.self_mask, scale, flash, false);
        x = ggml_add(ctx, x, project_out(ctx, attn, L.self_out_w, L.self_out_b, D));

        h = graph::layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b);
        x = ggml_add(ctx, x,
                     cached_cross_attention(ctx, h, cache, cross16, L.cross_q_w, L.cross_q_b, L.cross_out_w,
                                            L.cross_out_b, H, D, static_cast<int32_t>(l), T_enc, flash));
        x = ffn_part(ctx, x, L);
    }
    x = graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    out.logits = matmul(ctx, w.token_embd, x);
    ggml_set_name(out.logits, "step.logits_raw");
    ggml_set_output(out.logits);
    ggml_build_forward_expand(out.graph, out.logits);
}

void build_cross_kv_graph_batched(DecoderGraph& out, ggml_context* ctx, const WhisperWeights& w,
                                  const WhisperHParams& hp, KvCache& cache, int32_t T_enc, int32_t n_seq) {
    out = DecoderGraph{};
    if (ctx == nullptr || T_enc < 1 || n_seq < 1) return;
    const int32_t D = hp.dec_d_model;
    if (cache.k_cross == nullptr || cache.n_cross != T_enc || cache.n_seq != n_seq) return;
    out.encoder_out = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_enc, n_seq), "dec.encoder_out");
    out.graph = new_graph(ctx, kGraphNodes);
    if (out.graph == nullptr) return;
    const size_t es = elem(cache.k_cross);
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        ggml_tensor* k = matmul(ctx, L.cross_k_w, out.encoder_out);
        ggml_tensor* v = add_bias(ctx, matmul(ctx, L.cross_v_w, out.encoder_out), L.cross_v_b);
        const size_t off = l * static_cast<size_t>(n_seq) * T_enc * D * es;
        ggml_tensor* kd = ggml_view_3d(ctx, cache.k_cross, D, T_enc, n_seq, D * es, T_enc * D * es, off);
        ggml_tensor* vd = ggml_view_3d(ctx, cache.v_cross, D, T_enc, n_seq, D * es, T_enc * D * es, off);
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, k, kd));
        ggml_build_forward_expand(out.graph, ggml_cpy(ctx, v, vd));
    }
}

void build_step_graph_batched(BatchedStepGraph& out, ggml_context* ctx, const WhisperWeights& w,
                              const WhisperHParams& hp, KvCache& cache, int32_t max_n_kv, int32_t T_enc,
                              int32_t n_seq, bool flash) {
    out = BatchedStepGraph{};
    out.max_n_kv = max_n_kv;
    out.n_seq = n_seq;
    if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || n_seq < 1) return;
    if (!flash) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper step(batched): requires flash path");
        return;
    }
    if (cache.k_self == nullptr || cache.n_seq != n_seq || cache.n_cross != T_enc || max_n_kv > cache.n_ctx) return;
    const int32_t D = hp.dec_d_model;
    const int32_t H = hp.dec_n_heads;
    const int64_t dh = D / H;
    const int64_t n_ctx = cache.n_ctx;

    out.token_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.token_ids");
    out.pos_ids = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_seq), "step.pos_ids");
    out.kv_idx = input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_seq), "step.kv_idx");
    out.self_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_seq), "step.self_mask");
    out.cross_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc, 1, 1, n_seq), "step.cross_mask");
    out.graph = new_graph(ctx, kBatchedStepNodes);
    if (out.graph == nullptr) return;

    ggml_tensor* x =
        ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, out.token_ids), ggml_get_rows(ctx, w.dec_pos_emb, out.pos_ids));
    const size_t es = elem(cache.k_self);
    const float scale = attention_scale(D, H);
    auto batched_q = [&](ggml_tensor* q2d) {
        ggml_tensor* q = ggml_reshape_3d(ctx, q2d, dh, H, n_seq);
        return ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 3, 1));  // [d_head, 1, H, n_seq]
    };
    for (size_t l = 0; l < w.dec_layers.size(); ++l) {
        const DecoderLayer& L = w.dec_layers[l];
        ggml_tensor* h = graph::layer_norm(ctx, x, L.self_norm_w, L.self_norm_b);
        ggml_tensor* k = ggml_reshape_3d(ctx, matmul(ctx, L.self_k_w, h), D, 1, n_seq);
        ggml_tensor* v = ggml_reshape_3d(ctx, add_bias(ctx, matmul(ctx, L.self_v_w, h), L.self_v_b), D, 1, n_seq);
        const size_t self_off = l * static_cast<size_t>(n_seq) * n_ctx * D * es;
        ggml_tensor* k_rows = ggml_view_3d(ctx, cache.k_self, D, n_ctx, n_seq, D * es, n_ctx * D * es, self_off);
        ggml_tensor* v_rows = ggml_view_3d(ctx, cache.v_self, D, n_ctx, n_seq, D * es, n_ctx * D * es, self_off);
        ggml_build_forward_expand(out.graph, ggml_set_rows(ctx, k_rows, k, out.kv_idx));
        ggml_build_forward_expand(out.graph, ggml_set_rows(ctx, v_rows, v, out.kv_idx));
        ggml_tensor* q = batched_q(add_bias(ctx, matmul(ctx, L.self_q_w, h), L.self_q_b));
        ggml_tensor* kv_k =
            ggml_view_4d(ctx, cache.k_self, dh, max_n_kv, H, n_seq, D * es, dh * es, n_ctx * D * es, self_off);
        ggml_tensor* kv_v =
            ggml_view_4d(ctx, cache.v_self, dh, max_n_kv, H, n_seq, D * es, dh * es, n_ctx * D * es, self_off);
        ggml_tensor* attn = ggml_flash_attn_ext(ctx, q, kv_k, kv_v, out.self_mask, scale, 0.0f, 0.0f);
        x = ggml_add(ctx, x, project_out(ctx, attn, L.self_out_w, L.self_out_b, D));

        h = graph::layer_norm(ctx, x, L.cross_norm_w, L.cross_norm_b);
        q = batched_q(add_bias(ctx, matmul(ctx, L.cross_q_w, h), L.cross_q_b));
        const size_t cross_off = l * static_cast<size_t>(n_seq) * T_enc * D * es;
        ggml_tensor* ck =
            ggml_view_4d(ctx, cache.k_cross, dh, T_enc, H, n_seq, D * es, dh * es, T_enc * D * es, cross_off);
        ggml_tensor* cv =
            ggml_view_4d(ctx, cache.v_cross, dh, T_enc, H, n_seq, D * es, dh * es, T_enc * D * es, cross_off);
        attn = ggml_flash_attn_ext(ctx, q, ck, cv, out.cross_mask, scale, 0.0f, 0.0f);
        x = ggml_add(ctx, x, project_out(ctx, attn, L.cross_out_w, L.cross_out_b, D));
        x = ffn_part(ctx, x, L);
    }
    x = graph::layer_norm(ctx, x, w.dec_final_norm_w, w.dec_final_norm_b);
    out.logits = matmul(ctx, w.token_embd, x);
    ggml_set_name(out.logits, "step.logits_raw_b");
    ggml_set_output(out.logits);
    ggml_build_forward_expand(out.graph, out.logits);
}

}  // namespace transcribe::whisper
