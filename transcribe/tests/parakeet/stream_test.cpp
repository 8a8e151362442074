// Parakeet streams through the C interface: the extension records, menus,
// cache-aware chunks and buffered windows against the offline run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "parakeet/model.hpp"
#include "support/parakeet_tiny.hpp"
#include "transcribe.h"

namespace transcribe::parakeet::test {
namespace {

using Errors = ErrorLines;

// Context (2, 1) with the menu (2, 1), (2, 0); the convolution's context
// (left, right) when given, else the file has no such keys.
void cache_aware_conv_keys(gguf_context* g, int32_t conv_left, int32_t conv_right) {
  gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_left", 2);
  gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", 1);
  // Read as pairs, so the menu offers right contexts 1 and 0, both with left 2.
  const int32_t menu[] = {2, 1, 2, 0};
  gguf_set_arr_data(g, "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32, menu, 4);
  // A negative left value leaves both convolution keys out of the file.
  if (conv_left < 0) return;
  gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_left", conv_left);
  gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_right", conv_right);
}

// The causal form: two frames of the past and none of the future, which suits the kernel of 3.
void cache_aware_keys(gguf_context* g) { cache_aware_conv_keys(g, 2, 0); }

// Menus in encoder frames of 80 ms, one list for each part of the window. A stream begun without
// an extension gets 4, 2 and 1, the last entry of each list.
void buffered_keys(gguf_context* g) {
  const int32_t left[] = {4}, chunk[] = {1, 2}, right[] = {0, 1};
  gguf_set_arr_data(g, "stt.parakeet.encoder.att_chunk_left_choices", GGUF_TYPE_INT32, left, 1);
  gguf_set_arr_data(g, "stt.parakeet.encoder.att_chunk_chunk_choices", GGUF_TYPE_INT32, chunk, 2);
  gguf_set_arr_data(g, "stt.parakeet.encoder.att_chunk_right_choices", GGUF_TYPE_INT32, right, 2);
}

// Writes, loads and opens a two-layer transducer of the given style, programmed to say "hello
// world". Both pointers stay null when their step fails, so tests assert the session first.
struct StreamModel {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  StreamModel(const std::string& style, const std::function<void(gguf_context*)>& keys) {
    Errors e;
    Spec s;
    s.head = "rnnt";
    s.style = style;
    s.layers = 2;
    WeightMap w = make_weights(s);
    program(w, s, {{-1, kHello}, {kHello, kWorld}});
    const std::string path = temp_path(style + ".gguf");
    EXPECT_TRUE(write_gguf(path, s, w, keys));
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    std::remove(path.c_str());
    // The EXPECT above doesn't stop the constructor, so this keeps a session from being asked of a
    // null model.
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  }
  ~StreamModel() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // Gives access to the stream's counters. The session must be there and be a ParakeetSession: the
  // cast gives null for another type, and the result is dereferenced at once.
  ParakeetSession& internals() { return *dynamic_cast<ParakeetSession*>(session); }
};

// The fixed seed makes a shorter clip the exact beginning of a longer one.
std::vector<float> audio(size_t n) {
  std::vector<float> a(n);
  Lcg rng{3};
  for (float& v : a) v = 0.2f * static_cast<float>(rng.next());
  return a;
}

// A null ext asks for the model's own defaults. Callers cast their record to the header type, as
// both records begin with its size and kind.
transcribe_status begin(transcribe_session* s, transcribe_ext_header* ext) {
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = ext;
  return transcribe_stream_begin(s, nullptr, &sp);
}

TEST(ParakeetStreamExt, InitFunctionsWriteTheirDefaultsOverGarbage) {
  transcribe_parakeet_stream_ext a;
  // Filled with a non-zero pattern, so that a field the init function forgets would show.
  std::memset(&a, 0xAA, sizeof a);
  transcribe_parakeet_stream_ext_init(&a);
  // The sizes are part of the C interface: a caller built against the same header passes 24 here
  // and 32 for the buffered record.
  EXPECT_EQ(a.struct_size, 24u);
  EXPECT_EQ(a.kind, TRANSCRIBE_EXT_PKST);
  EXPECT_EQ(a.reserved0, 0u);
  // -1 stands for the model's default, while 0 is a real choice.
  EXPECT_EQ(a.att_context_right, -1);
  EXPECT_EQ(a.reserved1, 0);
  transcribe_parakeet_buffered_stream_ext b;
  std::memset(&b, 0xAA, sizeof b);
  transcribe_parakeet_buffered_stream_ext_init(&b);
  EXPECT_EQ(b.struct_size, 32u);
  EXPECT_EQ(b.kind, TRANSCRIBE_EXT_PKBS);
  EXPECT_EQ(b.left_ms, -1);
  EXPECT_EQ(b.chunk_ms, -1);
  EXPECT_EQ(b.right_ms, -1);
  EXPECT_EQ(b.reserved1, 0);
  // A null record must be accepted and ignored.
  transcribe_parakeet_stream_ext_init(nullptr);
  transcribe_parakeet_buffered_stream_ext_init(nullptr);
}

TEST(ParakeetStreamExt, CacheAwareMenuRefusesARightContextItWasNotTrainedWith) {
  StreamModel m("chunked_limited", cache_aware_keys);
  ASSERT_NE(m.session, nullptr);
  transcribe_parakeet_stream_ext ext;
  transcribe_parakeet_stream_ext_init(&ext);
  ext.att_context_right = 5;
  {
    Errors e;
    EXPECT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&ext)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    // One refusal writes one line, and the line lists the right contexts on offer in menu order.
    ASSERT_EQ(e.lines.size(), 1u);
    EXPECT_EQ(e.lines[0], "parakeet: requested att_context_right=5 not in model's training menu; available: 1 0 ");
  }
  // -1 is the one negative value with a meaning, so -2 is refused.
  ext.att_context_right = -2;
  EXPECT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&ext)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // The value is still the refused -2, yet the size error is reported: the size is checked before
  // the fields are looked at.
  ext.struct_size = 20;
  EXPECT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&ext)), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  // A well-formed record of the wrong kind is refused too, since this model streams in chunks and
  // not in windows.
  transcribe_parakeet_buffered_stream_ext other;
  transcribe_parakeet_buffered_stream_ext_init(&other);
  EXPECT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&other)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // The refused calls must leave the session idle, so a correct record can still begin a stream.
  ext.struct_size = 24;
  ext.att_context_right = 0;
  ASSERT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&ext)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(m.internals().stream_att_left, 2);
  EXPECT_EQ(m.internals().stream_att_right, 0);
}

