// Every instruction path of the Q8_0 products held to the same bytes: each
// result computed from exact integer block sums, scaled and added in the
// kernels' order. The weight's bytes span all of int8 (-128 too, which ggml's
// quantiser never writes but a file may hold), and the activations hold
// all-zero blocks and blocks at full scale, where an offset, a sign moved or a
// correction gone wrong shows. A path this CPU lacks is skipped, saying so.
#include <ggml.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/cpu_path.hpp"
#include "kernels/q8_gemm.hpp"

namespace transcribe::graph {
namespace {

constexpr int64_t kBlock = 32;
constexpr size_t kBlockBytes = 2 + kBlock;

struct Operands {
    int64_t K, N, T;
    std::vector<uint8_t> w;  // Q8_0, N rows of K
    std::vector<float> x;    // T rows of K
};

Operands operands(int64_t K, int64_t N, int64_t T, uint32_t seed) {
    std::mt19937 rng(seed);
    Operands o{K, N, T, std::vector<uint8_t>(static_cast<size_t>(N * K / kBlock) * kBlockBytes),
               std::vector<float>(static_cast<size_t>(T * K))};
    std::uniform_int_distribution<int> byte(-128, 127);
    std::uniform_real_distribution<float> scale(1e-4f, 2e-2f), value(-3.0f, 3.0f);
    for (size_t b = 0; b < o.w.size() / kBlockBytes; ++b) {
        uint8_t* blk = o.w.data() + b * kBlockBytes;
        const ggml_fp16_t d = ggml_fp32_to_fp16(scale(rng));
        std::memcpy(blk, &d, sizeof d);
        for (int64_t i = 0; i < kBlock; ++i) blk[2 + i] = static_cast<uint8_t>(byte(rng));
    }
    for (float& v : o.x) v = value(rng);
    for (int64_t t = 0; t < T; ++t) {
        const int64_t b = (t * 7) % (K / kBlock);
        float* xb = o.x.data() + t * K + b * kBlock;
        if (t % 2 == 0) {
            std::memset(xb, 0, kBlock * sizeof(float));
        } else {
            for (int64_t i = 0; i < kBlock; ++i) xb[i] = i % 2 == 0 ? 1e3f : -1e3f;  // bytes of +-127
        }
    }
    return o;
}

// y as the kernels compute it, from exact block sums.
std::vector<float> expected(const Operands& o, const Q8Rows& xq) {
    const int64_t nb = o.K / kBlock;
    std::vector<float> y(static_cast<size_t>(o.T * o.N));
    for (int64_t t = 0; t < o.T; ++t) {
        for (int64_t n = 0; n < o.N; ++n) {
            float acc = 0.0f;
            for (int64_t b = 0; b < nb; ++b) {
                const uint8_t* blk = o.w.data() + static_cast<size_t>(n * nb + b) * kBlockBytes;
                ggml_fp16_t h;
                std::memcpy(&h, blk, sizeof h);
                int32_t sum = 0;
                for (int64_t i = 0; i < kBlock; ++i)
                    sum += static_cast<int8_t>(blk[2 + i]) * xq.q[static_cast<size_t>(t * o.K + b * kBlock + i)];
                acc = std::fma(static_cast<float>(sum), ggml_fp16_to_fp32(h) * xq.d[static_cast<size_t>(t * nb + b)],
                               acc);
            }
            y[static_cast<size_t>(t * o.N + n)] = acc;
        }
    }
    return y;
}

const char* name_of(Q8Path p) {
    switch (p) {
        case Q8Path::avx2: return "avx2";
        case Q8Path::emulated_vnni: return "emulated_vnni";
        case Q8Path::avx_vnni: return "avx_vnni";
        case Q8Path::avx512_vnni: return "avx512_vnni";
    }
    return "?";
}

// (K, N, T): one block and many; a last group of eight rows that is partial;
// row counts that leave each remainder of the kernel's five rows at a time.
struct Shape {
    int64_t K, N, T;
};
const Shape kShapes[] = {{32, 8, 1}, {64, 13, 2}, {96, 21, 3}, {768, 64, 4}, {3072, 24, 7}, {1024, 256, 16}};

class Q8Paths : public testing::TestWithParam<Q8Path> {};

TEST_P(Q8Paths, GivesExactBlockSumsScaledInOrder) {
    if (!q8_path_usable(GetParam())) GTEST_SKIP() << name_of(GetParam()) << ": this CPU lacks it, not run";
    uint32_t seed = 1;
    for (const Shape& s : kShapes) {
        const Operands o = operands(s.K, s.N, s.T, seed++);
        Q8Rows xq;
        q8_quantise_rows(o.x.data(), static_cast<size_t>(s.K), s.K, s.T, xq);
        std::vector<uint8_t> packed(q8_packed_bytes(s.K, s.N));
        q8_pack_rows(o.w.data(), static_cast<size_t>(s.K / kBlock) * kBlockBytes, s.K, 0, s.N, packed.data());
        // The output's stride wider than the tile, its spare floats to stay as they were.
        const int64_t ldy = s.N + 3;
        std::vector<float> y(static_cast<size_t>(s.T * ldy), -7.0f);
        q8_gemm_tile_on(GetParam(), packed.data(), s.K, s.N, xq, s.T, y.data(), ldy);
        const std::vector<float> want = expected(o, xq);
        const std::string at = "K " + std::to_string(s.K) + " N " + std::to_string(s.N) + " T " + std::to_string(s.T);
        for (int64_t t = 0; t < s.T; ++t) {
            ASSERT_EQ(0, std::memcmp(y.data() + t * ldy, want.data() + t * s.N, s.N * sizeof(float)))
                << at << ", row " << t;
            for (int64_t n = s.N; n < ldy; ++n) ASSERT_EQ(y[t * ldy + n], -7.0f) << at << ", row " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Q8Paths,
                         testing::Values(Q8Path::avx2, Q8Path::emulated_vnni, Q8Path::avx_vnni, Q8Path::avx512_vnni),
                         [](const testing::TestParamInfo<Q8Path>& i) { return std::string(name_of(i.param)); });

// The path the CPU's bits choose gives the same bytes, and none is taken while
// the kernels are held to their portable paths.
TEST(Q8Dispatch, TakesAPathThatGivesTheSameBytes) {
    if (!q8_gemm_usable()) GTEST_SKIP() << "no AVX2: the Q8_0 products are not run";
    const Operands o = operands(256, 40, 6, 99);
    Q8Rows xq;
    q8_quantise_rows(o.x.data(), 256, 256, 6, xq);
    std::vector<uint8_t> packed(q8_packed_bytes(256, 40));
    q8_pack_rows(o.w.data(), 8 * kBlockBytes, 256, 0, 40, packed.data());
    std::vector<float> y(6 * 40);
    q8_gemm_tile(packed.data(), 256, 40, xq, 6, y.data(), 40);
    const std::vector<float> want = expected(o, xq);
    EXPECT_EQ(0, std::memcmp(y.data(), want.data(), y.size() * sizeof(float)));
    force_portable_kernels(true);
    const bool any = q8_gemm_usable() || q8_path_usable(Q8Path::avx_vnni) || q8_path_usable(Q8Path::avx512_vnni);
    force_portable_kernels(false);
    EXPECT_FALSE(any);
}

}  // namespace
}  // namespace transcribe::graph
