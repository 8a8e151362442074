// Which weights a decoder step's grouped Q8_0 layout takes (tests/kernels/ops
// holds the step kernels to ggml's ops).
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <vector>

#include "kernels/q8_groups.hpp"
#include "support/cpu_graphs.hpp"

namespace transcribe::graph {
namespace {

using test::wave;

// A weight of the given type in its own CPU buffer, from F32 values.
struct Weight {
    ggml_context_ptr ctx{ggml_init({ggml_tensor_overhead(), nullptr, true})};
    ggml_tensor* w;
    ggml_backend_buffer_ptr buf;
    Weight(ggml_type type, int64_t K, int64_t N)
        : w(ggml_new_tensor_2d(ctx.get(), type, K, N)),
          buf(ggml_backend_alloc_ctx_tensors(ctx.get(), test::cpu_backend())) {
        const std::vector<float> wv = wave(static_cast<size_t>(K * N), 0.5f, 0.71f);
        std::vector<uint8_t> bytes(ggml_nbytes(w));
        ggml_quantize_chunk(type, wv.data(), bytes.data(), 0, N, K, nullptr);
        ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
    }
};

// Weights the grouped layout does not take stay as they are.
TEST(Matvec, OnlyQ8WeightsOfWholeGroupsAreGrouped) {
    Weight f16(GGML_TYPE_F16, 64, 16), short_q8(GGML_TYPE_Q8_0, 64, 7);
    EXPECT_FALSE(group_q8_rows(f16.w));
    EXPECT_FALSE(group_q8_rows(short_q8.w));
    EXPECT_FALSE(q8_grouped(f16.w) || q8_grouped(short_q8.w));
}

}  // namespace
}  // namespace transcribe::graph
