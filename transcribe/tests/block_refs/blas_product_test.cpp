// Products and attention through the BLAS against plain double-precision passes.
#include "kernels/blas_product.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/backend.hpp"
#include "kernels/matvec.hpp"
#include "kernels/step_attention.hpp"
#include "platform/cpu_features.hpp"
#include "platform/dnnl.hpp"
#include "support/cpu_graphs.hpp"

namespace transcribe::graph {
namespace {

using test::Compute;

using test::wave;

void expect_near_all(const std::vector<float>& got, const std::vector<double>& want, double tol) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::fabs(want[i]))) << "at " << i;
}

// w · x + b for weights of every type a model file holds, N (and K where the
// type allows) off the vector widths, inputs with a batch dimension and more
// rows than one tile of the product.
TEST(BlasProduct, LinearMatchesPlainProduct) {
    constexpr int64_t N = 21, T = 600, B = 2;
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0, GGML_TYPE_Q5_0,
                           GGML_TYPE_Q4_0}) {
        SCOPED_TRACE(ggml_type_name(type));
        const int64_t K = ggml_blck_size(type) > 1 ? 3 * ggml_blck_size(type) : 37;
        ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
        ggml_context* wctx = ggml_init(p);
        ggml_tensor* w = ggml_new_tensor_2d(wctx, type, K, N);
        ggml_tensor* b = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, N);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, test::cpu_backend());
        std::vector<float> wv = wave(static_cast<size_t>(K * N), 0.5f, 0.71f), bv = wave(N, 1.0f, 1.3f);
        if (type != GGML_TYPE_F32) {
            std::vector<uint8_t> bytes(ggml_row_size(type, K) * N);
            ggml_quantize_chunk(type, wv.data(), bytes.data(), 0, N, K, nullptr);
            ggml_get_type_traits(type)->to_float(bytes.data(), wv.data(), K * N);  // what the product reads
            test::set(w, bytes);
        } else {
            test::set(w, wv);
        }
        test::set(b, bv);
        const std::vector<float> xv = wave(static_cast<size_t>(K * T * B), 2.0f, 0.37f);
        // Where the CPU has BF16 dot products, a BF16 weight meets the activations rounded to BF16, as
        // ggml's own op rounds them.
        const bool bf16_dots = type == GGML_TYPE_BF16 && platform::cpu_features().avx512_bf16 &&
                               platform::dnnl_bf16_native();
        std::vector<float> x_read = xv;
        if (bf16_dots)
            for (float& v : x_read) v = ggml_bf16_to_fp32(ggml_fp32_to_bf16(v));
        Compute c;
        ggml_tensor* x = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, K, T, B);
        ggml_set_input(x);
        ASSERT_TRUE(blas_product_fits(w, x));
        // A block type widened for a few rows costs more than ggml's own kernels.
        if (ggml_is_quantized(type)) {
            EXPECT_FALSE(blas_product_fits(w, ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, 16)));
        }
        ggml_tensor* y = blas_linear(c.ctx, w, b, x);
        ggml_cgraph* g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, y);
        c.run(g, [&] { test::set(x, xv); });
        std::vector<double> want(static_cast<size_t>(N * T * B));
        for (int64_t r = 0; r < T * B; ++r)
            for (int64_t n = 0; n < N; ++n) {
                double s = bv[n];
                for (int64_t k = 0; k < K; ++k) s += static_cast<double>(wv[n * K + k]) * x_read[r * K + k];
                want[r * N + n] = s;
            }
        if (type == GGML_TYPE_Q8_0) {
            // The activations are quantised per block of 32 too: each value moves by at most half its
            // block's step (the block's largest magnitude / 127), so an output by at most the sum of
            // |w| times that half step, plus the float rounding the other types are held to.
            const std::vector<float> got = test::get(y);
            for (int64_t r = 0; r < T * B; ++r) {
                std::vector<double> half_step(static_cast<size_t>(K / 32));
                for (int64_t k = 0; k < K; ++k)
                    half_step[k / 32] = std::max(half_step[k / 32], std::fabs(xv[r * K + k]) / 254.0);
                for (int64_t n = 0; n < N; ++n) {
                    double bound = 0;
                    for (int64_t k = 0; k < K; ++k) bound += std::fabs(wv[n * K + k]) * half_step[k / 32];
                    const double want_v = want[r * N + n];
                    ASSERT_NEAR(got[r * N + n], want_v, bound * 1.001 + 1e-5 * (1.0 + std::fabs(want_v)))
                        << "at " << r * N + n;
                }
            }
        } else {
            expect_near_all(test::get(y), want, 1e-5);
        }
        ggml_backend_buffer_free(buf);
        ggml_free(wctx);
    }
}

