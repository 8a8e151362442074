// Every instruction path of the Q8_0 products held to the same bytes: each
// result computed from exact integer block sums, scaled and added in the
// kernels' order. The weight's bytes span all of int8 (-128 too, which ggml's
// quantiser never writes but a file may hold), and the activations hold
// all-zero blocks and blocks at full scale, where an offset, a sign moved or a
// correction gone wrong shows. A path this CPU lacks is skipped, saying so.
#include <ggml.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "kernels/blas_product.hpp"
#include "kernels/cpu_path.hpp"
#include "kernels/q8_gemm.hpp"
#include "kernels/q8_linear.hpp"
#include "support/cpu_graphs.hpp"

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

// A weight packed once gives the bytes of one packed on every call: on the
// compute that packs it (four threads racing for its groups) and on those that
// read the packs, at every thread count, over tiles of every width the cut
// makes (48 features a tile up to 128 rows, 128 and 256 past them).
TEST(Q8PackedOnce, GivesTheBytesOfPackingPerCall) {
    if (!q8_gemm_usable()) GTEST_SKIP() << "no AVX2: the Q8_0 products are not run";
    ggml_backend_t cpu = test::cpu_backend();
    const int64_t K = 256, N = 1000;  // the last group of eight rows whole, the last tile not
    for (const int64_t T : {2, 7, 100, 600}) {
        const Operands o = operands(K, N, T, static_cast<uint32_t>(T));
        ggml_init_params wp{4 * ggml_tensor_overhead(), nullptr, true};
        ggml_context_ptr wctx(ggml_init(wp));
        ggml_tensor* plain = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_Q8_0, K, N);
        ggml_tensor* once = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_Q8_0, K, N);
        ggml_tensor* x = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_F32, K, T);
        ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(wctx.get(), cpu));
        ggml_backend_tensor_set(plain, o.w.data(), 0, o.w.size());
        ggml_backend_tensor_set(once, o.w.data(), 0, o.w.size());
        ggml_backend_tensor_set(x, o.x.data(), 0, o.x.size() * sizeof(float));
        Q8Packs packs;
        ASSERT_TRUE(packs.attach(once, false));
        ASSERT_TRUE(q8_packed_once(once) && !q8_packed_once(plain));
        EXPECT_FALSE(packs.attach(once, false));  // marked already
        ggml_init_params gp{16 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true};
        ggml_context_ptr gctx(ggml_init(gp));
        ggml_tensor* ys[2] = {blas_linear(gctx.get(), plain, nullptr, x), blas_linear(gctx.get(), once, nullptr, x)};
        ggml_cgraph* g = ggml_new_graph(gctx.get());
        for (ggml_tensor* y : ys) ggml_build_forward_expand(g, y);
        ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu)));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc.get(), g));
        std::vector<float> first;
        for (const int threads : {4, 1, 3}) {
            test::set_backend_threads(cpu, threads);
            ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
            std::vector<float> a(static_cast<size_t>(N * T)), b(a.size());
            ggml_backend_tensor_get(ys[0], a.data(), 0, a.size() * sizeof(float));
            ggml_backend_tensor_get(ys[1], b.data(), 0, b.size() * sizeof(float));
            EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)))
                << "T " << T << ", " << threads << " threads";
            if (first.empty()) first = a;
            EXPECT_EQ(0, std::memcmp(a.data(), first.data(), a.size() * sizeof(float)))
                << "T " << T << ", " << threads << " threads";
        }
        test::set_backend_threads(cpu, 2);
    }
}

// Whether page `i` of the mapping at `base` is in this process's memory.
bool present(const uint8_t* base, size_t i) {
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int fd = open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    uint64_t e = 0;
    const off_t at = static_cast<off_t>((reinterpret_cast<uintptr_t>(base) / page + i) * sizeof e);
    const bool read = fd >= 0 && pread(fd, &e, sizeof e, at) == static_cast<ssize_t>(sizeof e);
    if (fd >= 0) close(fd);
    return read && (e >> 63 & 1) != 0;
}

// A weight in a private mapping of its file, packed whole, leaves the process's
// memory; where a page of it was written since the mapping, the written bytes
// stay (dropping the page would bring the file's back).
TEST(Q8PackedOnce, GivesBackAMappedWeightsPagesButNotWrittenOnes) {
    if (!q8_gemm_usable()) GTEST_SKIP() << "no AVX2: the Q8_0 products are not run";
    ggml_backend_t cpu = test::cpu_backend();
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const int64_t K = 4096, N = 64, T = 40;
    for (const bool written : {false, true}) {
        Operands o = operands(K, N, T, 5);
        const std::string path = testing::TempDir() + "q8_mapped_" + std::to_string(written) + ".bin";
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(o.w.data(), 1, o.w.size(), f), o.w.size());
        std::fclose(f);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto* map = static_cast<uint8_t*>(mmap(nullptr, o.w.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
        close(fd);
        std::remove(path.c_str());
        ASSERT_NE(map, MAP_FAILED);
        const size_t at = 10 * page + 7;  // a weight byte of the eleventh page
        ASSERT_NE(at % kBlockBytes, 0u);
        ASSERT_NE(at % kBlockBytes, 1u);
        if (written) map[at] = o.w[at] = static_cast<uint8_t>(o.w[at] ^ 0x5a);

        ggml_init_params wp{4 * ggml_tensor_overhead(), nullptr, true};
        ggml_context_ptr wctx(ggml_init(wp));
        ggml_tensor* plain = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_Q8_0, K, N);
        ggml_tensor* x = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_F32, K, T);
        ggml_backend_buffer_ptr buf(ggml_backend_alloc_ctx_tensors(wctx.get(), cpu));
        ggml_init_params mp{2 * ggml_tensor_overhead(), nullptr, true};
        ggml_context_ptr mctx(ggml_init(mp));
        ggml_tensor* mapped = ggml_new_tensor_2d(mctx.get(), GGML_TYPE_Q8_0, K, N);
        mapped->data = map;
        ggml_backend_tensor_set(plain, o.w.data(), 0, o.w.size());
        ggml_backend_tensor_set(x, o.x.data(), 0, o.x.size() * sizeof(float));
        Q8Packs packs;
        ASSERT_TRUE(packs.attach(mapped, true));

        ggml_init_params gp{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ggml_context_ptr gctx(ggml_init(gp));
        ggml_tensor* ys[2] = {blas_linear(gctx.get(), plain, nullptr, x), blas_linear(gctx.get(), mapped, nullptr, x)};
        ggml_cgraph* g = ggml_new_graph(gctx.get());
        for (ggml_tensor* y : ys) ggml_build_forward_expand(g, y);
        ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu)));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc.get(), g));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);

        if (!written) {
            for (size_t i = 1; i + 1 < o.w.size() / page; ++i) ASSERT_FALSE(present(map, i)) << "page " << i;
        }
        EXPECT_EQ(0, std::memcmp(map, o.w.data(), o.w.size())) << (written ? "written" : "clean");
        std::vector<float> a(static_cast<size_t>(N * T)), b(a.size());
        ggml_backend_tensor_get(ys[0], a.data(), 0, a.size() * sizeof(float));
        ggml_backend_tensor_get(ys[1], b.data(), 0, b.size() * sizeof(float));
        EXPECT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * sizeof(float)));
        munmap(map, o.w.size());
    }
}

}  // namespace
}  // namespace transcribe::graph
