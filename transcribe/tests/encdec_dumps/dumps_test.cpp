// With tensor dumps on (for the whole process: the folder is read once), the
// encoder-decoder families write their stages, read the prompt's logits back
// instead of an on-device arg-max, and batch one utterance at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "canary/tiny.hpp"
#include "cohere/model.hpp"
#include "cohere/tiny.hpp"
#include "parakeet/tiny_model.hpp"
#include "transcribe.h"

namespace transcribe::cohere {
namespace {

namespace fs = std::filesystem;

const std::string& folder() {
  static const std::string dir = [] {
    const fs::path p = fs::temp_directory_path() / ("txencdec_dumps_" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p.string();
  }();
  return dir;
}

class Dumps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("TRANSCRIBE_DUMP_DIR", folder().c_str(), 1); }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }
  void SetUp() override {
    for (const auto& e : fs::directory_iterator(folder())) fs::remove(e.path());
  }
  static bool dumped(const std::string& name) { return fs::exists(fs::path(folder()) / (name + ".f32")); }
  static std::vector<float> read_dump(const std::string& name) {
    std::ifstream in(fs::path(folder()) / (name + ".f32"), std::ios::binary);
    std::vector<float> v;
    for (float x; in.read(reinterpret_cast<char*>(&x), sizeof x);) v.push_back(x);
    return v;
  }
};

TEST_F(Dumps, CohereWritesItsStagesAndBatchesOneAtATime) {
  const test::Spec s;
  auto w = test::make_weights(s);
  test::follow_positions(w, s, {{9, test::kH}, {10, test::kI}});
  test::Engine e("dumps", [&](gguf_context* g) { test::set_keys(g, s); }, w);
  ASSERT_NE(e.session, nullptr);
  const auto pcm = test::tone(16000);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "hi");
  for (const char* n : {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.final",
                        "enc_dec_proj.out", "dec.token_emb", "dec.pos_emb", "dec.embed_norm", "dec.block.0.out",
                        "dec.out_before_head", "dec.logits_raw", "dec.logits"})
    EXPECT_TRUE(dumped(n)) << n;
  static_cast<EncDecSession*>(e.session)->force_batched = true;
  const float* pcms[] = {pcm.data(), pcm.data()};
  const int32_t ns[] = {16000, 16000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 1), "hi");
}

TEST_F(Dumps, CanaryNamesItsSubLayers) {
  const test::Spec s;
  auto w = canary::test::make_weights(s);
  canary::test::follow_positions(w, s, {{4, canary::test::kH}, {5, canary::test::kI}});
  test::Engine e("dumps", [&](gguf_context* g) { canary::test::set_keys(g, s); }, w);
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(e.run(test::tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "hi");
  for (const char* n : {"enc.native", "enc.final", "dec.layer.0.self_attn.out", "dec.layer.0.cross_attn.out",
                        "dec.layer.0.ffn.out"})
    EXPECT_TRUE(dumped(n)) << n;
}

// Digital silence makes every mel band constant, and a constant band
// normalises to 0: the encoder's input holds nothing but zeros.
TEST_F(Dumps, SilenceReachesTheEncoderAsZeroFeatures) {
  const test::Spec s;
  auto cw = canary::test::make_weights(s);
  canary::test::follow_positions(cw, s, {{4, canary::test::kH}, {5, canary::test::kI}});
  test::Engine cn("silence", [&](gguf_context* g) { canary::test::set_keys(g, s); }, cw);
  ASSERT_NE(cn.session, nullptr);

  parakeet::test::Spec ps;
  auto pw = parakeet::test::make_weights(ps);
  parakeet::test::program(pw, ps, {{-1, parakeet::test::kHello}, {parakeet::test::kHello, parakeet::test::kWorld}});
  const std::string path = parakeet::test::temp_path("silence.gguf");
  ASSERT_TRUE(parakeet::test::write_gguf(path, ps, pw));
  transcribe_session* pk = nullptr;
  ASSERT_EQ(transcribe_open(path.c_str(), nullptr, nullptr, &pk), TRANSCRIBE_STATUS_OK);
  fs::remove(path);

  for (int seconds : {1, 2}) {
    const std::vector<float> zeros(static_cast<size_t>(16000 * seconds), 0.0f);
    for (transcribe_session* session : {cn.session, pk}) {
      SCOPED_TRACE(std::to_string(seconds) + " s, " + (session == pk ? "parakeet" : "canary"));
      fs::remove(fs::path(folder()) / "enc.mel.in.f32");
      ASSERT_EQ(transcribe_run(session, zeros.data(), static_cast<int32_t>(zeros.size()), nullptr), TRANSCRIBE_STATUS_OK);
      const std::vector<float> features = read_dump("enc.mel.in");
      ASSERT_GE(features.size(), static_cast<size_t>(16 * 100 * seconds));
      for (float v : features) ASSERT_LE(std::fabs(v), 1e-3f);
    }
  }
  transcribe_session_free(pk);
}

}  // namespace
}  // namespace transcribe::cohere