// Heads split out of one projection as the encoders split them (strided
// views), more query rows than one block and a count off the vector width,
// and scores large enough that a softmax without its maximum would overflow;
// then with scores added by position, keys hidden by -inf among them, and one
// query with every key hidden.
TEST(BlasProduct, AttentionMatchesPlainSoftmax) {
    for (const bool with_bias : {false, true}) {
        SCOPED_TRACE(with_bias ? "bias" : "no bias");
        constexpr int64_t hd = 5, H = 3, D = hd * H, Tq = 131, Tk = 77;
        constexpr float kScale = 0.8f;
        const std::vector<float> qv = wave(static_cast<size_t>(D * Tq), 5.0f, 0.13f);
        const std::vector<float> kv = wave(static_cast<size_t>(D * Tk), 5.0f, 0.29f);
        const std::vector<float> vv = wave(static_cast<size_t>(D * Tk), 1.0f, 0.53f);
        std::vector<float> bv = wave(static_cast<size_t>(Tk * Tq * H), 3.0f, 0.07f);
        for (size_t i = 0; i < bv.size(); i += 5) bv[i] = -INFINITY;
        std::fill_n(bv.begin() + (1 * Tq + 7) * Tk, Tk, -INFINITY);
        Compute c;
        auto heads = [&](ggml_tensor* t) {
            return ggml_permute(c.ctx, ggml_reshape_3d(c.ctx, t, hd, H, t->ne[1]), 0, 2, 1, 3);
        };
        ggml_tensor* q = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, D, Tq);
        ggml_tensor* k = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, D, Tk);
        ggml_tensor* v = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, D, Tk);
        ggml_tensor* bias = with_bias ? ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, Tk, Tq, H) : nullptr;
        for (ggml_tensor* t : {q, k, v, bias})
            if (t != nullptr) ggml_set_input(t);
        ASSERT_TRUE(blas_attention_fits(heads(q), heads(k), heads(v), bias));
        ggml_tensor* y = blas_attention(c.ctx, heads(q), heads(k), heads(v), kScale, bias);
        ggml_cgraph* g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, y);
        c.run(g, [&] {
            test::set(q, qv);
            test::set(k, kv);
            test::set(v, vv);
            if (bias != nullptr) test::set(bias, bv);
        });
        std::vector<double> want(static_cast<size_t>(D * Tq));
        std::vector<double> s(Tk);
        for (int64_t h = 0; h < H; ++h)
            for (int64_t t = 0; t < Tq; ++t) {
                double m = -INFINITY, sum = 0;
                for (int64_t j = 0; j < Tk; ++j) {
                    double d = 0;
                    for (int64_t e = 0; e < hd; ++e)
                        d += static_cast<double>(qv[t * D + h * hd + e]) * kv[j * D + h * hd + e];
                    if (with_bias) d += bv[(h * Tq + t) * Tk + j];
                    s[j] = kScale * d;
                    m = std::max(m, s[j]);
                }
                for (int64_t j = 0; j < Tk; ++j) sum += s[j] = m == -INFINITY ? 0.0 : std::exp(s[j] - m);
                for (int64_t e = 0; e < hd; ++e) {
                    double o = 0;
                    for (int64_t j = 0; j < Tk; ++j) o += s[j] * vv[j * D + h * hd + e];
                    want[t * D + h * hd + e] = sum > 0 ? o / sum : 0.0;
                }
            }
        expect_near_all(test::get(y), want, 1e-5);
    }
}

void set_cpu_threads(int n) { ASSERT_TRUE(test::set_backend_threads(test::cpu_backend(), n)); }

