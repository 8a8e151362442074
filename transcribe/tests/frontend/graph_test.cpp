// Shared graph helpers, computed on the CPU backend against plain loops.
#include "blocks/graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "support/block_refs.hpp"

namespace transcribe {
namespace {

// The static initialiser runs once, so the backend libraries are loaded a single time and run()
// gets the same backend for its buffer type and for computing.
ggml_backend_t cpu_backend() {
    static ggml_backend_t cpu = [] {
        ggml_backend_load_all_from_path(YORL_BIN_DIR);
        return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }();
    return cpu;
}

// Builds a graph from named input arrays and returns the output's values.
struct Input {
    ggml_type type;
    // Sizes in ggml order, fastest-varying dimension first, at most four.
    std::vector<int64_t> ne;
    // Held as floats whatever the type; run() converts them for an F16 tensor. The count must
    // equal the product of ne.
    std::vector<float> values;
};

// Works in a fixed order: describe the tensors, let build add the operations, allocate the graph,
// and only then copy the inputs in, since the tensors have no memory before that. The output must
// be F32, because it is read back as floats.
std::vector<float> run(const std::vector<Input>& inputs,
                       const std::function<ggml_tensor*(ggml_context*, std::vector<ggml_tensor*>&)>& build,
                       std::vector<int64_t>* out_ne = nullptr) {
    // The last field turns allocation off, so the context holds tensor headers and the graph but
    // no data. Inputs and the nodes made by build share the room for 64 tensors.
    ggml_init_params p{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    std::vector<ggml_tensor*> ts;
    for (const auto& in : inputs) {
        int64_t ne[4] = {1, 1, 1, 1};
        for (size_t i = 0; i < in.ne.size(); ++i) ne[i] = in.ne[i];
        ggml_tensor* t = ggml_new_tensor(ctx, in.type, static_cast<int>(in.ne.size()), ne);
        // Marked as input so that the allocator gives it memory of its own from the start;
        // otherwise an earlier node could reuse the space after the values were written.
        ggml_set_input(t);
        ts.push_back(t);
    }
    ggml_tensor* out = build(ctx, ts);
    // Marked as output so that its memory is not reused before the result is read.
    ggml_set_output(out);
    ggml_cgraph* gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend()));
    EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc, gf));
    // A tensor the output does not depend on gets no buffer, as with the bias when layer_norm is
    // built without one.
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (ts[i]->buffer == nullptr) continue;  // not used by this graph
        if (inputs[i].type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(inputs[i].values.size());
            ggml_fp32_to_fp16_row(inputs[i].values.data(), h.data(), static_cast<int64_t>(h.size()));
            ggml_backend_tensor_set(ts[i], h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        } else {
            ggml_backend_tensor_set(ts[i], inputs[i].values.data(), 0, inputs[i].values.size() * sizeof(float));
        }
    }
    EXPECT_EQ(ggml_backend_graph_compute(cpu_backend(), gf), GGML_STATUS_SUCCESS);
    std::vector<float> result(static_cast<size_t>(ggml_nelements(out)));
    ggml_backend_tensor_get(out, result.data(), 0, result.size() * sizeof(float));
    // All four sizes are returned, so expected shapes carry trailing ones.
    if (out_ne != nullptr) out_ne->assign(out->ne, out->ne + 4);
    // The result has already been copied out, so nothing points into the freed buffers.
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
    return result;
}

// A sine rather than a straight line: values stay within -1 and 1, repeat exactly from run to run,
// and differ between arrays through scale and offset.
std::vector<float> ramp(size_t n, float scale, float offset = 0.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = std::sin(static_cast<float>(i) * scale + offset);
    return v;
}

// The size check leaves this helper on a mismatch, which keeps the loop from reading past the
// shorter array. A tolerance of 0 asks for equal values.
void expect_close(const std::vector<float>& got, const std::vector<float>& want, float tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], tol) << i;
}

TEST(GraphHelpers, SetNameIgnoresNull) {
    EXPECT_EQ(graph::set_name(nullptr, "x"), nullptr);
}

