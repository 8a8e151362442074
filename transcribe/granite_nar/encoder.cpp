// The block-local conformer encoder with its half-depth character CTC and
// final BPE CTC heads, and the importance-pooled BPE decode on the host.
#include <cmath>
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph_output.hpp"
#include "core/log.hpp"
#include "granite_nar/model.hpp"

namespace transcribe::granite_nar {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

ggml_tensor* output(ggml_tensor* t, const char* name) {
  ggml_set_name(t, name);
  ggml_set_output(t);
  return t;
}

// The block a capture entry names: i > 0 block i − 1, 0 block 0, i < 0 block i + L.
int32_t captured_block(int32_t index, int32_t L) { return index > 0 ? index - 1 : index == 0 ? 0 : index + L; }

}  // namespace

std::vector<int32_t> build_attention_dists(int32_t C, int32_t M) { return granite_conformer::attention_distances(C, M); }

std::vector<float> build_last_block_mask(int32_t C, int32_t rem) { return granite_conformer::last_block_mask(C, rem); }

// On bad arguments, a failed block or a missing capture the result has a null graph pointer, so a
// caller must test g.graph before use. Inputs are only declared here; their data has to be set
// once the graph is allocated.
EncoderGraph build_encoder_graph(ggml_context* ctx, const GraniteNarWeights& w, const GraniteNarHParams& hp, int32_t T) {
  EncoderGraph g;
  const int32_t C = hp.enc_context_size, H = hp.enc_hidden, L = hp.enc_n_layers;
  if (ctx == nullptr || T < 1 || C < 1) return g;
  // Rounds T up to whole blocks of C frames, so rem lies in 1..C. With T = 450 and C = 200, nb =
  // 649 / 200 = 3 and rem = 450 - 400 = 50; with T = 400, nb = 2 and rem = 200.
  const int32_t nb = (T + C - 1) / C, rem = T - (nb - 1) * C;
  g.n_blocks = nb;
  g.last_block_len = rem;
  g.mel_in = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_input_dim, T), "enc.mel_in");
  g.attention_dists =
      encdec::input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C), "enc.attention_dists");
  g.last_block_mask = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, C, C, nb), "enc.last_block_mask");
  // Zero frames that fill up the last block: 600 - 450 = 150 for 450 frames in blocks of 200. When
  // T is a multiple of C the input stays null, as there is nothing to pad.
  if (static_cast<int64_t>(nb) * C > T)
    g.zero_pad = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, static_cast<int64_t>(nb) * C - T, 1),
                                  "enc.zero_pad");
  ggml_tensor* x =
      graph::named_kept(encdec::linear(ctx, w.input_linear_w, w.input_linear_b, g.mel_in), "enc.input_linear.out");
  g.dumps.push_back(x);
  const auto& idx = hp.enc_layer_indices;
  // Slot j belongs to entry j of the index list, so the concatenation below follows the list's
  // order, and a block named twice fills two slots.
  std::vector<ggml_tensor*> captures(idx.size(), nullptr);
  const granite_conformer::BlockShape shape{H,  hp.enc_n_heads, hp.enc_head_dim, hp.enc_conv_expansion,
                                            hp.enc_conv_kernel_size, C, nb, T};
  for (int32_t b = 0; b < L; ++b) {
    granite_conformer::BlockStages stages;
    x = granite_conformer::build_block(ctx, x, w.enc_blocks[static_cast<size_t>(b)], shape, g.zero_pad,
                                       g.attention_dists, g.last_block_mask, b == 0 ? &stages : nullptr);
    if (x == nullptr) return EncoderGraph{};
    if (b == 0) {
      g.dumps.push_back(graph::named_kept(stages.post_ff1, "enc.block.0.post_ff1"));
      g.dumps.push_back(graph::named_kept(stages.post_attn, "enc.block.0.post_attn"));
      g.dumps.push_back(graph::named_kept(stages.post_conv, "enc.block.0.post_conv"));
      g.dumps.push_back(graph::named_kept(stages.post_ff2, "enc.block.0.post_ff2"));
    }
    if (b == 0 || b == L / 2 - 1 || b == L / 2 || b == L - 1) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%d.out", b);
      g.dumps.push_back(graph::named_kept(x, name));
    }
    // Half depth: with L = 16 this runs after block 7. The character probabilities are projected
    // back to H and added to x, which conditions the later blocks on them. The dump above holds x
    // before this sum, while a capture of this block holds x after it.
    if (b + 1 == L / 2) {
      g.ctc_logits = output(encdec::linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc_logits");
      ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
      // Class 0 of each frame's probabilities. The view strides over whole rows and so is not
      // contiguous, which ggml_reshape_1d requires; hence the ggml_cont.
      ggml_tensor* blank = ggml_view_2d(ctx, p, 1, T, p->nb[1], 0);
      g.mid_blank_probs = output(ggml_reshape_1d(ctx, ggml_cont(ctx, blank), T), "enc.mid_blank_probs");
      x = ggml_add(ctx, x, encdec::linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
    }
    for (size_t j = 0; j < idx.size(); ++j)
      if (captured_block(idx[j], L) == b) captures[j] = x;
  }
  if (w.ctc_bpe_w != nullptr)
    g.bpe_logits = output(encdec::linear(ctx, w.ctc_bpe_w, w.ctc_bpe_b, x), "enc.ctc_bpe_logits");
  ggml_tensor* cat = nullptr;
  // Joined along the feature axis, giving H times the number of entries per frame, which has to be
  // the input width of layer_projector_w.
  for (size_t j = 0; j < captures.size(); ++j) {
    if (captures[j] == nullptr) {
      log_printf(kErr, "granite_nar encoder: missing capture for layer index %d", idx[j]);
      return EncoderGraph{};
    }
    cat = cat == nullptr ? captures[j] : ggml_concat(ctx, cat, captures[j], 0);
  }
  if (cat == nullptr) {
    log_printf(kErr, "granite_nar encoder: missing capture for layer index %d", 0);
    return EncoderGraph{};
  }
  if (captures.size() == 1) cat = ggml_cont(ctx, cat);  // a node of its own for the output name
  g.cat_out = output(cat, "enc.cat_out");
  g.graph = encdec::new_graph(ctx, 16384);
  if (g.graph == nullptr) {
    log_printf(kErr, "granite_nar encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.cat_out);
  // The BPE logits and the blank probabilities are side branches that cat_out does not depend on,
  // so they need an expansion of their own to be computed. Nodes already in the graph are not
  // added twice.
  for (ggml_tensor* t : {g.ctc_logits, g.bpe_logits, g.mid_blank_probs})
    if (t != nullptr) ggml_build_forward_expand(g.graph, t);
  for (ggml_tensor* t : g.dumps) ggml_build_forward_expand(g.graph, t);
  return g;
}

// Each window of W frames becomes one logit row, averaged with the frames' importance as weights,
// and a greedy CTC collapse runs over the windows. logits holds T rows of V values. With T = 10
// and W = 4 the windows are frames 0-3, 4-7 and 8-9.
std::vector<int32_t> bpe_ctc_pooled_decode(const std::vector<float>& importance, const float* logits, int32_t V,
                                           int32_t T, int32_t W, int32_t blank_id) {
  std::vector<int32_t> out;
  if (V < 1 || T < 1 || W < 1) return out;
  if (importance.size() < static_cast<size_t>(T)) {
    log_printf(kErr, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
    return out;
  }
  if (V < 2) return out;
  std::vector<float> pooled(static_cast<size_t>(V));
  int32_t previous = -1;
  for (int32_t t0 = 0; t0 < T; t0 += W) {
    const int32_t t1 = std::min(t0 + W, T);
    float s = 0.0f;
    for (int32_t t = t0; t < t1; ++t) s += importance[static_cast<size_t>(t)];
    // A window with almost no weight cannot be normalised by s and counts as blank, so the same
    // class on both sides of it is emitted twice.
    if (s <= 1e-9f) {
      previous = blank_id;
      continue;
    }
    std::fill(pooled.begin(), pooled.end(), 0.0f);
    for (int32_t t = t0; t < t1; ++t) {
      const float a = importance[static_cast<size_t>(t)] / s;
      const float* row = logits + static_cast<int64_t>(t) * V;
      for (int32_t v = 0; v < V; ++v) pooled[static_cast<size_t>(v)] += a * row[v];
    }
    int32_t best = blank_id;
    float value = pooled[0];
    for (int32_t v = 1; v < V; ++v)
      if (pooled[static_cast<size_t>(v)] > value) value = pooled[static_cast<size_t>(v)], best = v;
    // Repeats and blanks are dropped. With blank 0, window winners 5, 5, 0, 5 give 4, 4, as class
    // k stands for token k - 1.
    if (best != previous && best != blank_id) out.push_back(blank_id == 0 ? best - 1 : best);
    previous = best;
  }
  return out;
}

}  // namespace transcribe::granite_nar
