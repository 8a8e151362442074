// With tensor dumps on (for the whole process: the folder is read once), the
// encoder-decoder families write their stages, read the prompt's logits back
// instead of an on-device arg-max, and batch one utterance at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/canary_qwen_tiny.hpp"
#include "support/canary_tiny.hpp"
#include "support/conformer_encdec_ref.hpp"
#include "cohere/model.hpp"
#include "support/cohere_tiny.hpp"
#include "support/dump_files.hpp"
#include "support/parakeet_tiny.hpp"
#include "transcribe.h"

namespace transcribe::cohere {
namespace {

using dumps_test::Dumps;
using dumps_test::expect_close;
using dumps_test::folder;
namespace fs = std::filesystem;

// Decoder positions 9 and 10 are tied to kH and kI, so the transcript is known before the run.
// Reading "hi" back shows that the host-side choice of tokens works while dumps are on.
TEST_F(Dumps, CohereWritesItsStagesAndBatchesOneAtATime) {
  const test::Spec s;
  auto w = test::make_weights(s);
  test::follow_positions(w, s, {{9, test::kH}, {10, test::kI}});
  test::Engine e("dumps", [&](gguf_context* g) { test::set_keys(g, s); }, w);
  ASSERT_NE(e.session, nullptr);
  const auto pcm = test::tone(16000);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "hi");
  // EXPECT rather than ASSERT, so one run lists every name that is absent.
  for (const char* n : {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.final",
                        "enc_dec_proj.out", "dec.token_emb", "dec.pos_emb", "dec.embed_norm", "dec.block.0.out",
                        "dec.out_before_head", "dec.logits_raw", "dec.logits"})
    EXPECT_TRUE(dumped(n)) << n;
  // The cast is not checked at run time: it holds only while the engine opens a model whose
  // session derives from EncDecSession.
  static_cast<EncDecSession*>(e.session)->force_batched = true;
  // Both utterances are the same buffer, so the second must also give "hi"; index 1 is the one a
  // batch that stopped after its first utterance would lose.
  const float* pcms[] = {pcm.data(), pcm.data()};
  const int32_t ns[] = {16000, 16000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 1), "hi");
}

// Four encoder blocks and two decoder layers: each stage file holds the
// tensor its name gives, checked against a plain pass over the dumped
// features and against the step that reads it.
TEST_F(Dumps, CohereStagesHoldTheTensorsTheyName) {
  // Four is the smallest encoder depth whose first, n / 2 - 1 and last blocks all differ: 0, 1 and
  // 3, which leaves block 2 to be absent. Two decoder layers keep the last one, block 1, apart
  // from the first.
  test::Spec s;
  s.layers = 4;
  s.Ld = 2;
  const auto w = test::make_weights(s);
  test::Engine e("stages", [&](gguf_context* g) { test::set_keys(g, s); }, w);
  ASSERT_NE(e.session, nullptr);
  const transcribe_status st = e.run(test::tone(16000));
  // These weights are not tied to a text, so decoding may run into its limit. A truncated run
  // serves as well, because only the dumps are examined.
  ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;

  const std::vector<float> mel = read_dump("enc.mel.in");
  // The dump is flat with 128 values per frame, so 12800 values would mean 100 frames.
  const int frames = static_cast<int>(mel.size() / 128);
  // The first, middle (n / 2 - 1) and last blocks, and nothing between.
  for (int block : {0, 1, 3}) {
    // The reference runs the same weights through a shallower encoder: for block 1 it has two
    // layers, and its output is what block 1 must have written.
    test::Spec upto = s;
    upto.layers = block + 1;
    const std::string name = "enc.block." + std::to_string(block) + ".out";
    expect_close(read_dump(name), conformer_encdec::test::reference_encoder(w, upto, mel, frames, nullptr), 1e-3, name);
  }
  // SetUp emptied the folder, so a file found here could only come from this run.
  EXPECT_FALSE(dumped("enc.block.2.out"));
  // Compared exactly, not within a tolerance: nothing may be computed between the last block and
  // enc.final. A missing file reads as an empty vector, so this line relies on the loop above
  // having checked block 3 against the reference.
  EXPECT_EQ(read_dump("enc.final"), read_dump("enc.block.3.out"));

  // The final norm reads the last layer's output; the head multiplies what it gives.
  const std::vector<float> last = read_dump("dec.block.1.out"), before_head = read_dump("dec.out_before_head");
  const auto& norm_w = w.at("dec.final_norm.weight").data;
  const auto& norm_b = w.at("dec.final_norm.bias").data;
  // The input is the dumped layer output rather than a recomputed one, so the check covers the
  // norm alone and needs no second decoder.
  expect_close(before_head, conformer::ref::layer_norm(conformer::ref::to_d(last), s.H, norm_w, &norm_b), 1e-4,
               "dec.out_before_head");
  // The head has a bias of its own but no matrix: it reuses the token embedding table.
  const auto& table = w.at("dec.embed.token.weight").data;
  const auto& bias = w.at("head.bias").data;
  // The vocabulary size comes from the bias length, and rows is the number of decoder positions in
  // the dump.
  const size_t V = bias.size(), H = static_cast<size_t>(s.H), rows = before_head.size() / H;
  std::vector<double> logits(rows * V);
  for (size_t r = 0; r < rows; ++r)
    for (size_t v = 0; v < V; ++v) {
      // The score of token v at position r is bias[v] plus the dot product of table row v and
      // hidden row r, both stored flat with H values per row.
      double acc = bias[v];
      for (size_t h = 0; h < H; ++h) acc += static_cast<double>(table[v * H + h]) * before_head[r * H + h];
      logits[r * V + v] = acc;
    }
  // The match is with the plain sums, so this dump must be taken before any softmax.
  expect_close(read_dump("dec.logits_raw"), logits, 1e-4, "dec.logits_raw");
}

