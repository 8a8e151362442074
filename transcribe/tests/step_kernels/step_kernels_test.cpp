// A decoder step's kernels against ggml's own operations on the same data, in
// one graph: products by F32, F16 and Q8_0 weights (Q8_0 also grouped), the
// grouped weight's row lookup, and attention of a few queries over cached F16
// and F32 keys, on one thread and on several.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "blocks/graph.hpp"
#include "kernels/matvec.hpp"
#include "kernels/q8_groups.hpp"
#include "kernels/step_attention.hpp"
#include "support/cpu_graphs.hpp"

namespace transcribe::graph {
namespace {

using test::Compute;

using test::wave;

void set_threads(int n) { ASSERT_TRUE(test::set_backend_threads(test::cpu_backend(), n)); }

// A weight of the given type in its own CPU buffer, from F32 values.
struct Weight {
    ggml_context* ctx = nullptr;
    ggml_backend_buffer_t buf = nullptr;
    ggml_tensor* w = nullptr;
    ggml_tensor* b = nullptr;
    Weight(ggml_type type, int64_t K, int64_t N) {
        ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
        ctx = ggml_init(p);
        w = ggml_new_tensor_2d(ctx, type, K, N);
        b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, N);
        buf = ggml_backend_alloc_ctx_tensors(ctx, test::cpu_backend());
        const std::vector<float> wv = wave(static_cast<size_t>(K * N), 0.5f, 0.71f);
        std::vector<uint8_t> bytes(ggml_nbytes(w));
        ggml_quantize_chunk(type, wv.data(), bytes.data(), 0, N, K, nullptr);
        ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
        test::set(b, wave(static_cast<size_t>(N), 1.0f, 1.3f));
    }
    ~Weight() {
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    }
};

// Rows not a multiple of the kernels' four, widths off the vector lengths
// (where the type allows), one and several activation rows, with and without
// a bias. ggml rounds the activation to F16 (F16 weights) or Q8_0 with an F16
// scale (Q8_0 weights), the kernels keep it F32 or give it a float scale: the
// tolerance is a share of the sum of the terms' sizes.
TEST(Matvec, MatchesGgmlProduct) {
    struct Case {
        ggml_type type;
        int64_t K, N, T;
        bool bias;
        double tol;
    };
    const Case cases[] = {
        {GGML_TYPE_F32, 37, 21, 1, true, 1e-6},  {GGML_TYPE_F32, 520, 67, 3, false, 1e-6},
        {GGML_TYPE_F16, 37, 21, 1, false, 2e-3}, {GGML_TYPE_F16, 1000, 67, 4, true, 2e-3},
        {GGML_TYPE_F16, 8, 3, 2, true, 2e-3},    {GGML_TYPE_Q8_0, 96, 21, 1, true, 2e-2},
        {GGML_TYPE_Q8_0, 2048, 67, 3, false, 2e-2},
    };
    for (const int threads : {1, 3}) {
        set_threads(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " K=" << c.K << " N=" << c.N << " T=" << c.T
                                            << " threads=" << threads);
            Weight wt(c.type, c.K, c.N);
            ggml_tensor* b = c.bias ? wt.b : nullptr;
            Compute comp;
            ggml_tensor* x = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, c.K, c.T);
            ggml_set_input(x);
            ASSERT_TRUE(matvec_fits(wt.w, x));
            ggml_tensor* got = matvec_linear(comp.ctx, wt.w, b, x);
            ggml_tensor* want = ggml_mul_mat(comp.ctx, wt.w, x);
            if (b != nullptr) want = ggml_add(comp.ctx, want, b);
            ggml_tensor* size = ggml_mul_mat(comp.ctx, ggml_abs(comp.ctx, ggml_cast(comp.ctx, wt.w, GGML_TYPE_F32)),
                                             ggml_abs(comp.ctx, x));
            ggml_cgraph* g = ggml_new_graph(comp.ctx);
            for (ggml_tensor* t : {got, want, size}) ggml_build_forward_expand(g, t);
            const std::vector<float> xv = wave(static_cast<size_t>(c.K * c.T), 2.0f, 0.37f);
            comp.run(g, [&] { test::set(x, xv); });
            const std::vector<float> gv = test::get(got), wv = test::get(want), sv = test::get(size);
            ASSERT_EQ(gv.size(), static_cast<size_t>(c.N * c.T));
            for (size_t i = 0; i < gv.size(); ++i)
                ASSERT_NEAR(gv[i], wv[i], c.tol * (sv[i] + 1e-3)) << "at " << i;
        }
    }
    set_threads(2);
}