// Each product is shared out over the graph's threads: every count gives the
// same bytes as one thread. A feature count whose slices leave the last
// threads nothing, an F16 weight with a bias, F32 and Q8_0 weights against few
// rows (tiles taken in turn), a batched F32 left operand, and attention with a
// bias over more (head, query block) pairs than some counts divide evenly.
TEST(BlasProduct, EveryThreadCountGivesTheSameBytes) {
    constexpr int64_t K = 45, N = 300, T = 19, B = 3;
    constexpr int64_t hd = 8, H = 3, D = hd * H, Tq = 300, Tk = 77;
    ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* wctx = ggml_init(p);
    ggml_tensor* w = ggml_new_tensor_2d(wctx, GGML_TYPE_F16, K, N);
    ggml_tensor* b = ggml_new_tensor_1d(wctx, GGML_TYPE_F32, N);
    ggml_tensor* w32 = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, K, N);
    constexpr int64_t K8 = 64, T8 = 40;
    ggml_tensor* w8 = ggml_new_tensor_2d(wctx, GGML_TYPE_Q8_0, K8, N);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(wctx, test::cpu_backend());
    std::vector<ggml_fp16_t> wh(static_cast<size_t>(K * N));
    const std::vector<float> wv = wave(wh.size(), 0.5f, 0.71f);
    ggml_fp32_to_fp16_row(wv.data(), wh.data(), static_cast<int64_t>(wh.size()));
    test::set(w, wh);
    test::set(b, wave(N, 1.0f, 1.3f));
    test::set(w32, wv);
    std::vector<uint8_t> w8_bytes(ggml_row_size(GGML_TYPE_Q8_0, K8) * N);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, wave(static_cast<size_t>(K8 * N), 0.5f, 0.17f).data(), w8_bytes.data(), 0, N,
                        K8, nullptr);
    test::set(w8, w8_bytes);

    Compute c;
    ggml_tensor* x = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K, T);
    ggml_tensor* x8 = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, K8, T8);
    ggml_tensor* a3 = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, K, N, B);
    ggml_tensor* x3 = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, K, T, B);
    ggml_tensor* q = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, D, Tq);
    ggml_tensor* k = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, D, Tk);
    ggml_tensor* v = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, D, Tk);
    ggml_tensor* bias = ggml_new_tensor_3d(c.ctx, GGML_TYPE_F32, Tk, Tq, H);
    for (ggml_tensor* t : {x, x8, a3, x3, q, k, v, bias}) ggml_set_input(t);
    auto heads = [&](ggml_tensor* t) {
        return ggml_permute(c.ctx, ggml_reshape_3d(c.ctx, t, hd, H, t->ne[1]), 0, 2, 1, 3);
    };
    ASSERT_TRUE(blas_batched_fits(a3, x3));
    ASSERT_TRUE(blas_product_fits(w8, x8));
    ggml_tensor* outs[] = {blas_linear(c.ctx, w, b, x), blas_linear(c.ctx, w32, nullptr, x),
                           blas_linear(c.ctx, w8, b, x8), blas_linear(c.ctx, a3, nullptr, x3),
                           blas_attention(c.ctx, heads(q), heads(k), heads(v), 0.3f, bias)};
    ggml_cgraph* g = ggml_new_graph(c.ctx);
    for (ggml_tensor* o : outs) {
        ggml_set_output(o);
        ggml_build_forward_expand(g, o);
    }
    auto upload = [&] {
        test::set(x, wave(static_cast<size_t>(K * T), 2.0f, 0.37f));
        test::set(x8, wave(static_cast<size_t>(K8 * T8), 2.0f, 0.31f));
        // What a run before left there cannot pass for this run's result.
        for (ggml_tensor* o : outs) test::set(o, std::vector<float>(static_cast<size_t>(ggml_nelements(o)), NAN));
        test::set(a3, wave(static_cast<size_t>(K * N * B), 1.0f, 0.23f));
        test::set(x3, wave(static_cast<size_t>(K * T * B), 1.5f, 0.41f));
        test::set(q, wave(static_cast<size_t>(D * Tq), 3.0f, 0.13f));
        test::set(k, wave(static_cast<size_t>(D * Tk), 3.0f, 0.29f));
        test::set(v, wave(static_cast<size_t>(D * Tk), 1.0f, 0.53f));
        test::set(bias, wave(static_cast<size_t>(Tk * Tq * H), 2.0f, 0.07f));
    };
    std::vector<std::vector<float>> once;
    for (const int threads : {1, 2, 3, 4, 7}) {
        SCOPED_TRACE(threads);
        set_cpu_threads(threads);
        c.run(g, upload);
        for (size_t i = 0; i < std::size(outs); ++i) {
            const std::vector<float> got = test::get(outs[i]);
            if (threads == 1) {
                once.push_back(got);
                continue;
            }
            EXPECT_EQ(std::memcmp(got.data(), once[i].data(), got.size() * sizeof(float)), 0) << "output " << i;
        }
    }
    set_cpu_threads(2);
    ggml_backend_buffer_free(buf);
    ggml_free(wctx);
}

// The thread choice sizes a graph by its work: our nodes count the multiply-adds that
// ggml's own product and attention nodes of the same shapes count.
TEST(BlasProduct, OurNodesCountTheWorkOfGgmlsOwn) {
    ggml_init_params p{32 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    constexpr int64_t K = 64, N = 48, T = 10, hd = 16, H = 4, S = 30;
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, N);
    ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, T);
    const double product = backend::node_work(ggml_mul_mat(ctx, w, x));
    EXPECT_DOUBLE_EQ(product, 1.0 * K * N * T);
    EXPECT_DOUBLE_EQ(backend::node_work(blas_linear(ctx, w, nullptr, x)), product);
    EXPECT_DOUBLE_EQ(backend::node_work(matvec_linear(ctx, w, nullptr, ggml_view_2d(ctx, x, K, 1, x->nb[1], 0))),
                     1.0 * K * N);
    ggml_tensor* q = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, T, H);
    ggml_tensor* k = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, S, H);
    ggml_tensor* v = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hd, S, H);
    const double attention = 2.0 * hd * T * H * S;  // q·k and the weighted sum of v per key
    EXPECT_DOUBLE_EQ(backend::node_work(blas_attention(ctx, q, k, v, 0.25f)), attention);
    ggml_tensor* q_step = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hd * H, T);
    EXPECT_DOUBLE_EQ(backend::node_work(step_attention(ctx, q_step, k, v, 0.25f, nullptr)), attention);
    ggml_free(ctx);
}

}  // namespace
}  // namespace transcribe::graph
