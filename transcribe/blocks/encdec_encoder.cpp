/*
 * Adds an encoder layer's feed-forward with its residual, and builds the graph around the
 * encoder's final tensor.
 */
#include "blocks/encdec_encoder.hpp"

#include "blocks/encdec.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "kernels/gelu.hpp"

namespace transcribe::encdec {

ggml_tensor* encoder_feed_forward(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& L) {
  ggml_tensor* h = graph::layer_norm(ctx, x, L.norm_ffn, nullptr);
  return ggml_add(ctx, x, linear(ctx, L.fc2_w, L.fc2_b, graph::gelu_erf(ctx, linear(ctx, L.fc1_w, L.fc1_b, h))));
}

ggml_cgraph* encoder_graph(ggml_context* ctx, ggml_tensor* output, const char* who) {
  // The mark has to be set before the graph is allocated, so that the allocator does not reuse the
  // result's memory.
  ggml_set_output(output);
  ggml_cgraph* gf = new_graph(ctx, 8192);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_new_graph_custom failed", who);
    return nullptr;
  }
  ggml_build_forward_expand(gf, output);
  return gf;
}

}  // namespace transcribe::encdec
