// The conformer's shared element and copy nodes against the ggml nodes they stand
// for: the same bytes, at every thread count.
#include "blocks/conformer_ops.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "blocks/graph.hpp"
#include "support/cpu_graphs.hpp"

namespace transcribe::conformer {
namespace {

using test::Compute;
using test::wave;

// Trailing dimensions default to 1, so input(ctx, D) has shape [37, 1, 1, 1] and broadcasts over
// time and batch wherever it is added or multiplied.
ggml_tensor* input(ggml_context* ctx, int64_t a, int64_t b = 1, int64_t c = 1, int64_t d = 1) {
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, a, b, c, d);
  ggml_set_input(t);
  ggml_set_output(t);  // kept: no result may take its place before the results' NaNs are written
  return t;
}

// Channels off the items' widths, two batch items, and a second ReLU half below zero.
TEST(ConformerOps, SharedNodesGiveTheBytesOfGgmlsAtEveryThreadCount) {
  constexpr int64_t D = 37, T = 23, N = 2;
  Compute c;
  ggml_context* ctx = c.ctx;
  ggml_tensor* y = input(ctx, 2 * D, T, N);
  ggml_tensor* y_bias = input(ctx, 2 * D);
  ggml_tensor* conv = input(ctx, T, D, N);
  ggml_tensor* bias = input(ctx, D);
  ggml_tensor* scale = input(ctx, D);
  ggml_tensor* shift = input(ctx, D);
  ggml_tensor* image = input(ctx, 19, 14, 3, N);
  ggml_tensor* kernel = input(ctx, 3, 3, 3, 4);
  ggml_tensor* mono = input(ctx, 19, 14, 1, N);
  ggml_tensor* mono_kernel = input(ctx, 3, 3, 1, 4);

  // The two views split each row of 2 * D values: a starts at 0, b at 37 * 4 = 148 bytes. Both
  // keep v's strides, so a step in time skips the other half. Permuting gives [T, D, N], and
  // ggml_cont lays the result out in that order, without which the bytes could not be compared.
  const auto gate = [&](ggml_tensor* v) {
    ggml_tensor* a = ggml_view_3d(ctx, v, D, T, N, v->nb[1], v->nb[2], 0);
    ggml_tensor* b = ggml_view_3d(ctx, v, D, T, N, v->nb[1], v->nb[2], D * sizeof(float));
    return ggml_cont(ctx, ggml_permute(ctx, ggml_mul(ctx, a, ggml_sigmoid(ctx, b)), 1, 0, 2, 3));
  };
  const auto norm = [&](ggml_tensor* v) {
    return ggml_cont(ctx, ggml_permute(ctx, graph::apply_batch_norm(ctx, v, scale, shift), 1, 0, 2, 3));
  };
  const auto cols = [&](ggml_tensor* k, ggml_tensor* x, int s, int p) {
    return ggml_im2col(ctx, k, x, s, s, p, p, 1, 1, true, GGML_TYPE_F32);
  };
  // Each pair holds the shared node first and its ggml counterpart second; the loops below rely on
  // that order. The bias is reshaped to [1, D] to broadcast along time, which comes first in conv.
  // With stride 2 and padding 1 the 19 x 14 image gives (19 + 2 - 3) / 2 + 1 = 10 by 7 positions;
  // stride 1 without padding gives 17 by 12.
  const std::pair<ggml_tensor*, ggml_tensor*> cases[] = {
      {glu_time_major(ctx, y, y_bias), gate(ggml_add(ctx, y, y_bias))},
      {glu_time_major(ctx, y, nullptr), gate(y)},
      {norm_feature_major(ctx, conv, bias, scale, shift),
       norm(ggml_add(ctx, conv, ggml_reshape_2d(ctx, bias, 1, D)))},
      {norm_feature_major(ctx, conv, nullptr, scale, shift), norm(conv)},
      {relu_shared(ctx, conv), ggml_relu(ctx, conv)},
      {im2col_shared(ctx, kernel, image, 2, 1), cols(kernel, image, 2, 1)},
      {im2col_shared(ctx, mono_kernel, mono, 2, 1), cols(mono_kernel, mono, 2, 1)},
      {im2col_shared(ctx, kernel, image, 1, 0), cols(kernel, image, 1, 0)},
  };
  ggml_cgraph* g = ggml_new_graph(ctx);
  for (const auto& [ours, ggmls] : cases) {
    ASSERT_EQ(ggml_nelements(ours), ggml_nelements(ggmls));
    for (int i = 0; i < 4; ++i) ASSERT_EQ(ours->ne[i], ggmls->ne[i]);
    for (ggml_tensor* t : {ours, ggmls}) {
      ggml_set_output(t);
      ggml_build_forward_expand(g, t);
    }
  }
  // The NaNs go in after the inputs. An element that a shared node fails to write then stays NaN
  // and differs from ggml's number, instead of passing with the previous run's value.
  const auto upload = [&] {
    int k = 0;
    for (ggml_tensor* t : {y, y_bias, conv, bias, scale, shift, image, kernel, mono, mono_kernel})
      test::set(t, wave(static_cast<size_t>(ggml_nelements(t)), 3.0f, 0.37f + 0.11f * static_cast<float>(k++)));
    for (const auto& [ours, ggmls] : cases)
      test::set(ours, std::vector<float>(static_cast<size_t>(ggml_nelements(ours)), NAN));
  };
  std::vector<std::vector<float>> once;
  // One thread has to come first: that run fills once, which the later counts index.
  for (const int threads : {1, 3, 4}) {
    SCOPED_TRACE(threads);
    ASSERT_TRUE(test::set_backend_threads(test::cpu_backend(), threads));
    c.run(g, upload);
    for (size_t i = 0; i < std::size(cases); ++i) {
      const std::vector<float> ours = test::get(cases[i].first), ggmls = test::get(cases[i].second);
      EXPECT_EQ(std::memcmp(ours.data(), ggmls.data(), ours.size() * sizeof(float)), 0) << "case " << i;
      if (threads == 1) once.push_back(ours);
      else EXPECT_EQ(std::memcmp(ours.data(), once[i].data(), ours.size() * sizeof(float)), 0) << "case " << i;
    }
  }
  // The thread count stays set on the shared CPU backend, so it is put back to 2.
  ASSERT_TRUE(test::set_backend_threads(test::cpu_backend(), 2));
}

}  // namespace
}  // namespace transcribe::conformer
