/*
 * Small graph-building helpers shared by the model blocks: products, norms, convolutions and the
 * relative-position shift, plus a host-side position table and switches read from the environment.
 * The graph functions only add nodes to ctx; nothing is computed until the graph runs. Several
 * convolutions are spelled out as im2col, which lays each window out as a column, followed by a
 * matrix product, and they reshape their inputs, which must therefore be contiguous.
 */
#include "blocks/graph.hpp"

#include "core/backend.hpp"
#include "kernels/matvec.hpp"

#include <cmath>
#include <cstring>

namespace transcribe {
namespace graph {

// Passes null through and returns t, so it can wrap an expression.
ggml_tensor* set_name(ggml_tensor* t, const char* name) {
    if (t != nullptr) ggml_set_name(t, name);
    return t;
}

ggml_tensor* keep_input(ggml_tensor* t) {
    // The output flag stops the graph allocator from reusing this tensor's memory for later nodes,
    // so it can still be read after the run.
    ggml_set_output(t);
    return t;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return weight_product(ctx, w, b, x);
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
    ggml_tensor* y = ggml_mul(ctx, ggml_norm(ctx, x, 1e-5f), weight);
    return bias != nullptr ? ggml_add(ctx, y, bias) : y;
}

ggml_tensor* conv1d_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride, int32_t pad,
                           int32_t dilation) {
    const ggml_type wtype = weight->type;
    // Gives [K * C_in, T_out, N] in the weight's own type. T = 100 with K = 3, stride 2, padding 1
    // and dilation 1 gives T_out = 50.
    ggml_tensor* cols = ggml_im2col(ctx, weight, x, stride, 0, pad, 0, dilation, 0, false, wtype);
    const int64_t k_cin = weight->ne[0] * weight->ne[1];
    const int64_t c_out = weight->ne[2];
    const int64_t t_out = cols->ne[1];
    const int64_t n = cols->ne[2];
    ggml_tensor* w2 = ggml_reshape_2d(ctx, weight, k_cin, c_out);
    if (n == 1) {
        // With one batch item the windows go first, so the product comes out as [T_out, C_out] and
        // needs no permute. The batched path below has the channels first and must swap them. F32
        // precision is requested for F16 operands in both.
        ggml_tensor* prod = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, k_cin, t_out), w2);
        if (wtype == GGML_TYPE_F16) ggml_mul_mat_set_prec(prod, GGML_PREC_F32);
        return ggml_reshape_3d(ctx, prod, t_out, c_out, 1);
    }
    ggml_tensor* prod = ggml_mul_mat(ctx, w2, cols);  // [C_out, T_out, N]
    if (wtype == GGML_TYPE_F16) ggml_mul_mat_set_prec(prod, GGML_PREC_F32);
    return ggml_cont(ctx, ggml_permute(ctx, prod, 1, 0, 2, 3));
}

ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride, int32_t pad,
                              int32_t dilation) {
    const int64_t T = x->ne[0];
    const int64_t C = x->ne[1];
    const int64_t N = x->ne[2];
    // For a single item the channels take the batch dimension, so the product pairs channel c's
    // windows with kernel c. Larger batches go through the direct 2-D depthwise operator as images
    // of height 1, with the kernel cast to F32.
    if (N < 2) {
        ggml_tensor* xr = ggml_reshape_4d(ctx, x, T, 1, C, N);
        ggml_tensor* cols = ggml_im2col(ctx, weight, xr, stride, 0, pad, 0, dilation, 0, false, weight->type);
        ggml_tensor* prod = ggml_mul_mat(ctx, cols, weight);  // [T_out, 1, C]
        return ggml_reshape_3d(ctx, prod, prod->ne[0], C, 1);
    }
    const int64_t K = weight->ne[0];
    ggml_tensor* w = weight->type == GGML_TYPE_F32 ? weight : ggml_cast(ctx, weight, GGML_TYPE_F32);
    w = ggml_reshape_4d(ctx, w, K, 1, 1, C);
    ggml_tensor* xr = ggml_reshape_4d(ctx, x, T, 1, C, N);
    ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, w, xr, stride, 1, pad, 0, dilation, 1);
    return ggml_reshape_3d(ctx, y, y->ne[0], C, N);
}

ggml_tensor* conv2d(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride0, int32_t stride1,
                    int32_t pad0, int32_t pad1, int32_t dilation0, int32_t dilation1) {
    // Other weight types go to ggml's own operator. The F32 path puts the windows first in the
    // product, so the channels end up last and are moved back in front of N by the permute.
    if (weight->type != GGML_TYPE_F32)
        return ggml_conv_2d(ctx, weight, x, stride0, stride1, pad0, pad1, dilation0, dilation1);
    // cols [KW KH C_in, W_out, H_out, N]
    ggml_tensor* cols =
        ggml_im2col(ctx, weight, x, stride0, stride1, pad0, pad1, dilation0, dilation1, true, GGML_TYPE_F32);
    const int64_t k = cols->ne[0], w_out = cols->ne[1], h_out = cols->ne[2], n = cols->ne[3];
    const int64_t c_out = weight->ne[3];
    ggml_tensor* prod = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, k, w_out * h_out * n),
                                     ggml_reshape_2d(ctx, weight, k, c_out));  // [W_out H_out N, C_out]
    prod = ggml_reshape_4d(ctx, prod, w_out, h_out, n, c_out);
    return ggml_cont(ctx, ggml_permute(ctx, prod, 0, 1, 3, 2));
}