TEST(ParakeetStream, CacheAwareChunksCommitTheirAudioAndFinalizeMatchesTheOfflineText) {
  StreamModel m("chunked_limited", cache_aware_keys);
  ASSERT_NE(m.session, nullptr);
  // 2720 samples are 170 ms: one chunk of two 1280-sample frames plus 160 samples more.
  const auto pcm = audio(2720);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe_run(m.session, pcm.data(), 2720, &rp), TRANSCRIBE_STATUS_OK);
  const std::string offline = transcribe_full_text(m.session);
  EXPECT_EQ(offline, "hello world");

  ASSERT_EQ(begin(m.session, nullptr), TRANSCRIBE_STATUS_OK);
  transcribe_stream_update u;
  // Set up by hand; struct_size tells the library how large the caller's record is.
  std::memset(&u, 0, sizeof u);
  u.struct_size = sizeof u;
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data(), 2560, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(u.audio_ms, 160);
  // The chunk's 160 ms have arrived, but it is not decoded yet: the last step of 160 samples is
  // still needed.
  EXPECT_EQ(u.committed_ms, 0);
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data() + 2560, 160, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(u.committed_ms, 160);
  EXPECT_EQ(m.internals().chunk_index, 1);
  // Counted before the encoder shortens the time axis: 16 frames of 160 samples are the 2560
  // samples of one chunk, or two encoder frames.
  EXPECT_EQ(m.internals().consumed_frames, 16);
  ASSERT_EQ(transcribe_stream_finalize(m.session, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_get_state(m.session), 2u);
  EXPECT_STREQ(transcribe_full_text(m.session), offline.c_str());
  // Finalize commits the last 10 ms as well, which were too short for a chunk of their own.
  EXPECT_EQ(u.committed_ms, u.audio_ms);
  EXPECT_EQ(transcribe_stream_n_committed_tokens(m.session), 2);
}

