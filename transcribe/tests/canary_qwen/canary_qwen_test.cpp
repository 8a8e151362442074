// Canary-Qwen through the C interface on tiny models: the FastConformer
// encoder of the prompt-driven families, projected into a causal LM.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "canary_qwen/model.hpp"
#include "support/canary_qwen_tiny.hpp"
#include "support/cohere_tiny.hpp"
#include "support/log_capture.hpp"

namespace transcribe::canary_qwen::test {
namespace {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::LogCapture;
using whisper::test::logged;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Each case starts from a valid tiny model and spoils one key, or the token list, so exactly one
// load check should trip. The Engine is built inside the loop because loading is what is tested;
// the last part loads the unspoiled model to read its limits.
TEST(CanaryQwenModel, KeyChecksAndLimits) {
  const Spec s;
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"mels", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.num_mels", 80); },
            "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
           {"locator", [](gguf_context* g) { gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", -1); },
            "canary_qwen: audio_locator_id must be >= 0"},
           {"locator range",
            [](gguf_context* g) { gguf_set_val_i32(g, "stt.canary_qwen.perception.audio_locator_id", 40); },
            "canary_qwen: audio_locator_id (40) outside the decoder vocabulary (32)"},
           {"kv heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.decoder.n_kv_heads", 0); },
            "canary_qwen: encoder and decoder widths and counts must be positive"},
           {"heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.decoder.n_kv_heads", 3); },
            "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
           {"width", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.decoder.head_dim", 4); },
            "canary_qwen: dec.n_heads(4) * dec.head_dim(4) != dec.hidden(32)"},
           {"enc heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary_qwen.encoder.n_heads", 3); },
            "canary_qwen: enc.d_model (8) must be divisible by enc.n_heads (3)"},
           {"chat", [](gguf_context* g) {
              // The array is written again with "user" changed to "usr". The single letters u, s,
              // e and r are still in the vocabulary, but the chat template needs "user" as one
              // whole piece, so the load must fail.
              auto v = vocab();
              v[kUser] = "usr";
              whisper::test::set_str_array(g, "tokenizer.ggml.tokens", v);
            },
            "canary_qwen: chat-template piece \"user\" not in tokenizer"},
       }) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the Engine, because the message is logged while the
    // constructor loads the file.
    LogCapture log;
    Engine e(std::string("bad_") + c.name, keys(s, c.edit), make_weights(s));
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
  Engine e("limits", keys(s), make_weights(s));
  ASSERT_NE(e.session, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  // With a hop of 160 samples at 16 kHz and subsampling by 8, one encoder frame covers 80 ms, so
  // 58880 ms is 736 frames. That is below the 1024 decoder positions of the tiny model.
  EXPECT_EQ(caps.max_audio_ms, 58880);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "canary-qwen-2.5b");
}

TEST(CanaryQwenRun, SpellsTheAnswer) {
  const Spec s;
  WeightMap w = make_weights(s);
  // spell makes the decoder a lookup from the current token to the next, so the text does not
  // depend on the audio. That is why the two different tones below must both give "hi there".
  spell(w, s, kSaysHi);
  Engine e("hi", keys(s), w);
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  // The text joins the pieces "hi" and "\xC4\xA0there"; the two leading bytes are how a GPT-2
  // vocabulary writes a space.
  EXPECT_STREQ(transcribe_full_text(e.session), "hi there");
  const std::vector<float> a = tone(16000), b = tone(9000, 300.0);
  // The null clip sits between two good ones to show that a bad item gets its own status while the
  // batch call succeeds and its neighbours keep their results. The vectors a and b must outlive
  // the call, since pcm holds bare pointers into them.
  const float* pcm[] = {a.data(), nullptr, b.data()};
  const int32_t n[] = {16000, 0, 9000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), "hi there");
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), "hi there");
}