TEST(GraphHelpers, LayerNormWithAndWithoutBias) {
    const int64_t C = 5, T = 3;
    const auto x = ramp(C * T, 0.7f), w = ramp(C, 0.3f, 1.0f), b = ramp(C, 0.9f, 2.0f);
    // The reference is computed without a bias and the bias added by hand afterwards, so one
    // reference serves both calls below. Channels vary fastest, hence b[i % C].
    const std::vector<double> norm = transcribe::block_ref::layer_norm(x.data(), T, C, w.data(), nullptr, 1e-5);
    std::vector<float> scaled(norm.begin(), norm.end()), biased(C * T);
    for (int64_t i = 0; i < C * T; ++i) biased[i] = scaled[i] + b[i % C];
    const std::vector<Input> in = {{GGML_TYPE_F32, {C, T}, x}, {GGML_TYPE_F32, {C}, w}, {GGML_TYPE_F32, {C}, b}};
    expect_close(run(in, [](ggml_context* c, auto& t) { return graph::layer_norm(c, t[0], t[1], nullptr); }), scaled,
                 1e-5f);
    expect_close(run(in, [](ggml_context* c, auto& t) { return graph::layer_norm(c, t[0], t[1], t[2]); }), biased,
                 1e-5f);
}

// y[n][co][to] = sum over ci, k of w[co][ci][k] * x[n][ci][to*s + k*d - p]
std::vector<float> conv1d_reference(const std::vector<float>& w, const std::vector<float>& x, int64_t K, int64_t Ci,
                                    int64_t Co, int64_t T, int64_t N, int s, int p, int d, bool depthwise) {
    // Usual output length of a strided, padded, dilated convolution. For T = 11, K = 3, s = 2, p =
    // 1, d = 1 it is (11 + 2 - 2 - 1) / 2 + 1 = 6.
    const int64_t To = (T + 2 * p - d * (K - 1) - 1) / s + 1;
    std::vector<float> y(static_cast<size_t>(To * Co * N), 0.0f);
    for (int64_t n = 0; n < N; ++n)
        for (int64_t co = 0; co < Co; ++co)
            for (int64_t to = 0; to < To; ++to) {
                double acc = 0;
                for (int64_t ci = 0; ci < Ci; ++ci) {
                    // A depthwise kernel links each output channel to the input channel of the
                    // same number only, so the caller passes Ci equal to Co.
                    if (depthwise && ci != co) continue;
                    for (int64_t k = 0; k < K; ++k) {
                        const int64_t ti = to * s + k * d - p;
                        // Positions outside the signal are zero padding and add nothing.
                        if (ti < 0 || ti >= T) continue;
                        // A depthwise weight has no input-channel axis: channel co starts at co *
                        // K instead of co * Ci * K.
                        const float wv = depthwise ? w[co * K + k] : w[(co * Ci + ci) * K + k];
                        acc += wv * x[(n * Ci + ci) * T + ti];
                    }
                }
                y[(n * Co + co) * To + to] = static_cast<float>(acc);
            }
    return y;
}

// Covers both kernel types, for a single signal and for a batch of three, with stride 2, padding 1
// and dilation 1.
TEST(GraphHelpers, Conv1dIm2colSingleAndBatched) {
    const int64_t K = 3, Ci = 4, Co = 5, T = 11;
    for (ggml_type wt : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        for (int64_t N : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "type " << wt << " N " << N);
            const auto w = ramp(K * Ci * Co, 0.37f), x = ramp(T * Ci * N, 0.21f, 0.5f);
            std::vector<int64_t> ne;
            const auto y = run({{wt, {K, Ci, Co}, w}, {GGML_TYPE_F32, {T, Ci, N}, x}},
                               [](ggml_context* c, auto& t) { return graph::conv1d_im2col(c, t[0], t[1], 2, 1, 1); },
                               &ne);
            const int64_t To = (T + 2 - 2 - 1) / 2 + 1;
            EXPECT_EQ(ne, (std::vector<int64_t>{To, Co, N, 1}));
            // The F16 kernel is rounded to half precision while the reference uses the full
            // floats, hence the wider tolerance.
            expect_close(y, conv1d_reference(w, x, K, Ci, Co, T, N, 2, 1, 1, false), wt == GGML_TYPE_F16 ? 2e-2f : 1e-4f);
        }
    }
}