ggml_tensor* conv2d_dw_im2col(ggml_context* ctx, ggml_tensor* weight, ggml_tensor* x, int32_t stride0,
                              int32_t stride1, int32_t pad0, int32_t pad1, int32_t dilation0, int32_t dilation1) {
    const int64_t KW = weight->ne[0];
    const int64_t KH = weight->ne[1];
    // Takes the channel count from either kernel layout, [KW, KH, 1, C] or [KW, KH, C, 1].
    const int64_t C = weight->ne[2] * weight->ne[3];
    const int64_t N = x->ne[3];
    ggml_tensor* w = ggml_reshape_4d(ctx, weight, KW, KH, 1, C);
    // Each channel of each item becomes an image of its own, C * N in all. Splitting C and N again
    // after im2col lets the one set of C kernels be repeated over the N items.
    ggml_tensor* xr = ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, C * N);
    ggml_tensor* cols =
        ggml_im2col(ctx, w, xr, stride0, stride1, pad0, pad1, dilation0, dilation1, true, weight->type);
    const int64_t w_out = cols->ne[1];
    const int64_t h_out = cols->ne[2];
    cols = ggml_reshape_4d(ctx, cols, KW * KH, w_out * h_out, C, N);
    ggml_tensor* prod = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, w, KW * KH, 1, C, 1), cols);
    return ggml_reshape_4d(ctx, prod, w_out, h_out, C, N);
}

// x has its channels in ne[1], as [T, C, N]; the reshape to [1, C, 1, 1] repeats each channel's
// value over time and batch.
ggml_tensor* apply_batch_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
    const int64_t C = scale->ne[0];
    ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_4d(ctx, scale, 1, C, 1, 1));
    return ggml_add(ctx, y, ggml_reshape_4d(ctx, shift, 1, C, 1, 1));
}

// Moves row r of the scores left by T - 1 - r, lining relative positions up with keys, without an
// index table. For T = 2 and P = 3 the rows a0 a1 a2 and b0 b1 b2 become 0 a0 a1 a2 0 b0 b1 b2
// once padded; dropping the first T values leaves a1 a2 0 and b0 b1 b2.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores) {
    const int64_t P = scores->ne[0];
    const int64_t T = scores->ne[1];
    const int64_t H = scores->ne[2];
    const int64_t N = scores->ne[3];
    ggml_tensor* zeros = ggml_fill(ctx, ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, T, H, N), 0.0f);
    ggml_tensor* padded = ggml_concat(ctx, zeros, scores, 0);  // [P + 1, T, H, N]
    padded = ggml_reshape_4d(ctx, padded, T, P + 1, H, N);
    ggml_tensor* dropped =
        ggml_view_4d(ctx, padded, T, P, H, N, padded->nb[1], padded->nb[2], padded->nb[3], padded->nb[1]);
    // The view starts past the first row, so it is packed before the reshape, which needs
    // contiguous data.
    return ggml_reshape_4d(ctx, ggml_cont(ctx, dropped), P, T, H, N);
}

ggml_tensor* feed_forward_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w1, ggml_tensor* b1,
                               ggml_tensor* w2, ggml_tensor* b2) {
    return weight_product(ctx, w2, b2, ggml_silu(ctx, weight_product(ctx, w1, b1, x)));
}

// Unlike the batch norm above, this expects image layout, with the channels in ne[2].
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
    if (bias == nullptr) return x;
    return ggml_add(ctx, x, ggml_reshape_4d(ctx, bias, 1, 1, bias->ne[0], 1));
}

}  // namespace graph

void make_sinusoidal_positions(std::vector<float>& out, int32_t dim, int32_t len) {
    out.assign(static_cast<size_t>(dim > 0 ? dim : 0) * static_cast<size_t>(len > 0 ? len : 0), 0.0f);
    // Below 4, half - 1 would be zero or less and could not divide the exponent; the table then
    // stays all zeros.
    if (dim < 4 || len <= 0) return;
    const int32_t half = dim / 2;
    std::vector<double> inv(static_cast<size_t>(half));
    // Frequencies fall from 1 to 1/10000: dim = 4 gives exactly those two. Sines fill the first
    // half of a row and cosines the second, and an odd dim leaves its last column zero.
    for (int32_t i = 0; i < half; ++i) inv[i] = std::exp(-std::log(10000.0) * i / (half - 1));
    for (int32_t p = 0; p < len; ++p) {
        float* row = out.data() + static_cast<size_t>(p) * dim;
        for (int32_t i = 0; i < half; ++i) {
            // Positions count from 1, so row 0 is not the angle zero.
            const double angle = static_cast<double>(p + 1) * inv[i];
            row[i] = static_cast<float>(std::sin(angle));
            row[half + i] = static_cast<float>(std::cos(angle));
        }
    }
}

namespace env {

// on_name wins when both flags are set.
bool flag_or_default(const char* on_name, const char* off_name, bool default_value) {
    if (flag(on_name)) return true;
    if (flag(off_name)) return false;
    return default_value;
}

// On by default except where the description contains "Vulkan", matched by case; a null
// description counts as not Vulkan. Either variable overrides the default.
bool use_direct_pw_conv(const char* device_description) {
    const bool vulkan = device_description != nullptr && std::strstr(device_description, "Vulkan") != nullptr;
    return flag_or_default("TRANSCRIBE_CONV_DIRECT_PW", "TRANSCRIBE_CONV_NO_DIRECT_PW", !vulkan);
}

}  // namespace env
}  // namespace transcribe