TEST(CanaryQwenRun, DecodeProfileLines) {
  const Spec s;
  WeightMap w = make_weights(s);
  spell(w, s, kSaysHi);
  Engine e("profile", keys(s), w);
  ASSERT_NE(e.session, nullptr);
  LogCapture log;
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  // The status is kept and asserted after unsetenv, because a failing ASSERT returns at once and
  // would leave the switch on for later tests in this process.
  const transcribe_status st = e.run(tone(16000));
  unsetenv("TRANSCRIBE_PERF_DEBUG");
  // Lines with an index below this count belong to the run with the switch on. The second run adds
  // lines after it, so a profile line from there shows that the switch was not read anew for that
  // run.
  const size_t first_run = log.lines().size();
  ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  std::vector<std::string> lines;
  for (size_t i = 0; i < log.lines().size(); ++i) {
    const auto& l = log.lines()[i];
    if (l.text.rfind("[profile_decode]", 0) != 0) continue;
    EXPECT_LT(i, first_run) << "logged with the switch off: " << l.text;
    EXPECT_EQ(l.level, TRANSCRIBE_LOG_LEVEL_DEBUG);
    lines.push_back(l.text);
  }
  // The least possible output is one graph line, one operation line and the six lines after the
  // loop.
  ASSERT_GE(lines.size(), 8u);
  // The match results hold iterators into the matched string, so lines must not change while m is
  // being read.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, std::regex(R"(\[profile_decode\] step graph: n_nodes=([0-9]+))")));
  const int n_nodes = std::stoi(m[1].str());
  // Operation lines: names padded to 22, counts to 4, in code order, 12 at most.
  const std::regex op_line(R"(\[profile_decode\]   op (.{22}) x ([ 0-9]{4}))");
  size_t i = 1;
  int counted = 0, last_code = -1;
  // The loop stops at the first line that is not an operation line, which leaves i at the start of
  // the six closing lines.
  for (; i < lines.size() && std::regex_match(lines[i], m, op_line); ++i) {
    std::string name = m[1].str();
    name.erase(name.find_last_not_of(' ') + 1);
    int code = -1;
    // The name is turned back into its enum value. An unknown name leaves code at -1, which cannot
    // exceed last_code, so the check below fails for it too. Requiring a strict increase also
    // rules out an operation listed twice.
    for (int op = 0; op < GGML_OP_COUNT; ++op)
      if (name == ggml_op_name(static_cast<ggml_op>(op))) code = op;
    EXPECT_GT(code, last_code) << name;
    last_code = code;
    counted += std::stoi(m[2].str());
  }
  EXPECT_GE(i, 2u);
  // Operation lines start at index 1, so twelve of them leave i at 13.
  EXPECT_LE(i, 13u);
  EXPECT_GT(counted, 0);
  // Less is allowed because the list stops at twelve kinds of operation and may leave some nodes
  // out.
  EXPECT_LE(counted, n_nodes);
  ASSERT_EQ(lines.size(), i + 6) << "the after-loop lines";
  // The values come from the model: 1024 is max_pos in Spec, and the two steps fit the two tokens
  // of "hi there". Flash attention may be on or off, so either digit passes.
  ASSERT_TRUE(std::regex_match(
      lines[i], m, std::regex(R"(\[profile_decode\] T_prompt=([0-9]+) max_n_kv=1024 steps=2 use_flash=[01])")));
  EXPECT_GT(std::stoi(m[1].str()), 0);
  // Each use of num adds one capture group, which fixes the group numbers read below.
  const std::string num = "([0-9]+\\.[0-9]{2})";
  EXPECT_TRUE(std::regex_match(lines[i + 1], std::regex(R"(\[profile_decode\] prefill_compute=)" + num + " ms")));
  EXPECT_TRUE(std::regex_match(lines[i + 2], std::regex(R"(\[profile_decode\] step totals: input_set=)" + num +
                                                        " ms compute=" + num + " ms argmax_get=" + num + " ms")));
  ASSERT_TRUE(std::regex_match(lines[i + 3], m,
                               std::regex(R"(\[profile_decode\] per-step compute ms: mean=)" + num + " p50=" + num +
                                          " p90=" + num + " p99=" + num + " min=" + num + " max=" + num)));
  std::vector<double> q;
  // Groups 2 to 6 are p50, p90, p99, min and max, so q[3] is min and q[4] is max. The mean in
  // group 1 is left out because it has no fixed place among the percentiles.
  for (int g = 2; g <= 6; ++g) q.push_back(std::stod(m[static_cast<size_t>(g)].str()));
  EXPECT_LE(q[3], q[0]);  // min <= p50 <= p90 <= p99 <= max
  EXPECT_LE(q[0], q[1]);
  EXPECT_LE(q[1], q[2]);
  EXPECT_LE(q[2], q[4]);
  EXPECT_TRUE(std::regex_match(lines[i + 4], std::regex(R"(\[profile_decode\] per-step input_set ms: mean=[0-9]+\.[0-9]{3})")));
  EXPECT_TRUE(std::regex_match(lines[i + 5], std::regex(R"(\[profile_decode\] per-step argmax_get ms: mean=[0-9]+\.[0-9]{3})")));
}