// A grouped Q8_0 weight against the same weight in ggml's layout: rows past
// the last group of eight, activations as one row, as a step's few, as a
// prompt's many (read in chunks of groups) and as a 3-D tensor through
// graph::linear. The plain kernel quantises the activation the same way, so
// it must agree to rounding; ggml's product within the Q8_0 tolerance above.
TEST(Matvec, GroupedQ8MatchesPlainLayout) {
    struct Case {
        int64_t K, N, T1, T2;
        bool bias;
    };
    const Case cases[] = {{96, 21, 1, 1, true}, {2048, 203, 3, 1, false}, {512, 8, 9, 1, true},
                          {2048, 203, 40, 1, true}, {64, 67, 2, 3, false}};
    for (const int threads : {1, 3}) {
        set_threads(threads);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "K=" << c.K << " N=" << c.N << " T=" << c.T1 << "x" << c.T2
                                            << " threads=" << threads);
            Weight plain(GGML_TYPE_Q8_0, c.K, c.N), grouped(GGML_TYPE_Q8_0, c.K, c.N);
            ASSERT_TRUE(group_q8_rows(grouped.w));
            ASSERT_TRUE(q8_grouped(grouped.w));
            ASSERT_FALSE(q8_grouped(plain.w));
            Compute comp;
            ggml_tensor* x = ggml_new_tensor_3d(comp.ctx, GGML_TYPE_F32, c.K, c.T1, c.T2);
            ggml_set_input(x);
            ggml_tensor* got = graph::linear(comp.ctx, grouped.w, c.bias ? grouped.b : nullptr, x);
            ggml_tensor* want = ggml_mul_mat(comp.ctx, plain.w, x);
            if (c.bias) want = ggml_add(comp.ctx, want, plain.b);
            ggml_tensor* rows = c.T2 == 1 && c.T1 <= kMatvecMaxRows
                                    ? matvec_linear(comp.ctx, plain.w, c.bias ? plain.b : nullptr,
                                                    ggml_reshape_2d(comp.ctx, x, c.K, c.T1))
                                    : nullptr;
            ggml_tensor* size = ggml_mul_mat(
                comp.ctx, ggml_abs(comp.ctx, ggml_cast(comp.ctx, plain.w, GGML_TYPE_F32)), ggml_abs(comp.ctx, x));
            ggml_cgraph* g = ggml_new_graph(comp.ctx);
            for (ggml_tensor* t : {got, want, size}) ggml_build_forward_expand(g, t);
            if (rows != nullptr) ggml_build_forward_expand(g, rows);
            const std::vector<float> xv = wave(static_cast<size_t>(c.K * c.T1 * c.T2), 2.0f, 0.37f);
            comp.run(g, [&] { test::set(x, xv); });
            const std::vector<float> gv = test::get(got), wv = test::get(want), sv = test::get(size);
            ASSERT_EQ(gv.size(), static_cast<size_t>(c.N * c.T1 * c.T2));
            for (size_t i = 0; i < gv.size(); ++i) ASSERT_NEAR(gv[i], wv[i], 2e-2 * (sv[i] + 1e-3)) << "at " << i;
            if (rows == nullptr) continue;
            const std::vector<float> rv = test::get(rows);
            for (size_t i = 0; i < gv.size(); ++i) ASSERT_NEAR(gv[i], rv[i], 1e-5 * (sv[i] + 1e-3)) << "at " << i;
        }
    }
    set_threads(2);
}

