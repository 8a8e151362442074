// With tensor dumps on (for the whole process: the folder is read once), a
// TDT run writes its first decoder pass: the predictor's input, every layer's
// new state and the joint's log-probabilities.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "support/dump_files.hpp"
#include "support/parakeet_tiny.hpp"
#include "transcribe.h"

namespace transcribe::parakeet::test {
namespace {

using ParakeetDumps = dumps_test::Dumps;

double sig(double x) { return 1.0 / (1.0 + std::exp(-x)); }

TEST_F(ParakeetDumps, TdtRunWritesTheFirstPassOfItsDecoder) {
  ErrorLines backends_loaded;
  const Spec s;  // H = V = 6, durations {0, 1, 2}: N = 9
  WeightMap w = make_weights(s);
  program(w, s, {{-1, kHello}, {kHello, kWorld}});
  // A small cell bias on the blank's unit: the first state is not all zeros,
  // yet too weak to change what the joint picks.
  const int H = s.V, N = s.V + 3, blank = s.V - 1;
  w["pred.lstm.0.bias"].data[2 * H + blank] = 0.1f;
  const std::string path = temp_path("dumps.gguf");
  ASSERT_TRUE(write_gguf(path, s, w));
  transcribe_model* model = nullptr;
  ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
  std::remove(path.c_str());
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  std::vector<float> pcm(16000);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), &p), TRANSCRIBE_STATUS_OK);
  // Log-probabilities in the joint leave the tokens as they were.
  EXPECT_STREQ(transcribe_full_text(session), "hello world");
  transcribe_session_free(session);
  transcribe_model_free(model);

  // The first step sees no token and zero states: gates are the bias alone.
  const auto& b = w["pred.lstm.0.bias"].data;
  std::vector<double> h(H), c(H);
  for (int k = 0; k < H; ++k) {
    c[k] = sig(b[k]) * std::tanh(b[2 * H + k]);
    h[k] = sig(b[3 * H + k]) * std::tanh(c[k]);
  }
  // The joint: no encoder projection, the identity on the predictor, ReLU, then the output.
  const auto& wo = w["joint.out.weight"].data;
  const auto& bo = w["joint.out.bias"].data;
  std::vector<double> lp(N);
  double m = -1e300;
  for (int n = 0; n < N; ++n) {
    lp[n] = bo[n];
    for (int k = 0; k < H; ++k) lp[n] += wo[n * H + k] * std::max(h[k], 0.0);
    m = std::max(m, lp[n]);
  }
  double S = 0;
  for (double v : lp) S += std::exp(v - m);
  for (double& v : lp) v -= m + std::log(S);

  struct Case {
    const char* name;
    const char* stage;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"dec.embed.0", "decoder.embed", std::vector<double>(H, 0.0)},
      {"dec.lstm.0.h.0", "decoder.lstm", h},
      {"dec.lstm.0.c.0", "decoder.lstm", c},
      {"dec.joint.0", "decoder.joint", lp},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(dumped(k.name));
    const dumps_test::DumpFile f = dumps_test::read_file(k.name);
    EXPECT_EQ(f.stage, k.stage);
    ASSERT_EQ(f.shape, std::vector<int64_t>{static_cast<int64_t>(k.want.size())});
    ASSERT_EQ(f.values.size(), k.want.size());
    for (size_t i = 0; i < k.want.size(); ++i) EXPECT_NEAR(f.values[i], k.want[i], 1e-5) << "element " << i;
  }
  EXPECT_GT(std::fabs(dumps_test::read_file("dec.lstm.0.c.0").values[blank]), 0.05);
  // One layer: no second layer's state.
  EXPECT_FALSE(dumped("dec.lstm.1.h.0"));
}

}  // namespace
}  // namespace transcribe::parakeet::test