// Canary runs through the same Spec and Engine as Cohere, with its own keys and weights; its text
// starts at position 4 instead of 9.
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

// The three families share one encoder but stage its dumps each its own way.
TEST_F(Dumps, EachFamilyStagesItsEncoderBlocks) {
  struct Case {
    const char* family;
    // An ASSERT inside the callback leaves only the callback. The test then stops at the dumped()
    // check, since the folder was emptied before the call.
    std::function<void(const char*)> start;
    std::vector<std::pair<std::string, std::string>> stages;  // file, stage
  };
  // At four layers the families' middle blocks differ: Cohere labels block 1 (4 / 2 - 1) as the
  // middle, Canary-Qwen block 2 (4 / 2), and Canary labels by number. The callbacks hold these
  // specs by reference.
  test::Spec cs;
  cs.layers = 4;
  test::Spec ns;
  ns.layers = 4;
  canary_qwen::test::Spec qs;
  qs.enc.layers = 4;
  const Case cases[] = {
      {"cohere",
       [&](const char* tag) {
         test::Engine e(tag, [&](gguf_context* g) { test::set_keys(g, cs); }, test::make_weights(cs));
         ASSERT_NE(e.session, nullptr);
         e.run(test::tone(16000));
       },
       {{"enc.mel.in", "encoder.mel"},
        {"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.1.out", "encoder.block_mid.out"},
        {"enc.block.3.out", "encoder.block_last.out"}}},
      {"canary",
       [&](const char* tag) {
         test::Engine e(tag, [&](gguf_context* g) { canary::test::set_keys(g, ns); }, canary::test::make_weights(ns));
         ASSERT_NE(e.session, nullptr);
         e.run(test::tone(16000));
       },
       {{"enc.mel.in", "encoder.mel"},
        {"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.2.out", "encoder.block2.out"},
        {"enc.block.3.out", "encoder.block3.out"}}},
      {"canary_qwen",
       [&](const char* tag) {
         test::Engine e(tag, canary_qwen::test::keys(qs), canary_qwen::test::make_weights(qs));
         ASSERT_NE(e.session, nullptr);
         e.run(test::tone(16000));
       },
       {{"enc.mel.in", "frontend.mel.norm"},
        {"enc.block.0.out", "encoder.block0"},
        {"enc.block.2.out", "encoder.block_mid"},
        {"enc.block.3.out", "encoder.block_last"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    // SetUp clears the folder only between tests, while the families write the same file names; a
    // leftover would satisfy dumped() for the next family.
    for (const auto& e : fs::directory_iterator(folder())) fs::remove(e.path());
    c.start("stages");
    for (const auto& [file, stage] : c.stages) {
      ASSERT_TRUE(dumped(file)) << file;
      EXPECT_EQ(read_stage(file), stage) << file;
    }
  }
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
  // The session runs after its file is unlinked; on POSIX the data stays readable through whatever
  // still holds it open or mapped.
  fs::remove(path);

  for (int seconds : {1, 2}) {
    const std::vector<float> zeros(static_cast<size_t>(16000 * seconds), 0.0f);
    for (transcribe_session* session : {cn.session, pk}) {
      SCOPED_TRACE(std::to_string(seconds) + " s, " + (session == pk ? "parakeet" : "canary"));
      // Both sessions write this file, so one that wrote nothing would otherwise be judged by the
      // other's dump.
      fs::remove(fs::path(folder()) / "enc.mel.in.f32");
      ASSERT_EQ(transcribe_run(session, zeros.data(), static_cast<int32_t>(zeros.size()), nullptr), TRANSCRIBE_STATUS_OK);
      const std::vector<float> features = read_dump("enc.mel.in");
      // At least 1600 values for one second and 3200 for two: with an empty dump the loop below
      // would check nothing and pass.
      ASSERT_GE(features.size(), static_cast<size_t>(16 * 100 * seconds));
      for (float v : features) ASSERT_LE(std::fabs(v), 1e-3f);
    }
  }
  transcribe_session_free(pk);
}

}  // namespace
}  // namespace transcribe::cohere