// Rows looked up in a grouped weight are ggml's lookup in the plain one, to
// the bit: rows inside groups, the last group's and the ones past it.
TEST(Matvec, GroupedQ8LookupMatchesGetRows) {
    Weight plain(GGML_TYPE_Q8_0, 96, 21), grouped(GGML_TYPE_Q8_0, 96, 21);
    ASSERT_TRUE(group_q8_rows(grouped.w));
    for (const int threads : {1, 3}) {
        set_threads(threads);
        Compute comp;
        const std::vector<int32_t> id_values = {0, 7, 8, 15, 16, 20, 3, 3};
        ggml_tensor* ids = ggml_new_tensor_1d(comp.ctx, GGML_TYPE_I32, static_cast<int64_t>(id_values.size()));
        ggml_set_input(ids);
        ggml_tensor* got = lookup_rows(comp.ctx, grouped.w, ids);
        ggml_tensor* want = lookup_rows(comp.ctx, plain.w, ids);
        ASSERT_EQ(want->op, GGML_OP_GET_ROWS);
        ggml_cgraph* g = ggml_new_graph(comp.ctx);
        for (ggml_tensor* t : {got, want}) ggml_build_forward_expand(g, t);
        comp.run(g, [&] { ggml_backend_tensor_set(ids, id_values.data(), 0, id_values.size() * sizeof(int32_t)); });
        EXPECT_EQ(test::get(got), test::get(want)) << "threads=" << threads;
    }
    set_threads(2);
}

// Weights the grouped layout does not take stay as they are.
TEST(Matvec, OnlyQ8WeightsOfWholeGroupsAreGrouped) {
    Weight f16(GGML_TYPE_F16, 64, 16), short_q8(GGML_TYPE_Q8_0, 64, 7);
    EXPECT_FALSE(group_q8_rows(f16.w));
    EXPECT_FALSE(group_q8_rows(short_q8.w));
    EXPECT_FALSE(q8_grouped(f16.w) || q8_grouped(short_q8.w));
}

