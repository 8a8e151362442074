/*
 * Fills the encoder's weight table from a ggml context and hands it to the shared conformer
 * builders. bind_encoder_weights asks a Binder for the pre-encoder tensors and then each block's,
 * with shapes computed from HParams; a failure is read from the binder's ok flag.
 * pre_encode_weights and layer_weights then copy the handles into the builders' structs. Binding
 * leaves bn_scale and bn_shift null, so the batch-norm fold has to run before layer_weights.
 */
#include "blocks/fastconformer/weights.hpp"

#include <string>

#include "core/weights.hpp"
#include "kernels/q8_groups.hpp"

namespace transcribe::fastconformer {

namespace {

using Types = gguf::TensorKind;

std::string block_name(int i, const char* suffix) { return "enc.blocks." + std::to_string(i) + "." + suffix; }

// Shapes are in ggml order, input width first: {D, F} maps D values to F. H must not be zero,
// because D / H is taken below.
void bind_block(Binder& b, const HParams& hp, int i, ConformerBlockWeights& w) {
  const int64_t D = hp.d_model, F = hp.d_ff, H = hp.n_heads, K = hp.conv_kernel;
  auto n = [&](const char* s) { return block_name(i, s); };
  w.norm_ff1_w = b.bind(n("norm_ff1.weight"), Types::f32, {D});
  w.norm_ff1_b = b.bind(n("norm_ff1.bias"), Types::f32, {D});
  w.ff1_linear1_w = b.bind(n("ff1.linear1.weight"), Types::matrix, {D, F});
  w.ff1_linear2_w = b.bind(n("ff1.linear2.weight"), Types::matrix, {F, D});
  w.norm_attn_w = b.bind(n("norm_attn.weight"), Types::f32, {D});
  w.norm_attn_b = b.bind(n("norm_attn.bias"), Types::f32, {D});
  w.linear_q_w = b.bind(n("attn.linear_q.weight"), Types::matrix, {D, D});
  w.linear_k_w = b.bind(n("attn.linear_k.weight"), Types::matrix, {D, D});
  w.linear_v_w = b.bind(n("attn.linear_v.weight"), Types::matrix, {D, D});
  w.linear_out_w = b.bind(n("attn.linear_out.weight"), Types::matrix, {D, D});
  w.linear_pos_w = b.bind(n("attn.linear_pos.weight"), Types::matrix, {D, D});
  // One bias vector per head: D = 512 and H = 8 give the shape {64, 8}.
  w.pos_bias_u = b.bind(n("attn.pos_bias_u"), Types::f32, {D / H, H});
  w.pos_bias_v = b.bind(n("attn.pos_bias_v"), Types::f32, {D / H, H});
  w.norm_conv_w = b.bind(n("norm_conv.weight"), Types::f32, {D});
  w.norm_conv_b = b.bind(n("norm_conv.bias"), Types::f32, {D});
  // Puts out 2 * D channels while the depthwise kernel after it takes D, so the gate between them
  // halves the width again.
  w.pointwise1_w = b.bind(n("conv.pointwise1.weight"), Types::f32_f16, {1, D, 2 * D});
  w.depthwise_w = b.bind(n("conv.depthwise.weight"), Types::f32_f16, {K, 1, D});
  w.pointwise2_w = b.bind(n("conv.pointwise2.weight"), Types::f32_f16, {1, D, D});
  w.bn_w = b.bind(n("conv.bn.weight"), Types::f32, {D});
  w.bn_b = b.bind(n("conv.bn.bias"), Types::f32, {D});
  // With layer norm the scale and bias sit under the same conv.bn names, but no running statistics
  // are asked for; bn_mean and bn_var then stay null.
  if (hp.conv_norm_type == ConvNormType::batch_norm) {
    w.bn_mean = b.bind(n("conv.bn.running_mean"), Types::f32, {D});
    w.bn_var = b.bind(n("conv.bn.running_var"), Types::f32, {D});
  }
  w.norm_ff2_w = b.bind(n("norm_ff2.weight"), Types::f32, {D});
  w.norm_ff2_b = b.bind(n("norm_ff2.bias"), Types::f32, {D});
  w.ff2_linear1_w = b.bind(n("ff2.linear1.weight"), Types::matrix, {D, F});
  w.ff2_linear2_w = b.bind(n("ff2.linear2.weight"), Types::matrix, {F, D});
  w.norm_out_w = b.bind(n("norm_out.weight"), Types::f32, {D});
  w.norm_out_b = b.bind(n("norm_out.bias"), Types::f32, {D});
  // Without use_bias the handles below stay null, meaning no bias. The norms' biases above are
  // bound in either case.
  if (!hp.use_bias) return;
  w.ff1_linear1_b = b.bind(n("ff1.linear1.bias"), Types::f32, {F});
  w.ff1_linear2_b = b.bind(n("ff1.linear2.bias"), Types::f32, {D});
  w.linear_q_b = b.bind(n("attn.linear_q.bias"), Types::f32, {D});
  w.linear_k_b = b.bind(n("attn.linear_k.bias"), Types::f32, {D});
  w.linear_v_b = b.bind(n("attn.linear_v.bias"), Types::f32, {D});
  w.linear_out_b = b.bind(n("attn.linear_out.bias"), Types::f32, {D});
  w.pointwise1_b = b.bind(n("conv.pointwise1.bias"), Types::f32, {2 * D});
  w.depthwise_b = b.bind(n("conv.depthwise.bias"), Types::f32, {D});
  w.pointwise2_b = b.bind(n("conv.pointwise2.bias"), Types::f32, {D});
  w.ff2_linear1_b = b.bind(n("ff2.linear1.bias"), Types::f32, {F});
  w.ff2_linear2_b = b.bind(n("ff2.linear2.bias"), Types::f32, {D});
}

// conv.0 turns the single input channel into C. conv.2 and conv.5 have one input channel per
// filter, so they are depthwise, and the 1 x 1 kernels of conv.3 and conv.6 mix the channels after
// them.
void bind_encoder(Binder& b, const HParams& hp, Weights& w) {
  const int64_t C = hp.subsampling_channels, D = hp.d_model;
  w.conv0_w = b.bind("enc.pre_encode.conv.0.weight", Types::f32_f16, {3, 3, 1, C});
  w.conv0_b = b.bind("enc.pre_encode.conv.0.bias", Types::f32, {C});
  w.conv2_w = b.bind("enc.pre_encode.conv.2.weight", Types::f32_f16, {3, 3, 1, C});
  w.conv2_b = b.bind("enc.pre_encode.conv.2.bias", Types::f32, {C});
  w.conv3_w = b.bind("enc.pre_encode.conv.3.weight", Types::f32_f16, {1, 1, C, C});
  w.conv3_b = b.bind("enc.pre_encode.conv.3.bias", Types::f32, {C});
  w.conv5_w = b.bind("enc.pre_encode.conv.5.weight", Types::f32_f16, {3, 3, 1, C});
  w.conv5_b = b.bind("enc.pre_encode.conv.5.bias", Types::f32, {C});
  w.conv6_w = b.bind("enc.pre_encode.conv.6.weight", Types::f32_f16, {1, 1, C, C});
  w.conv6_b = b.bind("enc.pre_encode.conv.6.bias", Types::f32, {C});
  // The projection reads all channels and bins of a frame as one row: C = 256 with 10 bins left
  // makes its input 2560 wide.
  w.out_w = b.bind("enc.pre_encode.out.weight", Types::matrix, {C * subsampled_bins(hp), D});
  w.out_b = b.bind("enc.pre_encode.out.bias", Types::f32, {D});
  // Resets each block, so handles from an earlier bind, folded ones included, are dropped. b.ok is
  // tested between blocks: after a failure the later blocks keep null handles.
  w.blocks.assign(static_cast<size_t>(hp.n_layers), {});
  for (int i = 0; i < hp.n_layers && b.ok; ++i) bind_block(b, hp, i, w.blocks[static_cast<size_t>(i)]);
}

}  // namespace

transcribe_status bind_encoder_weights(ggml_context* ctx, const HParams& hp, Weights& w,
                                       const char* prefix, const char* who) {
  if (ctx == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // A std::string cannot be built from a null pointer, hence the replacement.
  Binder b{{ctx, who}, prefix != nullptr ? prefix : ""};
  bind_encoder(b, hp, w);
  return b.ok ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

// The initialisers are positional and must follow the field order of conformer::PreEncodeWeights;
// as they are all tensor pointers, a swapped pair would still compile.
conformer::PreEncodeWeights pre_encode_weights(const Weights& w) {
  return {w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b, w.conv3_w, w.conv3_b,
          w.conv5_w, w.conv5_b, w.conv6_w, w.conv6_b, w.out_w,   w.out_b};
}

conformer::LayerWeights layer_weights(const ConformerBlockWeights& b, const HParams& hp) {
  conformer::LayerWeights w;
  w.norm_ff1_w = b.norm_ff1_w, w.norm_ff1_b = b.norm_ff1_b;
  w.ff1_w1 = b.ff1_linear1_w, w.ff1_b1 = b.ff1_linear1_b, w.ff1_w2 = b.ff1_linear2_w, w.ff1_b2 = b.ff1_linear2_b;
  w.norm_att_w = b.norm_attn_w, w.norm_att_b = b.norm_attn_b;
  w.wq = b.linear_q_w, w.bq = b.linear_q_b, w.wk = b.linear_k_w, w.bk = b.linear_k_b;
  w.wv = b.linear_v_w, w.bv = b.linear_v_b, w.wo = b.linear_out_w, w.bo = b.linear_out_b;
  w.linear_pos = b.linear_pos_w, w.pos_bias_u = b.pos_bias_u, w.pos_bias_v = b.pos_bias_v;
  w.norm_conv_w = b.norm_conv_w, w.norm_conv_b = b.norm_conv_b;
  w.pw1_w = b.pointwise1_w, w.pw1_b = b.pointwise1_b, w.dw_w = b.depthwise_w, w.dw_b = b.depthwise_b;
  w.pw2_w = b.pointwise2_w, w.pw2_b = b.pointwise2_b;
  // Null until the fold has filled them; a view copied before that does not pick them up later.
  w.bn_scale = b.bn_scale, w.bn_shift = b.bn_shift;
  // The comma keeps both assignments under the if. With batch norm the conv_ln handles stay at
  // their defaults.
  if (hp.conv_norm_type == ConvNormType::layer_norm) w.conv_ln_w = b.bn_w, w.conv_ln_b = b.bn_b;
  w.norm_ff2_w = b.norm_ff2_w, w.norm_ff2_b = b.norm_ff2_b;
  w.ff2_w1 = b.ff2_linear1_w, w.ff2_b1 = b.ff2_linear1_b, w.ff2_w2 = b.ff2_linear2_w, w.ff2_b2 = b.ff2_linear2_b;
  w.norm_out_w = b.norm_out_w, w.norm_out_b = b.norm_out_b;
  return w;
}

// Matches by pointer, so t must be the very tensor that was bound. Convolution kernels and the
// pre-encoder's out_w are not listed and give false.
bool adopt_grouped_weight(const Weights& w, ggml_tensor* t) {
  for (const ConformerBlockWeights& b : w.blocks)
    for (const ggml_tensor* p : {b.ff1_linear1_w, b.ff1_linear2_w, b.linear_q_w, b.linear_k_w, b.linear_v_w,
                                 b.linear_out_w, b.linear_pos_w, b.ff2_linear1_w, b.ff2_linear2_w})
      if (p == t) return graph::adopt_q8_grouped(t);
  return false;
}

}  // namespace transcribe::fastconformer