// Every convolution context the loader takes streams: causal, centred as
// given, centred because the file names none, and without left context.
TEST(ParakeetStream, CacheAwareStreamsEveryConvolutionContext) {
  // The first two and the last pair add up to kernel - 1 = 2, as the loader demands; the negative
  // pair writes no keys.
  const std::pair<int32_t, int32_t> contexts[] = {{2, 0}, {1, 1}, {-1, -1}, {0, 2}};
  for (const auto& [left, right] : contexts) {
    SCOPED_TRACE("conv context " + std::to_string(left) + ", " + std::to_string(right));
    StreamModel m("chunked_limited", [&](gguf_context* g) { cache_aware_conv_keys(g, left, right); });
    ASSERT_NE(m.session, nullptr);
    const auto pcm = audio(2720);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(transcribe_run(m.session, pcm.data(), 2720, &rp), TRANSCRIBE_STATUS_OK);
    // The offline run comes first and its text is copied, because beginning a stream on the same
    // session replaces the result.
    const std::string offline = transcribe_full_text(m.session);
    ASSERT_EQ(begin(m.session, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data(), 2720, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_stream_finalize(m.session, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(m.session), offline.c_str());
    EXPECT_EQ(offline, "hello world");
  }
}

TEST(ParakeetStream, LongCacheAwareStreamTrimsItsAudioAndKeepsDecoding) {
  StreamModel m("chunked_limited", cache_aware_keys);
  ASSERT_NE(m.session, nullptr);
  ASSERT_EQ(begin(m.session, nullptr), TRANSCRIBE_STATUS_OK);
  const auto pcm = audio(32000);
  // 32 pieces of 1000 samples, which don't line up with the 2560-sample chunks, so chunks are put
  // together across feeds.
  for (size_t at = 0; at < pcm.size(); at += 1000)
    ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data() + at, 1000, nullptr), TRANSCRIBE_STATUS_OK);
  // Two seconds hold 2000 / 160 = 12.5 chunks.
  EXPECT_GT(m.internals().chunk_index, 10);
  EXPECT_GT(m.internals().dropped_samples, 0);
  // Samples that later chunks don't need are dropped, so the buffer stays small however long the
  // stream runs.
  EXPECT_LT(m.internals().stream_pcm.size(), 8000u);
  // The cache stops growing at the left context of 2 frames.
  EXPECT_EQ(m.internals().attn_cache_len, 2);
  // Two cached frames and a chunk of two give 4 keys and 2 queries. Their distances run from -1 to
  // 3, which makes 5 positions.
  EXPECT_EQ(m.internals().pos_proj_len, 2 + 2 * 2 - 1);
  ASSERT_EQ(transcribe_stream_finalize(m.session, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(m.session), "hello world");
}

TEST(ParakeetStream, BufferedWindowsTileTheAudioAndFinalizeDecodesTheRest) {
  StreamModel m("chunked_limited_with_rc", buffered_keys);
  ASSERT_NE(m.session, nullptr);
  ASSERT_EQ(begin(m.session, nullptr), TRANSCRIBE_STATUS_OK);
  // Lives inside m's session, so the reference holds for the whole test.
  ParakeetSession& s = m.internals();
  EXPECT_EQ(s.win_frames[0], 4);
  EXPECT_EQ(s.win_frames[1], 2);
  EXPECT_EQ(s.win_frames[2], 1);
  const auto pcm = audio(12800);
  // The first window has no left part and needs the chunk and the right context, (2 + 1) * 1280 =
  // 3840 samples. One sample less must not start it, and the next feed of one sample must.
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data(), 3839, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(s.window_index, 0);
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data() + 3839, 1, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(s.window_index, 1);
  EXPECT_EQ(s.cur_left, 0);
  // Each later window moves on by its chunk of 2 frames, or 2560 samples. The left part grows with
  // the audio already decoded, here to 2 frames.
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data() + 3840, 2560, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(s.window_index, 2);
  EXPECT_EQ(s.cur_left, 2 * 1280);
  EXPECT_EQ(s.stream_frame_offset, 4);
  ASSERT_EQ(transcribe_stream_feed(m.session, pcm.data() + 6400, 2560, nullptr), TRANSCRIBE_STATUS_OK);
  // The left part has reached its limit of 4 frames. So far 8960 samples have been fed, which are
  // 7 frames: 6 decoded and 1 of right context.
  EXPECT_EQ(s.cur_left, 4 * 1280);
  EXPECT_STREQ(transcribe_full_text(m.session), "hello world");
  EXPECT_EQ(s.stream_frame_offset, 6);
  // The audio ends at the last window's right edge: finalize still decodes that
  // right context, and every frame the encoder gives after the left context.
  ASSERT_EQ(transcribe_stream_finalize(m.session, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(s.window_index, 4);
  // One frame more than the 7 that the audio fills, because the encoder gives an extra frame at
  // the end and finalize keeps it.
  EXPECT_EQ(s.stream_frame_offset, 8);
}

TEST(ParakeetStream, BufferedMenuChecksEachValueOnItsOwn) {
  StreamModel m("chunked_limited_with_rc", buffered_keys);
  ASSERT_NE(m.session, nullptr);
  transcribe_parakeet_buffered_stream_ext ext;
  transcribe_parakeet_buffered_stream_ext_init(&ext);
  // Not a multiple of 80. The line shows the request as it came in, with -1 for the untouched
  // fields.
  ext.chunk_ms = 120;
  {
    Errors e;
    EXPECT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&ext)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(e.lines.size(), 1u);
    EXPECT_EQ(e.lines[0],
              "parakeet buffered: requested (L, C, R)_ms = (-1, 120, -1) is invalid. Use -1 on any field to select the "
              "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame.");
  }
  // 240 / 80 = 3 frames, which the chunk menu of 1 and 2 doesn't offer. By now the -1 fields have
  // been replaced with their defaults, so the line shows (4, 3, 1).
  ext.chunk_ms = 240;
  {
    Errors e;
    EXPECT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&ext)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(e.lines.size(), 1u);
    EXPECT_EQ(e.lines[0],
              "parakeet buffered: requested (L, C, R) = (4, 3, 1) encoder frames not in model menu. Allowed L=4, C=1,2, "
              "R=0,1,");
  }
  // Chunk 1 and right 0 stand at the front of their own lists, and the left part keeps its
  // default.
  ext.chunk_ms = 80;
  ext.right_ms = 0;
  ASSERT_EQ(begin(m.session, reinterpret_cast<transcribe_ext_header*>(&ext)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(m.internals().win_frames[1], 1);
  EXPECT_EQ(m.internals().win_frames[2], 0);
}

// The default style has no streaming: the file loads and a session opens, and it is the start of a
// stream that is refused, with a status of its own.
TEST(ParakeetStream, RegularModelDoesNotStream) {
  Errors e;
  Spec s;
  s.head = "rnnt";
  WeightMap w = make_weights(s);
  const std::string path = temp_path("regular.gguf");
  ASSERT_TRUE(write_gguf(path, s, w));
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_open(path.c_str(), nullptr, nullptr, &session), TRANSCRIBE_STATUS_OK);
  std::remove(path.c_str());
  EXPECT_EQ(begin(session, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
  transcribe_session_free(session);
}

}  // namespace
}  // namespace transcribe::parakeet::test
