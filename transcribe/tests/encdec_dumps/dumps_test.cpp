// With tensor dumps on (for the whole process: the folder is read once), the
// encoder-decoder families write their stages, read the prompt's logits back
// instead of an on-device arg-max, and batch one utterance at a time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "canary/tiny.hpp"
#include "cohere/model.hpp"
#include "cohere/tiny.hpp"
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

}  // namespace
}  // namespace transcribe::cohere