// The batch size and the weight type change together, so each pass goes through a different route
// to the same reference. Kernel 5 with padding 2 and stride 1 keeps the length: 13 + 4 - 4 = 13.
TEST(GraphHelpers, DepthwiseConv1dBothRoutesAgree) {
    const int64_t K = 5, C = 4, T = 13;
    const auto w = ramp(K * C, 0.41f);
    for (int64_t N : {1, 2}) {
        SCOPED_TRACE(N);
        const auto x = ramp(T * C * N, 0.17f, 0.3f);
        std::vector<int64_t> ne;
        // N = 2 takes the direct kernel with the F16 weight cast up to F32.
        const ggml_type wt = N == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
        const auto y = run({{wt, {K, 1, C}, w}, {GGML_TYPE_F32, {T, C, N}, x}},
                           [](ggml_context* c, auto& t) { return graph::depthwise_conv1d(c, t[0], t[1], 1, 2, 1); },
                           &ne);
        EXPECT_EQ(ne, (std::vector<int64_t>{T, C, N, 1}));
        expect_close(y, conv1d_reference(w, x, K, C, C, T, N, 1, 2, 1, true), 1e-2f);
    }
}

// Width and height get different strides, 2 and 1, so swapped axes would show in the shape. Width
// 6 becomes (6 + 2 - 2 - 1) / 2 + 1 = 3 in integer division, and height stays 5.
TEST(GraphHelpers, Conv2dDepthwiseMatchesLoops) {
    const int64_t KW = 3, KH = 3, W = 6, H = 5, C = 2, N = 2;
    const auto w = ramp(KW * KH * C, 0.29f), x = ramp(W * H * C * N, 0.13f, 0.7f);
    std::vector<int64_t> ne;
    const auto y = run({{GGML_TYPE_F32, {KW, KH, 1, C}, w}, {GGML_TYPE_F32, {W, H, C, N}, x}},
                       [](ggml_context* c, auto& t) { return graph::conv2d_dw_im2col(c, t[0], t[1], 2, 1, 1, 1, 1, 1); },
                       &ne);
    const int64_t Wo = (W + 2 - 2 - 1) / 2 + 1, Ho = H;
    ASSERT_EQ(ne, (std::vector<int64_t>{Wo, Ho, C, N}));
    std::vector<float> want(static_cast<size_t>(Wo * Ho * C * N));
    for (int64_t n = 0; n < N; ++n)
        for (int64_t c = 0; c < C; ++c)
            for (int64_t ho = 0; ho < Ho; ++ho)
                for (int64_t wo = 0; wo < Wo; ++wo) {
                    double acc = 0;
                    for (int64_t kh = 0; kh < KH; ++kh)
                        for (int64_t kw = 0; kw < KW; ++kw) {
                            // Kernel position mapped back to the input: stride 2 across, stride 1
                            // down, and one sample of padding taken off each.
                            const int64_t wi = wo * 2 + kw - 1, hi = ho + kh - 1;
                            if (wi < 0 || wi >= W || hi < 0 || hi >= H) continue;
                            acc += w[(c * KH + kh) * KW + kw] * x[((n * C + c) * H + hi) * W + wi];
                        }
                    want[((n * C + c) * Ho + ho) * Wo + wo] = static_cast<float>(acc);
                }
    expect_close(y, want, 1e-5f);
}