// Attention over keys cached head-major, in both cache types, with a head
// width the vector path takes and one it does not, a key count off the
// kernels' four and eight, several query rows, and a mask that hides keys
// (the last ones of each row among them) and is wider than the keys read, in
// F32 and in F16 (as Whisper's cross-attention holds it); against ggml's product, masked softmax and
// product of the values. ggml rounds the queries to F16 against F16 keys, the
// kernel keeps them F32: a wider tolerance there.
TEST(StepAttention, MatchesGgmlSoftmaxAttention) {
    struct Case {
        ggml_type type;
        int64_t hd, H, n, Tq;
    };
    const Case cases[] = {{GGML_TYPE_F16, 64, 3, 37, 1}, {GGML_TYPE_F32, 64, 5, 130, 2}, {GGML_TYPE_F16, 20, 2, 11, 3}};
    for (const int threads : {1, 4}) {
        set_threads(threads);
        for (const Case& c : cases) {
            for (const ggml_type mask_type : {GGML_TYPE_COUNT, GGML_TYPE_F32, GGML_TYPE_F16}) {
                const bool masked = mask_type != GGML_TYPE_COUNT;
                SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << " hd=" << c.hd << " n=" << c.n
                                                << " Tq=" << c.Tq << " mask=" << (masked ? ggml_type_name(mask_type) : "none")
                                                << " threads=" << threads);
                const int64_t D = c.hd * c.H, cap = c.n + 5;
                ggml_init_params p{4 * ggml_tensor_overhead(), nullptr, true};
                ggml_context* cctx = ggml_init(p);
                // The cache holds cap keys a head; the window reads the first n.
                ggml_tensor* kc = ggml_new_tensor_3d(cctx, c.type, c.hd, cap, c.H);
                ggml_tensor* vc = ggml_new_tensor_3d(cctx, c.type, c.hd, cap, c.H);
                ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(cctx, test::cpu_backend());
                for (ggml_tensor* t : {kc, vc}) {
                    const std::vector<float> v =
                        wave(static_cast<size_t>(ggml_nelements(t)), 1.5f, t == kc ? 0.53f : 0.91f);
                    std::vector<uint8_t> bytes(ggml_nbytes(t));
                    ggml_quantize_chunk(c.type, v.data(), bytes.data(), 0, ggml_nrows(t), c.hd, nullptr);
                    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
                }
                Compute comp;
                ggml_tensor* k = ggml_view_3d(comp.ctx, kc, c.hd, c.n, c.H, kc->nb[1], kc->nb[2], 0);
                ggml_tensor* v = ggml_view_3d(comp.ctx, vc, c.hd, c.n, c.H, vc->nb[1], vc->nb[2], 0);
                ggml_tensor* q = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, D, c.Tq);
                ggml_set_input(q);
                ggml_tensor* mask = nullptr;
                if (masked) {
                    mask = ggml_new_tensor_2d(comp.ctx, mask_type, cap, c.Tq);
                    ggml_set_input(mask);
                }
                const float scale = 1.0f / std::sqrt(static_cast<float>(c.hd));
                ASSERT_TRUE(step_attention_fits(q, k, v, mask));
                ggml_tensor* got = step_attention(comp.ctx, q, k, v, scale, mask);
                ggml_tensor* qh = ggml_permute(comp.ctx, ggml_reshape_3d(comp.ctx, q, c.hd, c.H, c.Tq), 0, 2, 1, 3);
                ggml_tensor* kq = ggml_mul_mat(comp.ctx, k, qh);
                ggml_tensor* mview = mask != nullptr
                                         ? ggml_cont(comp.ctx, ggml_view_2d(comp.ctx, mask, c.n, c.Tq, mask->nb[1], 0))
                                         : nullptr;
                kq = ggml_soft_max_ext(comp.ctx, kq, mview, scale, 0.0f);
                ggml_tensor* v32 = ggml_cast(comp.ctx, v, GGML_TYPE_F32);
                ggml_tensor* vt = ggml_cont(comp.ctx, ggml_permute(comp.ctx, v32, 1, 0, 2, 3));
                ggml_tensor* want =
                    ggml_cont(comp.ctx, ggml_permute(comp.ctx, ggml_mul_mat(comp.ctx, vt, kq), 0, 2, 1, 3));
                ggml_cgraph* g = ggml_new_graph(comp.ctx);
                ggml_build_forward_expand(g, got);
                ggml_build_forward_expand(g, want);
                const std::vector<float> qv = wave(static_cast<size_t>(D * c.Tq), 3.0f, 0.29f);
                std::vector<float> mv(static_cast<size_t>(cap * c.Tq), 0.0f);
                // Every third key hidden, a large bias on others, and each row's last
                // three keys hidden (the kernel stops before them).
                for (size_t i = 0; i < mv.size(); ++i) {
                    const int64_t key = static_cast<int64_t>(i) % cap;
                    mv[i] = i % 3 == 1 || key >= c.n - 3 ? -INFINITY : (i % 5 == 0 ? 4.0f : 0.0f);
                }
                comp.run(g, [&] {
                    test::set(q, qv);
                    if (mask_type == GGML_TYPE_F32) test::set(mask, mv);
                    if (mask_type == GGML_TYPE_F16) {
                        std::vector<ggml_fp16_t> half(mv.size());
                        ggml_fp32_to_fp16_row(mv.data(), half.data(), static_cast<int64_t>(mv.size()));
                        ggml_backend_tensor_set(mask, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
                    }
                });
                const std::vector<float> gv = test::get(got), wv = test::get(want);
                ASSERT_EQ(gv.size(), wv.size());
                const double tol = c.type == GGML_TYPE_F16 ? 3e-3 : 2e-5;
                for (size_t i = 0; i < gv.size(); ++i) ASSERT_NEAR(gv[i], wv[i], tol) << "at " << i;
                ggml_backend_buffer_free(buf);
                ggml_free(cctx);
            }
        }
    }
    set_threads(2);
}

}  // namespace
}  // namespace transcribe::graph
