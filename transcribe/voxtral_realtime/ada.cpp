// Time conditioning: each decoder layer's feed-forward norm weight scaled by
// (1 + s_l(n)), s_l a two-layer projection of a sinusoidal embedding of the
// delay n. Computed once per session and delay, not per token.
#include <cmath>

#include "core/log.hpp"
#include "kernels/gelu.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Produces s.ada_scale, a [Hd, L] tensor on the primary backend whose column l is the scaled
// feed-forward norm of decoder layer l. compute_ada_scales reads the inverse frequencies back to
// the host, forms the embedding, runs a short-lived graph for the projections, multiplies in the
// norm weights on the CPU and uploads the product. The result stays in the session beside the
// delay it belongs to, and the decoder graphs take it as an input, so it has to be computed before
// they run.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// The buffer is released before the context that describes its tensor, and the pointer is cleared
// because it points into that context. A null ada_scale makes the next compute_ada_scales start
// afresh.
void free_ada(Session& s) {
  s.ada_buffer.reset();
  s.ada_ctx.reset();
  s.ada_scale = nullptr;
}

// [Hd, L]: column l is W2_l · gelu(W1_l · t).
ggml_tensor* build_scales(ggml_context* ctx, const Weights& w, ggml_tensor* t) {
  ggml_tensor* all = nullptr;
  for (const DecoderLayerWeights& L : w.dec_layers) {
    ggml_tensor* h = graph::gelu_erf(ctx, encdec::matmul(ctx, L.ada1, t));
    ggml_tensor* col = encdec::matmul(ctx, L.ada2, h);
    // Each concat along dimension 1 appends one layer, which puts layer l at float offset l * Hd
    // when the result is read back.
    all = all == nullptr ? col : ggml_concat(ctx, all, col, 1);
  }
  return all;
}

}  // namespace

// Cosines fill the first half and sines the second: width 4, frequencies {1, 0.1} and delay 6 give
// cos 6, cos 0.6, sin 6, sin 0.6. Entries without a frequency, such as the last one of an odd
// width, stay zero.
std::vector<float> time_embedding(const std::vector<float>& inv_freq, int32_t delay, int32_t width) {
  std::vector<float> e(static_cast<size_t>(width), 0.0f);
  const size_t h = static_cast<size_t>(width / 2);
  for (size_t i = 0; i < h && i < inv_freq.size(); ++i) {
    const double a = static_cast<double>(inv_freq[i]) * delay;
    e[i] = static_cast<float>(std::cos(a));
    e[h + i] = static_cast<float>(std::sin(a));
  }
  return e;
}

transcribe_status compute_ada_scales(Session& s, const Model& m, int32_t delay) {
  // Only the delay is compared, not the model, so a session has to stay with one model.
  if (s.ada_scale != nullptr && s.ada_delay == delay) return TRANSCRIBE_STATUS_OK;
  const HParams& hp = m.hparams;
  const Weights& w = m.weights;
  const int64_t Hd = hp.dec_hidden, L = hp.dec_n_layers;
  std::vector<float> inv_freq(static_cast<size_t>(hp.time_dim / 2));
  ggml_backend_tensor_get(w.time_inv_freq, inv_freq.data(), 0, inv_freq.size() * sizeof(float));
  const std::vector<float> e = time_embedding(inv_freq, delay, static_cast<int32_t>(Hd));

  free_ada(s);
  // The context has no_alloc set and holds tensor metadata only; the data lives in the backend
  // buffer allocated below.
  s.ada_ctx.reset(ggml_init({4 * ggml_tensor_overhead(), nullptr, true}));
  if (s.ada_ctx == nullptr) {
    log_printf(kErr, "voxtral_realtime: ada-scale context allocation failed — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  s.ada_scale = ggml_new_tensor_2d(s.ada_ctx.get(), GGML_TYPE_F32, Hd, L);
  ggml_set_name(s.ada_scale, "ada.scale_all");
  s.ada_buffer.reset(ggml_backend_alloc_ctx_tensors(s.ada_ctx.get(), m.backend_selection.primary));
  if (s.ada_buffer == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

  encdec::GraphCtx g;
  if (!encdec::reset_graph_ctx(g, 16u * 1024 * 1024)) {
    log_printf(kErr, "voxtral_realtime: ada-scale compute context allocation failed — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  ggml_tensor* t = encdec::input(ggml_new_tensor_1d(g, GGML_TYPE_F32, Hd), "ada.time_embed");
  ggml_tensor* out = build_scales(g, w, t);
  ggml_set_output(out);
  ggml_cgraph* gf = encdec::new_graph(g, 2048);
  transcribe_status st = gf != nullptr ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (st == TRANSCRIBE_STATUS_OK) {
    ggml_build_forward_expand(gf, out);
    st = alloc_graph(s, m, gf, "voxtral_realtime: ada-scale graph allocation failed — out of memory.");
  }
  std::vector<float> scales(static_cast<size_t>(Hd * L));
  if (st == TRANSCRIBE_STATUS_OK) {
    // The input has no memory until alloc_graph has run, so the embedding can be written only now.
    upload(t, e.data(), e.size());
    st = compute_graph(s, gf, nullptr);
  }
  // Read back before g is reset, because out lives in that context.
  if (st == TRANSCRIBE_STATUS_OK) ggml_backend_tensor_get(out, scales.data(), 0, scales.size() * sizeof(float));
  g.reset();
  if (st != TRANSCRIBE_STATUS_OK) return st;
  std::vector<float> norm(static_cast<size_t>(Hd));
  for (int64_t l = 0; l < L; ++l) {
    ggml_backend_tensor_get(w.dec_layers[static_cast<size_t>(l)].ffn_norm, norm.data(), 0, norm.size() * sizeof(float));
    for (int64_t j = 0; j < Hd; ++j) {
      float& v = scales[static_cast<size_t>(l * Hd + j)];
      // A projected 0.25 with a norm of 0.8 becomes 1.25 * 0.8 = 1.0, while a projected 0 leaves
      // the norm weight as it was.
      v = (1.0f + v) * norm[static_cast<size_t>(j)];
    }
  }
  upload(s.ada_scale, scales.data(), scales.size());
  s.ada_delay = delay;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
