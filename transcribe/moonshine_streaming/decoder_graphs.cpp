// The graphs that keep a stream's cross keys and values: projected frame by
// frame as frames are finished, and put in the cache together before a decode.
#include <cstdio>

#include "blocks/encdec.hpp"
#include "core/log.hpp"
#include "moonshine_streaming/graphs.hpp"

namespace transcribe::moonshine_streaming {

using encdec::input;
using encdec::matmul;
using encdec::new_graph;

// The stack keeps the address of w.dec_layers, not a copy, so w must outlive it and the layer
// vector must stay in place.
DecoderStack decoder_stack(const Weights& w, const HParams& hp) {
  const encdec::DecoderShape shape = encdec::decoder_shape(hp, hp.dec_head_dim);
  return DecoderStack{&w.dec_layers, w.token_embd, w.dec_final_norm, w.lm_head, shape, "moonshine_streaming"};
}

// Projects n adapted frames through every decoder layer's cross-attention key and value matrices.
// Each output column depends on its own input frame alone, so frames may be projected in pieces
// and the results appended. Test the graph pointer for success: the input can be set even when it
// is null.
CrossKvProjGraph build_cross_kv_proj(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t n) {
  CrossKvProjGraph g;
  if (ctx == nullptr || n < 1) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: invalid arg (ctx=%p, n_frames=%d)",
               static_cast<void*>(ctx), n);
    return g;
  }
  g.input = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.dec_d_model, n), "dec.encoder_in_adapted.proj");
  ggml_cgraph* gf = new_graph(ctx, 4096);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: ggml_new_graph_custom failed");
    return g;
  }
  for (size_t l = 0; l < w.dec_layers.size(); ++l) {
    char name[64];
    ggml_tensor* k = matmul(ctx, w.dec_layers[l].cross_k, g.input);
    std::snprintf(name, sizeof(name), "xkv.proj.k.%zu", l);
    ggml_set_name(k, name);
    ggml_tensor* v = matmul(ctx, w.dec_layers[l].cross_v, g.input);
    std::snprintf(name, sizeof(name), "xkv.proj.v.%zu", l);
    ggml_set_name(v, name);
    // Nothing in the graph consumes k and v. The output flag keeps the allocator from reusing
    // their memory before the caller has read them back.
    ggml_set_output(k);
    ggml_set_output(v);
    g.k.push_back(k);
    g.v.push_back(v);
    ggml_build_forward_expand(gf, k);
    ggml_build_forward_expand(gf, v);
  }
  g.graph = gf;
  return g;
}

// Copies host-side keys and values for T frames into the cache. Layers lie back to back with a
// stride of D * T, so a new T moves every layer but the first: all layers have to be written
// together and read with the same T. The cache tensors need room for D * T * dec_n_layers
// elements.
CrossKvCommitGraph build_cross_kv_commit(ggml_context* ctx, const HParams& hp, const KvCache& kv, int32_t T) {
  CrossKvCommitGraph g;
  if (T <= 0 || ctx == nullptr || kv.k_cross == nullptr || kv.v_cross == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: invalid arg (ctx=%p, T_enc=%d, cache=%s)",
               static_cast<void*>(ctx), T, kv.k_cross == nullptr || kv.v_cross == nullptr ? "null" : "ok");
    return g;
  }
  ggml_cgraph* gf = new_graph(ctx, 4096);
  if (gf == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: ggml_new_graph_custom failed");
    return g;
  }
  const int64_t D = hp.dec_d_model, n = D * T;
  // Taken from the key tensor and used for both offsets, so keys and values must share one element
  // type. ggml_cpy converts the F32 inputs if that type differs.
  const size_t es = ggml_element_size(kv.k_cross);
  for (int32_t l = 0; l < hp.dec_n_layers; ++l) {
    char name[64];
    std::snprintf(name, sizeof(name), "xkv.commit.k_in.%d", l);
    ggml_tensor* k = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
    std::snprintf(name, sizeof(name), "xkv.commit.v_in.%d", l);
    ggml_tensor* v = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T), name);
    // A byte offset: with D = 320, T = 10 and 2-byte elements, layer 2 starts at 2 * 3200 * 2 =
    // 12800.
    const size_t off = static_cast<size_t>(l) * n * es;
    ggml_build_forward_expand(gf, ggml_cpy(ctx, k, ggml_view_1d(ctx, kv.k_cross, n, off)));
    ggml_build_forward_expand(gf, ggml_cpy(ctx, v, ggml_view_1d(ctx, kv.v_cross, n, off)));
    g.k_in.push_back(k);
    g.v_in.push_back(v);
  }
  g.graph = gf;
  return g;
}

}  // namespace transcribe::moonshine_streaming
