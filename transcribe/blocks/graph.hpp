#pragma once
// Small graph-building kit shared by the model families. Nothing here computes:
// each function adds nodes to the caller's context and returns the result.
// Shapes are in ggml order, dimension 0 fastest: [T, C, N].

#include <ggml.h>

#include <cstdint>
#include <vector>

namespace transcribe {
namespace graph {

// Names the tensor; a null tensor is passed through unnamed.
ggml_tensor* set_name(ggml_tensor* t, const char* name);

// An input set once and read by every later compute of the same graph. The allocator
// hands an input's memory to later nodes once its last reader has run, so a second
// compute would read their results; an output's memory it never hands on.
ggml_tensor* keep_input(ggml_tensor* t);

// w · x at the weight's own precision, plus b if given.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// Normalisation over dimension 0 (eps 1e-5), times weight, plus bias if given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// weight [K, C_in, C_out], x [T, C_in, N] -> [T_out, C_out, N]. No bias.
ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride, int32_t pad,
                           int32_t dilation);

// weight [K, 1, C], x [T, C, N] -> [T_out, C, N]; N >= 2 takes the direct kernel.
ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride, int32_t pad,
                              int32_t dilation);

// weight [KW, KH, C_in, C_out], x [W, H, C_in, N] -> [W_out, H_out, C_out, N].
// An F32 kernel gets F32 columns (ggml_conv_2d would round both to F16).
ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride0, int32_t stride1,
                    int32_t pad0, int32_t pad1, int32_t dilation0, int32_t dilation1);

// weight [KW, KH, 1, C], x [W, H, C, N] -> [W_out, H_out, C, N]; the im2col
// buffer keeps the weight's element type.
ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride0,
                              int32_t stride1, int32_t pad0, int32_t pad1, int32_t dilation0, int32_t dilation1);

// x [T, C, ...] * scale[C] + shift[C], broadcast over time.
ggml_tensor* apply_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);

// Relative shift of position scores [P, T, H, N]; same shape out.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);

// w2 * silu(w1 * x + b1) + b2; no norm, no residual.
ggml_tensor* feed_forward_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1,
                               ggml_tensor* w2, ggml_tensor* b2);

// x + bias, the bias running along dimension 2.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

}  // namespace graph

// len rows of dim values: sines then cosines of positions 1..len.
void make_sinusoidal_positions(std::vector<float>& out, int32_t dim, int32_t len);

namespace env {

// True when `on_name` is set; else false when `off_name` is set; else the default.
bool flag_or_default(const char* on_name, const char* off_name, bool default_value);

// Pointwise convolutions as direct products; off by default on Vulkan devices.
bool use_direct_pw_conv(const char* device_description);

}  // namespace env
}  // namespace transcribe
