// The single run through the C interface: text, segment, speculative
// decoding, limits and aborts.
#include <gtest/gtest.h>

#include "support/voxtral_realtime_tiny.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime::test {
namespace {

// Runs whole clips through the C interface and checks text, segment times, status codes and log
// lines. with_k() builds the run parameters, whose family_option carries the speculative count.
// Scripted weights make the expected tokens known in advance; with the other weights, the run with
// count 0 serves as the reference text.
transcribe_run_params with_k(int32_t k) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.family_option = k;
  return rp;
}

TEST(VoxtralRealtimeRun, SpeculativeCount) {
  EXPECT_EQ(speculative_count(nullptr), 1);
  // Negative values fall back to the default of 1, 0 is kept as a real choice, and anything above
  // 8 is cut to 8.
  for (const auto& [given, want] : std::vector<std::pair<int32_t, int32_t>>{{-1, 1}, {0, 0}, {3, 3}, {8, 8}, {100, 8}}) {
    const transcribe_run_params rp = with_k(given);
    EXPECT_EQ(speculative_count(&rp), want) << given;
  }
  transcribe_run_params short_params = with_k(0);
  // The field is set to 0 but the stated size makes it count as absent, so the default 1 comes
  // back. A field value of 1 would not show the difference.
  short_params.struct_size = 60;
  EXPECT_EQ(speculative_count(&short_params), 1);
}

// Pads ask for "H", "H" for "i", "i" for a control token, that one for the end.
TEST(VoxtralRealtimeRun, ScriptedTextRawTextAndSegment) {
  Engine e("rt_scripted", keys(), scripted({{kPad, kH}, {kH, kI}, {kI, 5}}));
  ASSERT_NE(e.session, nullptr);
  for (int32_t k : {0, 1, 3}) {
    SCOPED_TRACE(k);
    // All counts share one session, so text or segments left over from the previous run would also
    // fail here.
    const transcribe_run_params rp = with_k(k);
    ASSERT_EQ(e.run(tone(16001), &rp), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "Hi");
    EXPECT_STREQ(transcribe_raw_text(e.session), "Hi[C5]");
    ASSERT_EQ(transcribe_n_segments(e.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, 1000);
  }
}

// Speculative verifies confirm guesses, never change the greedy text.
TEST(VoxtralRealtimeRun, EverySpeculativeCountGivesTheStepText) {
  Engine e("rt_spec", keys(), make_weights(8));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(9000, 523.0);
  transcribe_run_params rp = with_k(0);
  ASSERT_EQ(e.run(pcm, &rp), TRANSCRIBE_STATUS_OK);
  const std::string want = transcribe_raw_text(e.session);
  // An empty text would make the comparisons below pass without proving anything.
  EXPECT_FALSE(want.empty());
  for (int32_t k : {-1, 1, 3, 100}) {
    rp = with_k(k);
    ASSERT_EQ(e.run(pcm, &rp), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_raw_text(e.session), want) << k;
  }
}

TEST(VoxtralRealtimeRun, LimitsAndAbort) {
  LogCapture log;
  Engine e("rt_long", keys([](gguf_context* g) {
             gguf_set_val_u32(g, "stt.voxtral_realtime.decoder.max_position_embeddings", 60);
           }),
           make_weights());
  ASSERT_NE(e.session, nullptr);
  // 32 + 25 + 13 audio tokens for one second.
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  // The 70 audio tokens are reported as 71 positions, well above the cap of 60.
  EXPECT_TRUE(logged(log, "voxtral_realtime run: clip needs 71 positions > model max 60 (dec_max_position, ~2.9 h)."));
  EXPECT_STREQ(transcribe_full_text(e.session), "");
  // The callback asks to stop at its first call. The clip is only a tenth of a second, about 3
  // tokens plus 45 of padding, so it stays under the cap of 60 and the abort decides the status.
  transcribe_set_abort_callback(e.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(e.run(tone(1600)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(transcribe_was_aborted(e.session));
}

}  // namespace
}  // namespace transcribe::voxtral_realtime::test