TEST(CanaryQwenBatch, BatchedDecoderEqualsSingleRuns) {
  const Spec s;
  // Random weights are used instead of spell, so attention and the audio influence the output and
  // a mix-up between batch rows can show.
  Engine e("random", keys(s), make_weights(s, 5), 0, 1);
  ASSERT_NE(e.session, nullptr);
  // An ASSERT inside the helper returns from the helper alone; this wrapper makes the test stop as
  // well.
  ASSERT_NO_FATAL_FAILURE(cohere::test::expect_batch_equals_single_runs(e));
}

// Values a BF16 file holds exactly, so both files compute the same numbers.
void round_to_bf16(WeightMap& w) {
  for (auto& [name, t] : w)
    for (float& v : t.data) {
      uint32_t bits;
      std::memcpy(&bits, &v, 4);
      // BF16 is the upper half of a 32-bit float, so clearing the low 16 bits rounds toward zero
      // to a value it can hold. For example 0.3f, 0x3E99999A, becomes 0x3E990000, which is
      // 0.298828125.
      bits &= 0xFFFF0000u;
      std::memcpy(&v, &bits, 4);
    }
}

TEST(CanaryQwenModel, Bf16ProjectionsArePromotedOnTheCpu) {
  const Spec s;
  WeightMap w = make_weights(s, 8);
  // Rounding comes before both engines are built, so the F32 model holds the same rounded values
  // and storage type is the remaining difference.
  round_to_bf16(w);
  std::map<std::string, ggml_type> bf16;
  for (const auto& [name, t] : w)
    if (t.ne.size() == 2 && name.find("pos_bias") == std::string::npos && name.find("conv.") == std::string::npos)
      bf16[name] = GGML_TYPE_BF16;
  Engine f32("f32", keys(s), w, 0, 1);
  LogCapture log;
  Engine b16("bf16", keys(s), w, 0, 1, bf16);
  ASSERT_NE(b16.session, nullptr);
  // The count depends on the model's shape: each decoder block alone stores seven matrices as
  // BF16, so a Spec with more layers needs a new number here.
  EXPECT_TRUE(log.contains("canary_qwen: promoted 19 BF16 linear weights to F32 for CPU backend"));
  const std::vector<float> a = tone(12000);
  // The status is compared between the two models rather than with OK, since random weights need
  // not lead to an orderly end of the text.
  const transcribe_status st = f32.run(a);
  EXPECT_EQ(b16.run(a), st);
  EXPECT_STREQ(transcribe_raw_text(b16.session), transcribe_raw_text(f32.session));
}

}  // namespace
}  // namespace transcribe::canary_qwen::test
