// The products of weights read as stored (F16, BF16 and F32) against a double-precision pass, and its promise that a
// result does not depend on where it falls in a tile (the thread-count invariance
// of the products rests on it).
#include "kernels/f16_gemm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace transcribe::graph {
namespace {

std::vector<float> wave(size_t n, float amp, float step) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = amp * std::sin(step * static_cast<float>(i) + 0.3f);
    return v;
}

TEST(WeightAsStoredGemm, MatchesPlainProductAndIsTheSameAnywhereInATile) {
    if (!f16_gemm_usable()) GTEST_SKIP() << "no F16C and FMA";
    for (const ggml_type type : {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_F32}) {
        SCOPED_TRACE(ggml_type_name(type));
        struct Case {
            int64_t K, cols, rows, pad;  // pad: extra values past each row of w, x and y
        };
        // Depths below one vector, off the vector width, and past one pass (1024) with a tail;
        // feature and row counts off the three-by-four blocks.
        const Case cases[] = {{5, 1, 1, 0}, {8, 3, 4, 0}, {37, 8, 7, 3}, {1037, 7, 9, 5}, {2048, 4, 5, 0}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "K " << c.K << " cols " << c.cols << " rows " << c.rows);
            const int64_t ldw = c.K + c.pad, ldx = c.K + c.pad, ldy = c.cols + c.pad;
            const std::vector<float> wf = wave(static_cast<size_t>(ldw * c.cols), 0.5f, 0.71f);
            const int64_t n_w = static_cast<int64_t>(wf.size());
            std::vector<ggml_fp16_t> w(wf.size());
            std::vector<ggml_bf16_t> wb(wf.size());
            std::vector<float> w32(wf.size());  // the values as stored, so that every type has its answer
            if (type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(wf.data(), w.data(), n_w);
                ggml_fp16_to_fp32_row(w.data(), w32.data(), n_w);
            } else if (type == GGML_TYPE_BF16) {
                ggml_fp32_to_bf16_row(wf.data(), wb.data(), n_w);
                ggml_bf16_to_fp32_row(wb.data(), w32.data(), n_w);
            } else {
                w32 = wf;
            }
            const std::vector<float> x = wave(static_cast<size_t>(ldx * c.rows), 2.0f, 0.37f);
            const auto product = [&](int64_t n0, int64_t cols, int64_t t0, int64_t rows, float* out, int64_t ldo) {
                if (type == GGML_TYPE_F16)
                    f16_gemm_tile(w.data() + n0 * ldw, ldw, c.K, cols, x.data() + t0 * ldx, ldx, rows, out, ldo);
                else if (type == GGML_TYPE_BF16)
                    bf16_gemm_tile(wb.data() + n0 * ldw, ldw, c.K, cols, x.data() + t0 * ldx, ldx, rows, out, ldo);
                else
                    f32_gemm_tile(w32.data() + n0 * ldw, ldw, c.K, cols, x.data() + t0 * ldx, ldx, rows, out, ldo);
            };
            std::vector<float> y(static_cast<size_t>(ldy * c.rows), -7.0f);
            product(0, c.cols, 0, c.rows, y.data(), ldy);
            for (int64_t t = 0; t < c.rows; ++t) {
                for (int64_t n = 0; n < c.cols; ++n) {
                    double want = 0, scale = 0;
                    for (int64_t k = 0; k < c.K; ++k) {
                        const double p = static_cast<double>(w32[n * ldw + k]) * x[t * ldx + k];
                        want += p;
                        scale += std::fabs(p);
                    }
                    ASSERT_NEAR(y[t * ldy + n], want, 1e-6 * scale + 1e-7) << "row " << t << " feature " << n;
                }
                for (int64_t n = c.cols; n < ldy; ++n) ASSERT_EQ(y[t * ldy + n], -7.0f) << "wrote past the tile";
            }
            // The last feature and row alone, as a tile of one: the same bytes.
            const int64_t n = c.cols - 1, t = c.rows - 1;
            float one = 0;
            product(n, 1, t, 1, &one, 1);
            EXPECT_EQ(std::memcmp(&one, &y[t * ldy + n], sizeof one), 0);
        }
    }
}

}  // namespace
}  // namespace transcribe::graph