// The two helpers broadcast along different axes: batch norm along the second dimension, the
// channel bias along the third.
TEST(GraphHelpers, BatchNormAndChannelBiasBroadcast) {
    const auto x = ramp(3 * 2 * 4, 0.5f);
    const std::vector<float> scale{2.0f, -1.0f}, shift{0.5f, 1.5f};
    std::vector<float> want(x.size());
    // Rows are 3 long and there are 2 channels, so element 7 lies in row 2, which is channel 0,
    // and becomes 2 * x + 0.5.
    for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] * scale[(i / 3) % 2] + shift[(i / 3) % 2];
    expect_close(run({{GGML_TYPE_F32, {3, 2, 4}, x}, {GGML_TYPE_F32, {2}, scale}, {GGML_TYPE_F32, {2}, shift}},
                     [](ggml_context* c, auto& t) { return graph::apply_batch_norm(c, t[0], t[1], t[2]); }),
                 want, 1e-6f);

    const std::vector<float> bias{10.0f, 20.0f, 30.0f, 40.0f};
    // Each entry of the third dimension spans 3 x 2 = 6 elements; element 13 gets bias[2] = 30.
    for (size_t i = 0; i < x.size(); ++i) want[i] = x[i] + bias[i / 6];
    expect_close(run({{GGML_TYPE_F32, {3, 2, 4}, x}, {GGML_TYPE_F32, {4}, bias}},
                     [](ggml_context* c, auto& t) { return graph::add_channel_bias(c, t[0], t[1]); }),
                 want, 1e-6f);
    // Without a bias the input must come through unchanged, hence the zero tolerance.
    expect_close(run({{GGML_TYPE_F32, {3, 2, 4}, x}},
                     [](ggml_context* c, auto& t) { return graph::add_channel_bias(c, t[0], nullptr); }),
                 x, 0.0f);
}

TEST(GraphHelpers, RelShiftMovesRowsLeft) {
    // P = 3 positions, T = 2 rows: row 0 moves left by one and takes the
    // padding zero, row 1 stays.
    const std::vector<float> s{1, 2, 3, 4, 5, 6};
    std::vector<int64_t> ne;
    const auto y = run({{GGML_TYPE_F32, {3, 2, 1, 1}, s}},
                       [](ggml_context* c, auto& t) { return graph::rel_shift(c, t[0]); }, &ne);
    EXPECT_EQ(ne, (std::vector<int64_t>{3, 2, 1, 1}));
    // The same values follow from putting a zero before each row, giving 0 1 2 3 0 4 5 6, and
    // dropping the first T = 2 numbers. Values are only moved, so they must match exactly.
    expect_close(y, {2, 3, 0, 4, 5, 6}, 0.0f);

    std::vector<int64_t> ne2;
    // With more rows, heads and batches only the shape is checked.
    run({{GGML_TYPE_F32, {7, 4, 2, 3}, ramp(7 * 4 * 2 * 3, 0.1f)}},
        [](ggml_context* c, auto& t) { return graph::rel_shift(c, t[0]); }, &ne2);
    EXPECT_EQ(ne2, (std::vector<int64_t>{7, 4, 2, 3}));
}

// Reference for two linear layers with a SiLU between them. The weights' first dimension is the
// layer's input size, so row f of w1 starts at f * D and row d of w2 at d * F.
TEST(GraphHelpers, FeedForwardSilu) {
    const int64_t D = 3, F = 4, T = 2;
    const auto x = ramp(D * T, 0.8f), w1 = ramp(D * F, 0.3f), b1 = ramp(F, 0.6f), w2 = ramp(F * D, 0.45f),
               b2 = ramp(D, 1.1f);
    std::vector<float> want(D * T);
    for (int64_t t = 0; t < T; ++t) {
        std::vector<double> h(F);
        for (int64_t f = 0; f < F; ++f) {
            double a = b1[f];
            for (int64_t d = 0; d < D; ++d) a += w1[f * D + d] * x[t * D + d];
            // SiLU is a times the sigmoid of a, written as one fraction.
            h[f] = a / (1 + std::exp(-a));
        }
        for (int64_t d = 0; d < D; ++d) {
            double a = b2[d];
            for (int64_t f = 0; f < F; ++f) a += w2[d * F + f] * h[f];
            want[t * D + d] = static_cast<float>(a);
        }
    }
    expect_close(run({{GGML_TYPE_F32, {D, T}, x},
                      {GGML_TYPE_F32, {D, F}, w1},
                      {GGML_TYPE_F32, {F}, b1},
                      {GGML_TYPE_F32, {F, D}, w2},
                      {GGML_TYPE_F32, {D}, b2}},
                     [](ggml_context* c, auto& t) { return graph::feed_forward_silu(c, t[0], t[1], t[2], t[3], t[4]); }),
                 want, 1e-5f);
}

