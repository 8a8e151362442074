// The exact GELU operation: its values against erfc in long double over every
// range a float takes, and the graph operation on contiguous and strided rows
// on several threads.
#include "kernels/gelu.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "support/cpu_graphs.hpp"

namespace transcribe {
namespace {

long double exact_gelu(float x) {
    const long double v = x;
    return 0.5L * v * std::erfc(-v / std::sqrt(2.0L));
}

// Every 101st float of both signs from the smallest normal up to 2^7 (past 14.5
// the result is x, or below the smallest float), through this processor's code
// and the portable one: each within 1e-6 of the exact value, or within one step
// of the smallest floats where it is smaller than those (x just above -14.5).
TEST(GeluValues, DenseSweepWithinOnePartInAMillion) {
    std::vector<float> xs;
    const uint32_t lo = std::bit_cast<uint32_t>(std::numeric_limits<float>::min());
    const uint32_t hi = std::bit_cast<uint32_t>(128.0f);
    for (uint32_t b = lo; b < hi; b += 101) {
        xs.push_back(std::bit_cast<float>(b));
        xs.push_back(-std::bit_cast<float>(b));
    }
    for (float x : {0.0f, -0.0f, 1.0f, -1.0f, 14.5f, -14.5f, 14.4999f, -14.4999f, 13.0f, -13.0f, 1e-30f, -1e-30f})
        xs.push_back(x);
    for (auto* values : {&graph::gelu_erf_values, &graph::gelu_erf_values_portable}) {
        SCOPED_TRACE(values == &graph::gelu_erf_values ? "this processor's" : "portable");
        std::vector<float> ys(xs.size());
        values(xs.data(), ys.data(), static_cast<int64_t>(xs.size()));
        double worst = 0;
        float worst_x = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
            const long double want = exact_gelu(xs[i]);
            const long double err = std::fabs(ys[i] - want);
            if (std::fabs(want) >= std::numeric_limits<float>::min()) {
                const double rel = static_cast<double>(err / std::fabs(want));
                if (rel > worst) worst = rel, worst_x = xs[i];
            } else {
                ASSERT_LE(err, 1.5e-45L) << xs[i];
            }
        }
        EXPECT_LE(worst, 1e-6) << "at x = " << worst_x;
    }
}

TEST(GeluValues, EdgesAndSpecialValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> xs = {0.0f, -0.0f, inf, -inf, std::nanf(""), -20.0f, 20.0f, 1e-40f, -1e-40f};
    for (auto* values : {&graph::gelu_erf_values, &graph::gelu_erf_values_portable}) {
        std::vector<float> ys(xs.size());
        values(xs.data(), ys.data(), static_cast<int64_t>(xs.size()));
        EXPECT_EQ(ys[0], 0.0f);
        EXPECT_TRUE(std::signbit(ys[1]));
        EXPECT_EQ(ys[2], inf);
        EXPECT_EQ(ys[3], 0.0f);
        EXPECT_TRUE(std::isnan(ys[4]));
        EXPECT_EQ(ys[5], 0.0f);
        EXPECT_EQ(ys[6], 20.0f);
        EXPECT_NEAR(ys[7], 0.5e-40f, 1.5e-45f);  // half of a subnormal
        EXPECT_NEAR(ys[8], -0.5e-40f, 1.5e-45f);
    }
}

// A tail shorter than the lanes gives what the same values give in full lanes.
TEST(GeluValues, AnyLengthGivesTheSameValues) {
    std::vector<float> x(23);
    for (size_t i = 0; i < x.size(); ++i) x[i] = -6.0f + 0.55f * static_cast<float>(i);
    std::vector<float> all(x.size());
    graph::gelu_erf_values(x.data(), all.data(), static_cast<int64_t>(x.size()));
    for (int64_t n = 1; n <= 7; ++n) {
        std::vector<float> part(static_cast<size_t>(n));
        graph::gelu_erf_values(x.data() + 16, part.data(), n);
        for (int64_t i = 0; i < n; ++i) EXPECT_EQ(part[i], all[16 + i]) << n << " values, at " << i;
    }
}

// The graph operation on four threads: a contiguous tensor of one odd-sized
// row and of many rows, and rows read through a view with gaps between them;
// every value is the one gelu_erf_values gives, and within ggml's erff-based
// GELU's own rounding of it.
TEST(GeluGraph, ContiguousAndStridedRowsOnThreads) {
    ggml_backend_t cpu = test::cpu_backend();
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    ASSERT_NE(set_threads, nullptr);
    set_threads(cpu, 4);
    struct Case {
        int64_t ne0, ne1, row;  // row: the source's row length, at least ne0
    };
    for (const Case c : {Case{1001, 1, 1001}, Case{512, 37, 512}, Case{30, 9, 47}}) {
        SCOPED_TRACE(c.ne0 * 1000 + c.ne1);
        test::Compute comp;
        ggml_tensor* src = ggml_new_tensor_2d(comp.ctx, GGML_TYPE_F32, c.row, c.ne1);
        ggml_set_input(src);
        ggml_tensor* x = c.row == c.ne0 ? src : ggml_view_2d(comp.ctx, src, c.ne0, c.ne1, src->nb[1], 0);
        ggml_tensor* ours = graph::gelu_erf(comp.ctx, x);
        ggml_tensor* theirs = ggml_gelu_erf(comp.ctx, ggml_cont(comp.ctx, x));
        ggml_set_output(ours);
        ggml_set_output(theirs);
        ggml_cgraph* g = ggml_new_graph(comp.ctx);
        ggml_build_forward_expand(g, ours);
        ggml_build_forward_expand(g, theirs);
        std::vector<float> in(static_cast<size_t>(c.row * c.ne1));
        for (size_t i = 0; i < in.size(); ++i) in[i] = 8.0f * std::sin(0.37f * static_cast<float>(i));
        comp.run(g, [&] { test::set(src, in); });
        std::vector<float> got(static_cast<size_t>(c.ne0 * c.ne1)), ref(got.size()), want(got.size());
        ggml_backend_tensor_get(ours, got.data(), 0, got.size() * sizeof(float));
        ggml_backend_tensor_get(theirs, ref.data(), 0, ref.size() * sizeof(float));
        for (int64_t r = 0; r < c.ne1; ++r)
            graph::gelu_erf_values(in.data() + r * c.row, want.data() + r * c.ne0, c.ne0);
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i], want[i]) << i;
            ASSERT_NEAR(got[i], ref[i], 1e-6f * std::fabs(ref[i]) + 1e-6f) << i;
        }
    }
    set_threads(cpu, 2);
}

}  // namespace
}  // namespace transcribe
