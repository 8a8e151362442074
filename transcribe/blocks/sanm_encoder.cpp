// Binding and building the two-stack SANM encoder.
#include <cstdio>

#include "blocks/dump.hpp"
#include "blocks/graph_output.hpp"
#include "blocks/sanm.hpp"

namespace transcribe::sanm {

namespace {

using gguf::TensorKind;

// Sizes the stack and binds its layers in order, stopping at the first failure. A count of zero or
// less gives an empty stack, as for the main layers when n_blocks is 1. The pattern takes the
// layer index: "enc.encoders.%d" with i = 3 gives the prefix "enc.encoders.3".
bool bind_stack(gguf::TensorBinder& b, const char* pattern, int32_t n, const EncoderShape& s,
                std::vector<LayerWeights>& out) {
  out.assign(static_cast<size_t>(n > 0 ? n : 0), {});
  for (int32_t i = 0; i < n && b.ok; ++i) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, pattern, i);
    // The result can be dropped because the loop condition and the final return both read b.ok.
    bind_layer(b, prefix, s.d_model, s, out[static_cast<size_t>(i)]);
  }
  return b.ok;
}

}  // namespace

// Only the attention norm and the input side of qkv use d_in; everything after the projection is
// d_model wide, which lets the first layer share this code. Single lookups are not checked, so on
// false some of out's pointers may be unusable.
bool bind_layer(gguf::TensorBinder& b, const char* prefix, int64_t d_in, const EncoderShape& s, LayerWeights& out) {
  const int64_t D = s.d_model, F = s.d_ff;
  auto get = [&](const char* suffix, TensorKind kind, std::initializer_list<int64_t> shape) {
    char name[128];
    std::snprintf(name, sizeof name, "%s%s", prefix, suffix);
    return b.get(name, kind, shape);
  };
  out.norm_attn_w = get(".norm_attn.weight", TensorKind::f32, {d_in});
  out.norm_attn_b = get(".norm_attn.bias", TensorKind::f32, {d_in});
  out.qkv_w = get(".attn.qkv.weight", TensorKind::matrix, {d_in, 3 * D});
  out.qkv_b = get(".attn.qkv.bias", TensorKind::f32, {3 * D});
  out.attn_out_w = get(".attn.out.weight", TensorKind::matrix, {D, D});
  out.attn_out_b = get(".attn.out.bias", TensorKind::f32, {D});
  // The kernel extent comes from the shape record, whereas the graph pads by Config's fsmn_kernel;
  // the two must agree for the convolution to keep the number of frames.
  out.fsmn_w = get(".attn.fsmn.weight", TensorKind::f32_f16, {s.kernel, 1, D});
  out.norm_ffn_w = get(".norm_ffn.weight", TensorKind::f32, {D});
  out.norm_ffn_b = get(".norm_ffn.bias", TensorKind::f32, {D});
  out.fc1_w = get(".ffn.fc1.weight", TensorKind::matrix, {D, F});
  out.fc1_b = get(".ffn.fc1.bias", TensorKind::f32, {F});
  out.fc2_w = get(".ffn.fc2.weight", TensorKind::matrix, {F, D});
  out.fc2_b = get(".ffn.fc2.bias", TensorKind::f32, {D});
  return b.ok;
}

bool bind_encoder(gguf::TensorBinder& b, const EncoderShape& s, EncoderWeights& out) {
  if (!bind_layer(b, "enc.encoders0.0", s.d_input, s, out.encoders0)) return false;
  // encoders0 is the first of the n_blocks layers, so 50 blocks leave 49 here.
  if (!bind_stack(b, "enc.encoders.%d", s.n_blocks - 1, s, out.encoders)) return false;
  out.after_norm_w = b.get("enc.after_norm.weight", TensorKind::f32, {s.d_model});
  out.after_norm_b = b.get("enc.after_norm.bias", TensorKind::f32, {s.d_model});
  if (!bind_stack(b, "enc.tp_encoders.%d", s.tp_blocks, s, out.tp_encoders)) return false;
  // Looked up even when tp_blocks is 0, since build_encoder applies this norm in every case.
  out.tp_norm_w = b.get("enc.tp_norm.weight", TensorKind::f32, {s.d_model});
  out.tp_norm_b = b.get("enc.tp_norm.bias", TensorKind::f32, {s.d_model});
  return b.ok;
}

ggml_tensor* build_stack(ggml_context* ctx, ggml_tensor* x, const std::vector<LayerWeights>& layers, const Config& c,
                         const char* prefix) {
  const auto n = static_cast<int32_t>(layers.size());
  for (int32_t i = 0; i < n; ++i) {
    x = build_encoder_layer(ctx, x, layers[static_cast<size_t>(i)], c);
    // With 49 layers this picks 0, 24 and 48; short stacks make the picks coincide, and an empty
    // one returns x untouched.
    if (i == 0 || i == n / 2 || i == n - 1) {
      char name[64];
      std::snprintf(name, sizeof name, "%s.%d.out", prefix, i);
      // ggml copies the name into the tensor, so the local buffer may go out of scope.
      graph::named_kept(x, name);
    }
  }
  return x;
}

// The first layer must come first, as it brings the input from d_input to the d_model width the
// others expect. Both stacks share one Config, so the masks have to fit the same T and N
// throughout.
ggml_tensor* build_encoder(ggml_context* ctx, ggml_tensor* x, const EncoderWeights& w, const Config& c) {
  x = graph::named_kept(build_first_encoder_layer(ctx, x, w.encoders0, c), "enc.encoders0.0.out");
  x = build_stack(ctx, x, w.encoders, c, "enc.encoders");
  x = graph::named_kept(layer_norm(ctx, x, w.after_norm_w, w.after_norm_b), "enc.after_norm.out");
  x = build_stack(ctx, x, w.tp_encoders, c, "enc.tp_encoders");
  return graph::named_kept(layer_norm(ctx, x, w.tp_norm_w, w.tp_norm_b), "enc.tp_norm.out");
}

}  // namespace transcribe::sanm
