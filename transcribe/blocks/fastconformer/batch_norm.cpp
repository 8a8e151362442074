/*
 * Replaces the four batch-norm tensors of each block by one scale and one shift per channel,
 * computed once on the host and stored on the backend. At run time the normalisation is then a
 * multiplication and an addition.
 */
#include <cmath>

#include "blocks/fastconformer/weights.hpp"
#include "core/log.hpp"

namespace transcribe::fastconformer {

// The blocks end up pointing into out_ctx and out_buffer, so the caller must keep both as long as
// the blocks are used. An empty block list succeeds and leaves both untouched.
transcribe_status fold_batch_norm(std::vector<ConformerBlockWeights>& blocks, int32_t d_model, ggml_backend_t backend,
                                  ContextPtr& out_ctx, BufferPtr& out_buffer, const char* who) {
  if (blocks.empty()) return TRANSCRIBE_STATUS_OK;
  // Room for two tensor headers per block; no_alloc keeps the data out of this context, and the
  // backend buffer below holds it.
  ggml_init_params ip{2 * blocks.size() * ggml_tensor_overhead() + 256, nullptr, true};
  out_ctx.reset(ggml_init(ip));
  if (out_ctx == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  std::vector<ggml_tensor*> made;
  for (size_t i = 0; i < 2 * blocks.size(); ++i)
    made.push_back(ggml_new_tensor_1d(out_ctx.get(), GGML_TYPE_F32, d_model));
  out_buffer.reset(ggml_backend_alloc_ctx_tensors(out_ctx.get(), backend));
  if (out_buffer == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  const size_t D = static_cast<size_t>(d_model);
  std::vector<float> g(D), b(D), mu(D), var(D), scale(D), shift(D);
  for (size_t i = 0; i < blocks.size(); ++i) {
    ConformerBlockWeights& w = blocks[i];
    ggml_tensor* src[4] = {w.bn_w, w.bn_b, w.bn_mean, w.bn_var};
    std::vector<float>* dst[4] = {&g, &b, &mu, &var};
    for (int k = 0; k < 4; ++k) {
      // Folding reads d_model floats; a tensor of another size or type cannot be folded.
      if (src[k] == nullptr || src[k]->type != GGML_TYPE_F32 || ggml_nelements(src[k]) != d_model) {
        log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: batch-norm tensor of block %zu is not %d F32 values", who, i,
                   d_model);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
      }
      ggml_backend_tensor_get(src[k], dst[k]->data(), 0, D * sizeof(float));
    }
    for (size_t d = 0; d < D; ++d) {
      // g * (x - mu) / sqrt(var + eps) + b is rewritten as x * scale + shift. With g = 2, b = 1,
      // mu = 3 and var = 4, scale is about 1 and shift about -2, so x = 5 gives 3 either way. The
      // small term keeps the division finite at zero variance.
      scale[d] = g[d] / std::sqrt(var[d] + 1e-5f);
      shift[d] = b[d] - mu[d] * scale[d];
    }
    ggml_backend_tensor_set(made[2 * i], scale.data(), 0, D * sizeof(float));
    ggml_backend_tensor_set(made[2 * i + 1], shift.data(), 0, D * sizeof(float));
    w.bn_scale = made[2 * i];
    w.bn_shift = made[2 * i + 1];
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::fastconformer
