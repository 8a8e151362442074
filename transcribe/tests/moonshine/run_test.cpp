// Moonshine runs through the C interface on tiny models the tests write.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/model_engine.hpp"
#include "support/moonshine_cpu.hpp"
#include "moonshine/model.hpp"
#include "transcribe.h"
#include "support/log_capture.hpp"

namespace transcribe::moonshine {
namespace {

using test::kBos;
using test::kEos;
using test::kHello;
using test::kWorld;

// Writes tiny Moonshine models to files, loads them through the C interface and checks the status,
// text, segments and log lines that runs give. Engine hands the ModelEngine base a callback that
// writes the file from a spec and a weight map, and the tests then work on its model and session.
// The spelling weights map a token to its successor, so the expected text is known beforehand,
// while the tests with random weights compare runs with one another. Several tests set flags on
// the session to send the same audio down both decoding or both batch paths.
struct Engine : transcribe::test::ModelEngine {
  Engine(const std::string& name, const test::WeightMap& w, const test::Spec& s,
         const std::function<void(gguf_context*)>& edit = {})
      : ModelEngine(name, [&](const std::string& path) { return test::write_gguf(path, s, w, edit); }) {}
  // The cast is unchecked, so it may be used only once a Moonshine session has been opened; the
  // first test asserts a non-null session before calling it.
  MoonshineSession& ms() { return *static_cast<MoonshineSession*>(session); }
};

using test::hello_world;

// Returns the text as a std::string, so it no longer depends on the session's memory. Both times
// are expected to be 0 because these segments carry no timing. The checks are EXPECT, as ASSERT
// cannot be used in a function that returns a value.
std::string segment_text(transcribe_session* s, int32_t i) {
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  EXPECT_EQ(transcribe_get_segment(s, i, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 0);
  return seg.text;
}

TEST(MoonshineRun, SilenceSpellsHelloWorld) {
  Engine e("hello.gguf", hello_world(), test::spelling_spec());
  ASSERT_NE(e.session, nullptr);
  // Both decoding paths run on one session, so the second pass also shows that nothing left over
  // from the first changes the result.
  for (bool step_graph : {false, true}) {
    SCOPED_TRACE(step_graph ? "step graph" : "per token");
    e.ms().force_per_token = !step_graph;
    ASSERT_EQ(e.run(std::vector<float>(16000, 0.0f)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
    // The raw text keeps the space that begins the first word; the full text drops it.
    EXPECT_STREQ(transcribe_raw_text(e.session), " hello world");
    ASSERT_EQ(transcribe_n_segments(e.session), 1);
    EXPECT_EQ(segment_text(e.session, 0), "hello world");
    EXPECT_EQ(transcribe_n_tokens(e.session), 0);
    EXPECT_FALSE(transcribe_was_truncated(e.session));
  }
}

TEST(MoonshineRun, InputOneShortOfTheStemIsRefused) {
  Engine e("short.gguf", hello_world(), test::spelling_spec());
  whisper::test::LogCapture log;
  // The stem [7, 3, 3] / [3, 2, 2] needs 25 samples for one frame.
  EXPECT_EQ(e.run(std::vector<float>(24, 0.1f)), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  // By the stem's arithmetic 24 samples give (24-7)/3+1 = 6, then (6-3)/2+1 = 2 values, fewer than
  // the last kernel of 3 needs. With 25 the lengths are 7, 3 and 1, so the same session accepts
  // the next run.
  EXPECT_TRUE(log.contains("moonshine encoder: input too short (n_samples=24 produces T_enc<=0)"));
  EXPECT_EQ(e.run(std::vector<float>(25, 0.1f)), TRANSCRIBE_STATUS_OK);
}

TEST(MoonshineRun, DecoderThatNeverEndsStopsAtThePositionCap) {
  const auto s = test::spelling_spec();
  // Hello leads to world and world back to hello, so end-of-stream is not reached and only the cap
  // can stop the loop.
  Engine e("endless.gguf", test::spelling_weights(s, {{kBos, kHello}, {kHello, kWorld}, {kWorld, kHello}}), s);
  whisper::test::LogCapture log;
  for (bool step_graph : {false, true}) {
    e.ms().force_per_token = !step_graph;
    EXPECT_EQ(e.run(std::vector<float>(800, 0.0f)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_TRUE(transcribe_was_truncated(e.session));
    std::string want;
    // With max_pos 16 this makes eight " hello world" pairs: the start token takes up none of the
    // 16 generated tokens.
    for (int i = 0; i < s.max_pos; ++i) want += i % 2 == 0 ? " hello" : " world";
    EXPECT_EQ(transcribe_raw_text(e.session), want);
  }
  EXPECT_TRUE(log.contains(
      "moonshine run: output truncated at 16 tokens — decode reached the position cap (16) before end-of-stream; the "
      "transcript may be incomplete. This model is intended for short utterances. See transcribe_capabilities.max_audio_ms."));
}

TEST(MoonshineRun, FirstTokenEndOfStreamGivesNoResult) {
  const auto s = test::spelling_spec();
  Engine e("silent.gguf", test::spelling_weights(s, {{kBos, kEos}}), s);
  EXPECT_EQ(e.run(std::vector<float>(800, 0.0f)), TRANSCRIBE_STATUS_OK);
  // The text must be an empty string and not null, since EXPECT_STREQ tells the two apart.
  EXPECT_STREQ(transcribe_full_text(e.session), "");
  EXPECT_EQ(transcribe_n_segments(e.session), 0);
}

// Random weights: the batch paths must give exactly what single runs give.
TEST(MoonshineRun, BatchEqualsSingleRuns) {
  test::Spec s;
  s.V = 12;
  s.max_pos = 12;
  Engine e("random.gguf", test::make_weights(s), s);
  const std::vector<std::vector<float>> audio{test::test_audio(400, 3), test::test_audio(250, 4),
                                              test::test_audio(10, 5), test::test_audio(333, 6)};
  const transcribe::test::SingleRuns single = transcribe::test::run_each(e, audio);
  EXPECT_EQ(single.status[2], TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);  // too short for the stem
  // Without this, empty text on both sides would let the comparison below pass without testing
  // anything.
  EXPECT_FALSE(single.raw[0].empty());
  transcribe::test::each_batch_path(e.session, transcribe::test::BatchInput(audio), e.ms().force_batched, [&](bool batched) {
    // The utterance that is too short keeps its slot, so results stay at the index of their input.
    ASSERT_EQ(transcribe_batch_n_results(e.session), 4);
    for (int32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      if (i == 2) {
        // The batched path cannot encode it either and reports it as invalid.
        EXPECT_EQ(transcribe_batch_status(e.session, i),
                  batched ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
        continue;
      }
      EXPECT_EQ(transcribe_batch_status(e.session, i), single.status[static_cast<size_t>(i)]);
      EXPECT_EQ(transcribe_batch_raw_text(e.session, i), single.raw[static_cast<size_t>(i)]);
    }
  });
}

TEST(MoonshineRun, TruncatedBatchUtteranceKeepsItsText) {
  const auto s = test::spelling_spec();
  Engine e("endless_batch.gguf", test::spelling_weights(s, {{kBos, kHello}, {kHello, kWorld}, {kWorld, kHello}}), s);
  const std::vector<float> a(800, 0.0f);
  // The second utterance has a count but no samples. It must fail by itself: the call returns OK
  // and the first utterance keeps its text.
  const float* ptrs[] = {a.data(), nullptr};
  const int32_t counts[] = {800, 800};
  for (bool batched : {false, true}) {
    e.ms().force_batched = batched;
    ASSERT_EQ(transcribe_run_batch(e.session, ptrs, counts, 2, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    // Sixteen words of six characters, leading space included, make 96; the full text loses the
    // first space, which leaves 95.
    EXPECT_EQ(std::string(transcribe_batch_full_text(e.session, 0)).size(), size_t{16 * 6 - 1});
    EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  }
}

TEST(MoonshineRun, CacheFollowsTheEncoderLength) {
  Engine e("cache.gguf", hello_world(), test::spelling_spec());
  ASSERT_EQ(e.run(std::vector<float>(800, 0.0f)), TRANSCRIBE_STATUS_OK);
  ggml_backend_buffer_t first = e.ms().cache.buffer.get();
  ASSERT_EQ(e.run(std::vector<float>(800, 0.0f)), TRANSCRIBE_STATUS_OK);
  // Equal audio gives an equal encoder length, so the buffer is kept. The stem turns 800 samples
  // into 65 frames and 1600 into 132, so the last run needs a larger cross-attention cache.
  EXPECT_EQ(e.ms().cache.buffer.get(), first);
  ASSERT_EQ(e.run(std::vector<float>(1600, 0.0f)), TRANSCRIBE_STATUS_OK);
  EXPECT_NE(e.ms().cache.n_cross, 0);
  EXPECT_EQ(e.ms().cache.k_self->type, GGML_TYPE_F32);
}

TEST(MoonshineRun, F16CacheForKvTypeTwo) {
  Engine e("f16.gguf", hello_world(), test::spelling_spec());
  transcribe_session* s2 = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  // This changes the element type of the self-attention cache from the F32 of a default session to
  // F16; the spelled text must stay the same.
  sp.kv_type = 2;
  ASSERT_EQ(transcribe_session_init(e.model, &sp, &s2), TRANSCRIBE_STATUS_OK);
  const std::vector<float> a(800, 0.0f);
  ASSERT_EQ(transcribe_run(s2, a.data(), 800, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(static_cast<MoonshineSession*>(s2)->cache.k_self->type, GGML_TYPE_F16);
  EXPECT_STREQ(transcribe_full_text(s2), "hello world");
  // The extra session has to go before the Engine leaves scope, because the Engine owns the model
  // it was opened on.
  transcribe_session_free(s2);
}

// Each session computes on backends of its own, so two may run on one model at once.
TEST(MoonshineRun, TwoSessionsOnOneModelRunTogether) {
  test::Spec s;
  Engine e("shared.gguf", test::make_weights(s), s);
  transcribe_session* other = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  ASSERT_EQ(transcribe_session_init(e.model, &sp, &other), TRANSCRIBE_STATUS_OK);
  const auto a = test::test_audio(900, 31), b = test::test_audio(1300, 32);
  e.run(a);
  // Copied into a string, since the next run on this session replaces its text.
  const std::string want_a = transcribe_raw_text(e.session);
  e.run(b);
  const std::string want_b = transcribe_raw_text(e.session);
  // If the two texts were equal, results mixed up between the sessions would go unnoticed.
  ASSERT_NE(want_a, want_b);
  for (int round = 0; round < 5; ++round) {
    std::thread t([&] {
      // The thread uses only the other session and reads b, while the main thread uses e.session
      // and a. The last of the four texts is checked after the join.
      for (int i = 0; i < 4; ++i) transcribe_run(other, b.data(), static_cast<int32_t>(b.size()), nullptr);
    });
    for (int i = 0; i < 4; ++i) {
      e.run(a);
      EXPECT_EQ(transcribe_raw_text(e.session), want_a);
    }
    // The join must come before the other session's text is read, and before the next round starts
    // a new thread on it.
    t.join();
    EXPECT_EQ(transcribe_raw_text(other), want_b);
  }
  transcribe_session_free(other);
}

}  // namespace
}  // namespace transcribe::moonshine
