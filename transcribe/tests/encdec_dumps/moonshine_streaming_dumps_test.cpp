// Streaming Moonshine's frame embedder dumps its convolutions channel-fastest:
// [2 x d_model, N1] and [d_model, T] in ggml's order, shapes [N1, 2 x d_model]
// and [T, d_model] in the description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/dump_files.hpp"
#include "support/moonshine_streaming_engine.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using dumps_test::Dumps;

TEST_F(Dumps, StreamingMoonshineConvolutionsAreFrameMajor) {
  const test::Spec s;
  const test::WeightMap w = test::hello_world(s);
  test::Engine e("ms_dumps", w, s);
  ASSERT_NE(e.session, nullptr);
  const int32_t frames = 9;  // N1 = 5, T = 3
  const std::vector<float> pcm = moonshine::test::test_audio(frames * s.F);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  test::EmbedderStages want;
  test::ref_encoder(w, s, pcm, &want);
  const struct {
    const char* name;
    const test::Vec& values;
    std::vector<int64_t> shape;
  } cases[] = {
      {"enc.embedder.conv1.out", want.conv1, {5, 2 * s.De}},
      {"enc.embedder.conv2.out", want.conv2, {3, s.De}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_shape(c.name), c.shape) << c.name;
    dumps_test::expect_close(read_dump(c.name), c.values, 1e-4, c.name);
  }
}

}  // namespace
}  // namespace transcribe::moonshine_streaming