TEST(SinusoidalPositions, ZeroTablesAndFirstRow) {
    // The stale entry shows that the vector is resized and overwritten. Arguments are the width,
    // then the number of positions: width 3 yields 5 rows of zeros, and no positions yield an
    // empty table.
    std::vector<float> out{1.0f};
    make_sinusoidal_positions(out, 3, 5);
    EXPECT_EQ(out, std::vector<float>(15, 0.0f));
    make_sinusoidal_positions(out, 8, 0);
    EXPECT_TRUE(out.empty());

    make_sinusoidal_positions(out, 6, 2);
    ASSERT_EQ(out.size(), 12u);
    // The three frequencies run from 1 down to 1/10000 in equal ratios: 1, 0.01, 0.0001. Each row
    // holds the sines first and then the cosines, and positions count from 1, so the second row at
    // index 6 uses twice the angle.
    const double angles[3] = {1.0, std::pow(10000.0, -0.5), 1e-4};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(out[i], static_cast<float>(std::sin(angles[i])));
        EXPECT_FLOAT_EQ(out[3 + i], static_cast<float>(std::cos(angles[i])));
        EXPECT_FLOAT_EQ(out[6 + i], static_cast<float>(std::sin(2 * angles[i])));
    }
    make_sinusoidal_positions(out, 7, 1);  // odd width: last column stays zero
    EXPECT_EQ(out[6], 0.0f);
}

// One setting of the two environment variables and the device description. A null on or off means
// the variable is unset, and a null description is passed on as it is.
struct PwCase {
    const char* on;
    const char* off;
    const char* description;
    bool want;
};

// An enabling variable of 1 wins even when the disabling one is set too. With neither set the
// device decides: a description with Vulkan in it turns the direct route off, matched by case, so
// the lower-case name keeps the default of true.
TEST(ConvSwitches, PointwiseOverridesAndDefaults) {
    const PwCase cases[] = {
        {nullptr, nullptr, nullptr, true},
        {nullptr, nullptr, "Vulkan0 (AMD)", false},
        {nullptr, nullptr, "vulkan lower case", true},
        {"1", "1", "Vulkan0", true},
        {nullptr, "1", "CPU", false},
        {"0", nullptr, "Vulkan0", false},
        {"", "yes", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.on ? c.on : "-") << "/" << (c.off ? c.off : "-") << "/"
                                        << (c.description ? c.description : "null"));
        // Both variables are set or removed for each case, so nothing carries over from the one
        // before. The switch has to read the environment on every call for the cases to differ
        // within one process.
        if (c.on) setenv("TRANSCRIBE_CONV_DIRECT_PW", c.on, 1); else unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
        if (c.off) setenv("TRANSCRIBE_CONV_NO_DIRECT_PW", c.off, 1); else unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
        EXPECT_EQ(env::use_direct_pw_conv(c.description), c.want);
    }
    // The environment belongs to the whole process, so the variables are removed before other
    // tests run.
    unsetenv("TRANSCRIBE_CONV_DIRECT_PW");
    unsetenv("TRANSCRIBE_CONV_NO_DIRECT_PW");
    // The general helper with a default of true: the disabling variable turns it off, and once
    // that is gone the default comes back.
    setenv("TRANSCRIBE_CONV_NO_DIRECT_DW", "1", 1);
    EXPECT_FALSE(env::flag_or_default("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true));
    unsetenv("TRANSCRIBE_CONV_NO_DIRECT_DW");
    EXPECT_TRUE(env::flag_or_default("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true));
}

}  // namespace
}  // namespace transcribe
