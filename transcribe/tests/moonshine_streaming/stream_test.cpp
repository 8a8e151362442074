// Streaming Moonshine streams and offline runs through the C interface.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/moonshine_streaming_engine.hpp"

namespace transcribe::moonshine_streaming {
namespace {

using test::Engine;
using test::Spec;

// Runs a tiny streaming model both on whole recordings and as a stream, and checks that the two
// agree. A stream goes through begin, a number of feeds and finalize, and is reset before the same
// session begins another. The helpers prepare the structs that the C interface fills or reads.
// Tests with spelling weights check exact text and commit times, those with random weights compare
// stream or batch results with offline runs, and one test goes past the adapter's position table.
transcribe_stream_update new_update() {
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  return u;
}

// Starts a stream on the engine's session. A null ext leaves the family settings at their
// defaults, and an agreement of 0 selects the default window, which the agreement test shows to be
// three hypotheses.
transcribe_status begin(Engine& e, const transcribe_moonshine_streaming_stream_ext* ext, uint32_t agreement = 0) {
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  // The params take a pointer to the common header, and the library tells from the size and kind
  // in it which extension follows. The const_cast is needed because that field is not const.
  sp.ext = reinterpret_cast<transcribe_ext_header*>(const_cast<transcribe_moonshine_streaming_stream_ext*>(ext));
  sp.agreement_window = agreement;
  return transcribe_stream_begin(e.session, nullptr, &sp);
}

TEST(StreamingExt, InitAndChecks) {
  transcribe_moonshine_streaming_stream_ext ext;
  // Filled with a pattern first, so a field that init forgets cannot pass as zero by chance.
  std::memset(&ext, 0xAA, sizeof ext);
  transcribe_moonshine_streaming_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  EXPECT_EQ(std::memcmp(&ext.kind, "MSST", 4), 0);
  EXPECT_EQ(ext.reserved0, 0u);
  EXPECT_EQ(ext.reserved1, 0);
  // -1 asks for the default interval and is the only negative value shown to be accepted: -2 is
  // refused below.
  EXPECT_EQ(ext.decode_interval_ms, -1);
  // Init must accept a null pointer and return.
  transcribe_moonshine_streaming_stream_ext_init(nullptr);

  Spec s;
  Engine e("ext.gguf", test::hello_world(s), s);
  EXPECT_TRUE(transcribe_model_accepts_ext_kind(e.model, 1, TRANSCRIBE_EXT_MSST));
  EXPECT_FALSE(transcribe_model_accepts_ext_kind(e.model, 0, TRANSCRIBE_EXT_MSST));
  EXPECT_FALSE(transcribe_model_accepts_ext_kind(e.model, 1, TRANSCRIBE_EXT_PKST));
  auto small = ext;
  // 16 bytes is less than the 24 that init writes, so begin refuses the struct by its size.
  small.struct_size = 16;
  EXPECT_EQ(begin(e, &small), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  auto bad = ext;
  bad.decode_interval_ms = -2;
  EXPECT_EQ(begin(e, &bad), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  auto other = ext;
  other.kind = TRANSCRIBE_EXT_PKST;
  EXPECT_EQ(begin(e, &other), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // The three refused calls before this one must leave the session able to begin a stream.
  EXPECT_EQ(begin(e, &ext), TRANSCRIBE_STATUS_OK);
  // 240 ms at 20 ms a frame.
  EXPECT_EQ(e.ms().decode_interval_frames, 12);
  EXPECT_EQ(e.ms().left_context_frames, 4);
  EXPECT_EQ(e.ms().right_context_frames, 1);
}

TEST(StreamingRun, SpellsHelloWorld) {
  Spec s;
  Engine e("run.gguf", test::hello_world(s), s);
  ASSERT_EQ(e.run(std::vector<float>(16000, 0.0f)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
  EXPECT_STREQ(transcribe_raw_text(e.session), " hello world");
  EXPECT_EQ(transcribe_n_segments(e.session), 1);
  // The two words count as tokens; the end-of-stream that follows them does not.
  EXPECT_EQ(transcribe_n_tokens(e.session), 2);
}

TEST(StreamingStream, TwentyMillisecondFeedsCommitOneRightContextBehind) {
  Spec s;
  Engine e("feeds.gguf", test::hello_world(s), s);
  ASSERT_EQ(e.run(std::vector<float>(16000, 0.0f)), TRANSCRIBE_STATUS_OK);
  // Kept as a string, because beginning the stream reuses the session that holds the offline text.
  const std::string offline = transcribe_full_text(e.session);
  ASSERT_EQ(begin(e, nullptr), TRANSCRIBE_STATUS_OK);
  // 320 samples are 20 ms at 16 kHz, exactly one encoder frame, so each feed brings in one new
  // frame.
  const std::vector<float> piece(320, 0.0f);
  int64_t audio = 0;
  for (int i = 0; i < 50; ++i) {
    auto u = new_update();
    ASSERT_EQ(transcribe_stream_feed(e.session, piece.data(), 320, &u), TRANSCRIBE_STATUS_OK);
    audio += 20;
    EXPECT_EQ(u.audio_ms, audio);
    // The newest frame waits for one frame of look-ahead. After the first feed 20 ms are in and 0
    // committed; after the fiftieth it is 1000 and 980.
    EXPECT_EQ(u.committed_ms, audio - 20);
    EXPECT_EQ(u.pending_ms, 20);
  }
  auto u = new_update();
  ASSERT_EQ(transcribe_stream_finalize(e.session, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_get_state(e.session), static_cast<uint32_t>(TRANSCRIBE_STREAM_FINALIZED));
  // No more audio can come, so finalize finishes the waiting frame without its look-ahead and the
  // last 20 ms are committed.
  EXPECT_EQ(u.committed_ms, 1000);
  EXPECT_EQ(u.pending_ms, 0);
  EXPECT_EQ(e.committed(), offline);
  EXPECT_EQ(transcribe_stream_n_committed_tokens(e.session), 2);
}

// Every finished frame of the stream is encoded with the same
// context as in the single window of the offline run, so the texts agree.
TEST(StreamingStream, StreamGivesTheOfflineText) {
  Spec s;
  Engine e("random.gguf", test::make_weights(s), s);
  const auto audio = moonshine::test::test_audio(16000, 21);
  // Random weights seldom choose end-of-stream: the text up to the budget is kept either way.
  const transcribe_status offline_status = e.run(audio);
  ASSERT_TRUE(offline_status == TRANSCRIBE_STATUS_OK || offline_status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  const std::string offline = transcribe_full_text(e.session);
  // Two empty texts would agree without proving anything.
  ASSERT_FALSE(offline.empty());
  transcribe_moonshine_streaming_stream_ext ext;
  transcribe_moonshine_streaming_stream_ext_init(&ext);
  // 100 ms is five encoder frames, shorter than the default 240 ms, so the stream decodes more
  // often on its way.
  ext.decode_interval_ms = 100;
  ASSERT_EQ(begin(e, &ext), TRANSCRIBE_STATUS_OK);
  // 700 is a multiple of neither 80 nor 320, so feeds end inside frames and the stream has to
  // carry the rest over. 16000 samples make 22 full feeds and a last one of 600.
  for (size_t at = 0; at < audio.size(); at += 700) {
    const auto n = static_cast<int32_t>(std::min<size_t>(700, audio.size() - at));
    ASSERT_EQ(transcribe_stream_feed(e.session, audio.data() + at, n, nullptr), TRANSCRIBE_STATUS_OK);
  }
  ASSERT_EQ(transcribe_stream_finalize(e.session, nullptr), TRANSCRIBE_STATUS_OK);
  // The final decode sees what the offline run saw. (What was committed on the way
  // follows the agreement of earlier hypotheses, which random weights revise.)
  EXPECT_EQ(transcribe_full_text(e.session), offline);
}

TEST(StreamingStream, AgreementWindowDecidesWhatIsCommitted) {
  Spec s;
  Engine e("agree.gguf", test::hello_world(s), s);
  transcribe_moonshine_streaming_stream_ext ext;
  transcribe_moonshine_streaming_stream_ext_init(&ext);
  ext.decode_interval_ms = 0;  // decode after every finished frame
  const std::vector<float> piece(320, 0.0f);
  // With a window of 1 the first decode, on the second feed, commits both words. With the default
  // the same words must come out of three decodes in a row, on feeds two, three and four, so the
  // count rises at the fourth.
  for (uint32_t window : {1u, 0u}) {
    SCOPED_TRACE(window);
    ASSERT_EQ(begin(e, &ext, window), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> committed;
    for (int i = 0; i < 5; ++i) {
      ASSERT_EQ(transcribe_stream_feed(e.session, piece.data(), 320, nullptr), TRANSCRIBE_STATUS_OK);
      committed.push_back(transcribe_stream_n_committed_tokens(e.session));
    }
    // The first feed finishes no frame (one frame of look-ahead); each later one finishes and decodes one.
    if (window == 1)
      EXPECT_EQ(committed, (std::vector<int32_t>{0, 2, 2, 2, 2}));
    else
      EXPECT_EQ(committed, (std::vector<int32_t>{0, 0, 0, 2, 2}));
    // Ends this stream so that the next pass can begin one on the same session.
    transcribe_stream_reset(e.session);
  }
}

TEST(StreamingStream, NothingToDecode) {
  Spec s;
  Engine e("empty.gguf", test::hello_world(s), s);
  ASSERT_EQ(begin(e, nullptr), TRANSCRIBE_STATUS_OK);
  const uint32_t r0 = transcribe_stream_revision(e.session);
  auto u = new_update();
  ASSERT_EQ(transcribe_stream_finalize(e.session, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(u.changed);
  // Finalize raises the revision by one even though the text has not changed, so a new revision
  // alone does not mean new text.
  EXPECT_EQ(u.revision, r0 + 1);
  transcribe_stream_reset(e.session);
  // Less than one encoder frame in all, even once padded to whole embedder frames: no frame, no text.
  ASSERT_EQ(begin(e, nullptr), TRANSCRIBE_STATUS_OK);
  // 239 samples are padded to 240, three embedder frames of 80, where an encoder frame of the
  // stream takes four.
  const std::vector<float> piece(239, 0.0f);
  auto f = new_update();
  ASSERT_EQ(transcribe_stream_feed(e.session, piece.data(), 239, &f), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(f.changed);
  EXPECT_EQ(f.committed_ms, 0);
  auto z = new_update();
  ASSERT_EQ(transcribe_stream_finalize(e.session, &z), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(z.changed);
  EXPECT_STREQ(transcribe_full_text(e.session), "");
}

TEST(StreamingStream, FeedsOfOneSampleCountMicrosecondsPerFeed) {
  Spec s;
  Engine e("tiny_feeds.gguf", test::hello_world(s), s);
  ASSERT_EQ(begin(e, nullptr), TRANSCRIBE_STATUS_OK);
  const float one = 0.0f;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(transcribe_stream_feed(e.session, &one, 1, nullptr), TRANSCRIBE_STATUS_OK);
  // One sample lasts 62.5 microseconds and the fraction is dropped at each feed: 100 feeds count
  // 6200, not the 6250 that a single feed of 100 samples would last.
  EXPECT_EQ(e.ms().audio_us, 6200);
}

// More frames than the adapter's position table: refused with 17, nothing read past it.
TEST(StreamingLimits, FramesPastThePositionTable) {
  Spec s;
  s.P = 16;  // 320 ms
  Engine e("long.gguf", test::hello_world(s), s);
  whisper::test::LogCapture log;
  // 17 encoder frames take positions 0 to 16, one more than the table has.
  EXPECT_EQ(e.run(std::vector<float>(320 * 17, 0.0f)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains(
      "moonshine_streaming adapter: frames 0 to 16 exceed the 16 positions of the adapter table"));
  // 16 frames fill the table exactly, and the session still works after the refusal.
  EXPECT_EQ(e.run(std::vector<float>(320 * 16, 0.0f)), TRANSCRIBE_STATUS_OK);

  const std::vector<float> longer(320 * 17, 0.0f), fits(320 * 4, 0.0f);
  const float* pcm[] = {longer.data(), fits.data()};
  const int32_t n[] = {320 * 17, 320 * 4};
  for (bool batched : {false, true}) {
    e.ms().force_batched = batched;
    ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
    // The limit applies to each utterance by itself: the first is refused, yet the call returns OK
    // and the second is spelled out on both batch paths.
    EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_batch_full_text(e.session, 1), "hello world");
  }

  ASSERT_EQ(begin(e, nullptr), TRANSCRIBE_STATUS_OK);
  const std::vector<float> piece(320, 0.0f);
  transcribe_status st = TRANSCRIBE_STATUS_OK;
  int feeds = 0;
  // The bound of 40 ends the loop if the limit is not enforced.
  while (st == TRANSCRIBE_STATUS_OK && feeds < 40) {
    st = transcribe_stream_feed(e.session, piece.data(), 320, nullptr);
    ++feeds;
  }
  EXPECT_EQ(st, TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  // The first 17 feeds finish frames 0 to 15, which fit; the eighteenth brings the look-ahead for
  // frame 16, the first without a position.
  EXPECT_EQ(feeds, 18);  // frame 16 is finished once frame 17 arrives
  EXPECT_EQ(transcribe_stream_get_state(e.session), static_cast<uint32_t>(TRANSCRIBE_STREAM_FAILED));
}

TEST(StreamingRun, BatchEqualsSingleRuns) {
  Spec s;
  Engine e("batch.gguf", test::make_weights(s), s);
  // The third recording has 50 samples, less than one frame of 80, so the batch also covers an
  // utterance too short to encode.
  const std::vector<std::vector<float>> audio{moonshine::test::test_audio(4000, 3), moonshine::test::test_audio(2500, 4),
                                              moonshine::test::test_audio(50, 5), moonshine::test::test_audio(3333, 6)};
  const transcribe::test::SingleRuns single = transcribe::test::run_each(e, audio);
  EXPECT_FALSE(single.raw[0].empty());
  transcribe::test::each_batch_path(e.session, transcribe::test::BatchInput(audio), e.ms().force_batched, [&](bool batched) {
    for (size_t i = 0; i < audio.size(); ++i) {
      SCOPED_TRACE(i);
      const auto b = static_cast<int32_t>(i);
      const std::string got = transcribe_batch_raw_text(e.session, b);
      // A single run stops at its generation budget; the batch decodes up to the position cap.
      if (single.status[i] == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED && batched)
        EXPECT_EQ(got.substr(0, single.raw[i].size()), single.raw[i]);
      else
        EXPECT_EQ(got, single.raw[i]);
      // The statuses must agree even where the texts differ in length: a run cut off at its budget
      // is also reported as truncated in the batch.
      EXPECT_EQ(transcribe_batch_status(e.session, b), single.status[i]);
    }
  });
}

}  // namespace
}  // namespace transcribe::moonshine_streaming
