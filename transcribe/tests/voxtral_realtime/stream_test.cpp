// Streams: the "VRST" options, updates, and streamed text equal to the
// offline run's, with the encoder cache sliding and the stem in chunks.
#include <gtest/gtest.h>

#include <cstring>

#include "support/voxtral_realtime_tiny.hpp"
#include "voxtral_realtime/stream.hpp"

namespace transcribe::voxtral_realtime::test {
namespace {

// Drives streams through begin, feed, finalize and reset, and compares their text with that of a
// single offline run or a scripted answer. Some tests also read the Session directly, to check the
// options taken over or to replace the encoder cache. A null ext means that the stream starts with
// its default options. The chunk graph builders are called on their own to test their argument
// limits.
transcribe_status begin(transcribe_session* s, transcribe_voxtral_realtime_stream_ext* ext) {
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = reinterpret_cast<transcribe_ext_header*>(ext);
  return transcribe_stream_begin(s, nullptr, &sp);
}

// A delay of 0xFFFFFFFF and an interval of -1 ask for the defaults, kDelay and 1000 ms. An
// interval of 0 is a value of its own and means a pass on every feed. The init call must come
// before the assignments so that it cannot overwrite them.
transcribe_voxtral_realtime_stream_ext ext_with(uint32_t delay, int32_t interval) {
  transcribe_voxtral_realtime_stream_ext e;
  transcribe_voxtral_realtime_stream_ext_init(&e);
  e.num_delay_tokens = delay;
  e.process_interval_ms = interval;
  return e;
}

std::string offline_text(Engine& e, const std::vector<float>& pcm) {
  // EXPECT is used because ASSERT needs a function returning void. The text is copied into a
  // std::string, so it stays valid for comparison when the session is used again.
  EXPECT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  return transcribe_full_text(e.session);
}

// Feeds pcm in pieces of `piece` samples, then finalizes; the final text.
std::string streamed(Engine& e, const std::vector<float>& pcm, size_t piece, int32_t interval,
                     const std::function<void()>& after_begin = {}) {
  transcribe_voxtral_realtime_stream_ext ext = ext_with(0xFFFFFFFFu, interval);
  EXPECT_EQ(begin(e.session, &ext), TRANSCRIBE_STATUS_OK);
  // The hook runs once the stream is open but before any samples arrive, the moment at which
  // session state can be replaced without losing frames.
  if (after_begin) after_begin();
  for (size_t at = 0; at < pcm.size(); at += piece) {
    // The last piece is whatever remains: 24000 samples in pieces of 700 end with one of 200. A
    // piece of 0 would never advance.
    const auto n = static_cast<int32_t>(std::min(piece, pcm.size() - at));
    EXPECT_EQ(transcribe_stream_feed(e.session, pcm.data() + at, n, nullptr), TRANSCRIBE_STATUS_OK);
  }
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(transcribe_stream_finalize(e.session, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(u.is_final);
  EXPECT_EQ(transcribe_stream_get_state(e.session), 2u);
  // The product is taken in 64 bits before dividing; 24000 samples give 1500 ms.
  EXPECT_EQ(u.audio_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
  return transcribe_full_text(e.session);
}

TEST(VoxtralRealtimeStream, ExtensionOptions) {
  Engine e("rt_stream_opts", keys(), make_weights());
  ASSERT_NE(e.session, nullptr);
  struct Case {
    const char* name;
    uint32_t delay;
    int32_t interval;
    uint64_t size;
    uint32_t kind;
    transcribe_status want;
  };
  const uint32_t vrst = TRANSCRIBE_EXT_VRST;
  uint32_t pkst = 0;
  // Copying the four letters gives the tag in the machine's own byte order. It is a well-formed
  // tag of another kind, so the refusal must come from comparing kinds.
  std::memcpy(&pkst, "PKST", 4);
  // The delays probe both ends of the accepted range: 0 and 16 are refused, 15 is accepted, and so
  // is 30 although it lies beyond 16. A short struct has its own status, different from a bad
  // value.
  for (const Case& c : {Case{"delay 0", 0, -1, 24, vrst, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
                        Case{"delay 16", 16, -1, 24, vrst, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
                        Case{"delay 15", 15, -1, 24, vrst, TRANSCRIBE_STATUS_OK},
                        Case{"delay 30", 30, -1, 24, vrst, TRANSCRIBE_STATUS_OK},
                        Case{"default", 0xFFFFFFFFu, -1, 24, vrst, TRANSCRIBE_STATUS_OK},
                        Case{"interval -2", 0xFFFFFFFFu, -2, 24, vrst, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
                        Case{"interval 0", 0xFFFFFFFFu, 0, 24, vrst, TRANSCRIBE_STATUS_OK},
                        Case{"short", 0xFFFFFFFFu, -1, 16, vrst, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
                        Case{"other kind", 0xFFFFFFFFu, -1, 24, pkst, TRANSCRIBE_STATUS_INVALID_ARGUMENT}}) {
    SCOPED_TRACE(c.name);
    transcribe_voxtral_realtime_stream_ext ext = ext_with(c.delay, c.interval);
    // Size and kind are replaced only after ext_with() has initialised the struct, otherwise the
    // wrong values would be lost.
    ext.struct_size = c.size;
    ext.kind = c.kind;
    EXPECT_EQ(begin(e.session, &ext), c.want);
    const auto& s = *static_cast<const Session*>(e.session);
    if (c.want == TRANSCRIBE_STATUS_OK) {
      EXPECT_EQ(s.stream.delay, c.delay == 0xFFFFFFFFu ? kDelay : static_cast<int32_t>(c.delay));
      EXPECT_EQ(s.stream.interval_ms, c.interval == -1 ? 1000 : c.interval);
      // The decoder's feed-forward norm scale depends on the delay, so the delay it was prepared
      // for must follow every new stream. The accepted rows use different delays on one session to
      // show this.
      EXPECT_EQ(s.ada_delay, s.stream.delay);
    }
    // Runs after refused rows as well, so each begin starts from the same state.
    transcribe_stream_reset(e.session);
  }
}

TEST(VoxtralRealtimeStream, UpdatesBeforeAndAfterTheFirstPass) {
  Engine e("rt_stream_updates", keys(), scripted(kSaysHi));
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(begin(e.session, nullptr), TRANSCRIBE_STATUS_OK);
  const std::vector<float> pcm = tone(16000);
  // Each feed is 160 samples, or 10 ms, so the hundredth one (i = 99) completes 16000 samples.
  for (int i = 0; i < 100; ++i) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_feed(e.session, pcm.data() + i * 160, 160, &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.audio_ms, (i + 1) * 10);
    EXPECT_EQ(u.committed_ms, 0);
    // The default interval: the first pass runs on the feed that completes one second.
    EXPECT_EQ(u.changed, i == 99) << i;
  }
  // One second holds 25 audio tokens plus 32 of left padding: the prompt of 35 is decoded.
  EXPECT_STREQ(transcribe_full_text(e.session), "Hi");
  ASSERT_EQ(transcribe_n_segments(e.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t1_ms, 1000);
  // After the end of the sequence the text stays.
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  // A further full second makes another pass due, yet changed stays false while audio_ms still
  // counts the new samples.
  ASSERT_EQ(transcribe_stream_feed(e.session, pcm.data(), 16000, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(u.changed);
  EXPECT_EQ(u.audio_ms, 2000);
}

TEST(VoxtralRealtimeStream, FinalizeWithoutAudioRunsThePaddedPipeline) {
  Engine e("rt_stream_empty", keys(), scripted(kSaysHi));
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(begin(e.session, nullptr), TRANSCRIBE_STATUS_OK);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  // No feed comes before this call, so all tokens the decoder sees are padding.
  ASSERT_EQ(transcribe_stream_finalize(e.session, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(u.is_final);
  // 32 + 13 padding tokens exceed the prompt of 35: the decoder answers.
  EXPECT_STREQ(transcribe_full_text(e.session), "Hi");
}

TEST(VoxtralRealtimeStream, StreamedTextIsTheOfflineText) {
  Engine e("rt_stream_offline", keys(), make_weights(8));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(24000, 523.0);
  const std::string want = offline_text(e, pcm);
  EXPECT_FALSE(want.empty());
  // Ten feeds cover 1.5 seconds. With the default interval one pass falls due at one second, and
  // the remaining half second is left for finalize.
  EXPECT_EQ(streamed(e, pcm, 2400, -1), want) << "ten feeds, default interval";
  // A token spans 640 samples (16000 / 25), so pieces of 700 end at shifting places inside a
  // token.
  EXPECT_EQ(streamed(e, pcm, 700, 0), want) << "a pass on every feed";
  // A small encoder cache slides many times over the clip.
  auto& s = *static_cast<Session*>(e.session);
  const auto& m = *static_cast<const Model*>(e.model);
  EXPECT_EQ(streamed(e, pcm, 160, 0,
                     [&] {
                       // The old cache is freed first, since initialising over it would lose its
                       // buffers. The new one has 96 slots, while the clip needs about 32 + 37 +
                       // 13 = 82 tokens, or 164 encoder frames at 2 per token, so it has to slide.
                       causal_lm::kv_free(s.kv_enc);
                       // A failed ASSERT leaves only this lambda; streamed() would carry on with
                       // its feeds.
                       ASSERT_TRUE(causal_lm::kv_init(s.kv_enc, m.backend_selection.primary, 96, He, hde, 1, 0));
                     }),
            want)
      << "sliding encoder cache";
  // Proves that the cache really moved. Without this, equal text could come from a cache that
  // never filled. It has to be read before the reset below.
  EXPECT_GT(s.stream.enc_base, 0);
  // Reset, then a new stream, gives the same text again.
  transcribe_stream_reset(e.session);
  EXPECT_EQ(streamed(e, pcm, 4000, 0), want) << "after reset";
}

TEST(VoxtralRealtimeStream, ChunkGraphArguments) {
  Engine e("rt_chunk_args", keys(), make_weights());
  ASSERT_NE(e.session, nullptr);
  auto& s = *static_cast<Session*>(e.session);
  const auto& m = *static_cast<const Model*>(e.model);
  ASSERT_TRUE(causal_lm::kv_init(s.kv_enc, m.backend_selection.primary, 16, He, hde, 1, 0));
  LogCapture log;
  // The builders place their graphs in s.compute_ctx, so a fresh context must exist before the
  // first one is called.
  ASSERT_EQ(fresh_graph_ctx(s, 64), TRANSCRIBE_STATUS_OK);
  // Writing 4 rows at slot 12 ends at 16, and reading 9 from slot 7 also ends at 16: both exactly
  // fill the cache.
  EXPECT_NE(build_encoder_chunk_graph(s.compute_ctx, m.weights, m.hparams, s.kv_enc, 4, 12, 7, 9, true).graph,
            nullptr);
  // Now 12 + 6 and 7 + 11 both reach 18, two slots past the end, and the builder returns a null
  // graph.
  EXPECT_EQ(build_encoder_chunk_graph(s.compute_ctx, m.weights, m.hparams, s.kv_enc, 6, 12, 7, 11, true).graph,
            nullptr);
  EXPECT_TRUE(log.contains(
      "voxtral_realtime enc-chunk: invalid arg (n_new=6 write_slot=12 read_start=7 read_len=11 n_ctx=16)"));
  EXPECT_NE(build_embedder_chunk_graph(s.compute_ctx, m.weights, m.hparams, 2).graph, nullptr);
  // The stem's second convolution has stride 2, so mel frames are taken in pairs, and 3 would
  // leave one over.
  EXPECT_EQ(build_embedder_chunk_graph(s.compute_ctx, m.weights, m.hparams, 3).graph, nullptr);
  EXPECT_TRUE(log.contains("voxtral_realtime embedder chunk: invalid n_new_mel=3"));
}

}  // namespace
}  // namespace transcribe::voxtral_realtime::test

namespace transcribe::voxtral_realtime::test {
namespace {

// A decoder that never ends meets the position cap: one warning per stream.
TEST(VoxtralRealtimeStream, TruncationWarnsOncePerStream) {
  // The script loops from "H" to "i" and back, so no end token ever comes and only the position
  // cap can stop the decoder.
  Engine e("rt_stream_cap", keys([](gguf_context* g) {
             gguf_set_val_u32(g, "stt.voxtral_realtime.decoder.max_position_embeddings", 60);
           }),
           scripted({{kPad, kH}, {kH, kI}, {kI, kH}}));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(16000);
  const std::string line = "voxtral_realtime: output truncated at the 60-token context cap before end-of-stream";
  // The second round reuses the session, so a warning flag left set by the first stream would give
  // 0 warnings here.
  for (int stream = 0; stream < 2; ++stream) {
    // A new capture per round keeps the counts of the two streams apart.
    LogCapture log;
    ASSERT_EQ(begin(e.session, nullptr), TRANSCRIBE_STATUS_OK);
    // After one second there are 32 + 25 = 57 tokens, still below 60. The second feed passes the
    // cap, and the third feed and finalize then give the warning further chances to repeat.
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(transcribe_stream_feed(e.session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr),
                TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_stream_finalize(e.session, nullptr), TRANSCRIBE_STATUS_OK);
    int warnings = 0;
    for (const auto& l : log.lines()) warnings += l.text.find(line) != std::string::npos;
    EXPECT_EQ(warnings, 1) << stream;
    // The prefill's token, then one per position 35 … 59: "Hi" thirteen times.
    std::string want;
    for (int i = 0; i < 13; ++i) want += "Hi";
    EXPECT_EQ(transcribe_full_text(e.session), want);
  }
}

}  // namespace
}  // namespace transcribe::voxtral_realtime::test
