#include <gtest/gtest.h>

#include <sched.h>

#include <cmath>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/blas.hpp"

namespace {

using transcribe::platform::sgemm_row_major;

// Small products called from several threads at once, each on its own
// operands, give what each gives alone: the library's shared packing buffers
// once mixed one caller's operands into another's result.
TEST(Sgemm, ProductsOnSeveralThreadsAtOnceKeepTheirOwnOperands) {
    constexpr int kThreads = 8, kCalls = 3000, M = 64, N = 40, K = 33;
    std::vector<std::vector<float>> a(kThreads), b(kThreads), want(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        a[t].resize(M * K);
        b[t].resize(N * K);
        want[t].resize(M * N);
        for (int i = 0; i < M * K; ++i) a[t][i] = std::sin(0.37f * static_cast<float>(i) + static_cast<float>(t));
        for (int i = 0; i < N * K; ++i) b[t][i] = std::cos(0.11f * static_cast<float>(i) + static_cast<float>(t));
        sgemm_row_major(false, true, M, N, K, 1.0f, a[t].data(), K, b[t].data(), K, 0.0f, want[t].data(), N);
    }
    std::vector<int> wrong(kThreads, 0);
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                std::vector<float> c(M * N);
                for (int r = 0; r < kCalls; ++r) {
                    sgemm_row_major(false, true, M, N, K, 1.0f, a[t].data(), K, b[t].data(), K, 0.0f, c.data(), N);
                    if (c != want[t]) ++wrong[t];
                }
            });
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

size_t threads_of_process() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// The library computes on its caller's thread: the workers its threaded build
// starts when it loads are gone, and a product large enough to be shared out
// starts none.
TEST(Sgemm, KeepsNoThreadsOfItsOwn) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    const size_t before = threads_of_process();
    if (cpus > 2) {
        EXPECT_LT(before, static_cast<size_t>(cpus));
    }
    constexpr int n = 768;
    std::vector<float> a(n * n, 0.5f), b(n * n, 0.25f), c(n * n);
    sgemm_row_major(false, true, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    EXPECT_EQ(c[n * n - 1], 0.125f * n);
    EXPECT_EQ(threads_of_process(), before);
}

// Row-major layout with transposes and leading dimensions wider than the rows.
TEST(Sgemm, TransposesAndStridesFollowRowMajorLayout) {
    // A is 2 x 3 stored transposed (3 x 2, lda 3); B is 3 x 2 (ldb 4); C is 2 x 2 (ldc 3).
    const std::vector<float> at = {1, 4, 0, 2, 5, 0, 3, 6, 0};  // columns of A as rows
    const std::vector<float> b = {1, 2, 0, 0, 3, 4, 0, 0, 5, 6, 0, 0};
    std::vector<float> c = {1, 1, 9, 1, 1, 9};
    sgemm_row_major(true, false, 2, 2, 3, 2.0f, at.data(), 3, b.data(), 4, 1.0f, c.data(), 3);
    // A B = [[22, 28], [49, 64]]; C = 2 A B + C, the padding column untouched.
    EXPECT_EQ(c, (std::vector<float>{45, 57, 9, 99, 129, 9}));
}

}  // namespace
