// A cache-aware Parakeet file that embeds a Sortformer: speaker-attributed
// transcripts and the diariser's turns from one run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "support/parakeet_tiny.hpp"
#include "support/sortformer_tiny.hpp"
#include "transcribe.h"

namespace transcribe::parakeet::test {
namespace {

// Runs a tiny chunked transducer with a Sortformer inside the same file and checks who is credited
// with which words. Loaded writes the file, loads it and opens a session; its bias list decides
// which speakers talk, and the programmed head decides that each decoding says "hello world". run
// feeds the same second of noise each time, so results of two runs on one object can be compared.
// With diarisation on, a run fills the segments with speakers as well as a separate list of turns.
// The offline test switches modes through environment variables, which it sets before the model is
// loaded and clears at the end.
struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  // Diariser head biases choose who talks (column k is speaker k + 1).
  Loaded(const std::vector<float>& who, const std::function<void(gguf_context*)>& extra = {}, int layers = 1) {
    // A function-local static, so the backends are loaded once in the process, by the first
    // Loaded, and before any model needs them.
    static const bool loaded = [] {
      ggml_backend_load_all_from_path(YORL_BIN_DIR);
      return true;
    }();
    (void)loaded;
    Spec s;
    s.head = "rnnt";
    s.style = "chunked_limited";
    s.layers = layers;
    WeightMap w = make_weights(s);
    program(w, s, {{-1, kHello}, {kHello, kWorld}});
    // The same diariser spec goes into the weights, the head and the keys; they have to describe
    // one model.
    const sortformer::test::Spec d;
    // The prefix lets both models share one weight map and one file without their tensor names
    // meeting.
    sortformer::test::add_weights(w, d, "sortformer.");
    sortformer::test::fix_head(w, d, who, "sortformer.");
    const std::string path = temp_path("mt.gguf");
    EXPECT_TRUE(write_gguf(path, s, w, [&](gguf_context* g) {
      // Left 2 and right 1 make chunks of 1 + 1 = 2 encoder frames. The convolution context 2 + 0
      // equals kernel - 1, with no look-ahead.
      gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_left", 2);
      gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", 1);
      gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_left", 2);
      gguf_set_val_i32(g, "stt.parakeet.encoder.conv_context_right", 0);
      gguf_set_val_bool(g, "stt.parakeet.diarizer.embedded", true);
      sortformer::test::set_keys(g, d);
      // Comes last, so that a test can overwrite or remove any key set above.
      if (extra) extra(g);
    }));
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    std::remove(path.c_str());
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  }
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  transcribe_status run(uint32_t diarize, uint32_t timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT) {
    std::vector<float> pcm(16000);
    // Restarting the generator in each call gives each run the same audio.
    Lcg rng{5};
    for (float& v : pcm) v = 0.2f * static_cast<float>(rng.next());
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.diarize = diarize;
    p.timestamps = timestamps;
    return transcribe_run(session, pcm.data(), 16000, &p);
  }
};

// A bias of 10 keeps column 0 on and -10 keeps the other three off, in all frames, so speaker 1
// talks throughout.
TEST(ParakeetMultitalker, EmbeddedDiariserAttributesTheTranscriptAndAddsItsTurns) {
  Loaded l({10.0f, -10.0f, -10.0f, -10.0f});
  ASSERT_NE(l.session, nullptr);
  EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_DIARIZATION));
  ASSERT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session), "hello world");
  ASSERT_EQ(transcribe_n_segments(l.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.speaker, 1u);
  ASSERT_EQ(transcribe_n_speaker_segments(l.session), 1);
  transcribe_speaker_segment turn;
  transcribe_speaker_segment_init(&turn);
  ASSERT_EQ(transcribe_get_speaker_segment(l.session, 0, &turn), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(turn.t0_ms, 0);
  // The turn covers whole frames: 1000 ms are 12.5 frames of 80 ms, and 13 * 80 = 1040, a little
  // past the end of the audio.
  EXPECT_EQ(turn.t1_ms, 1040);
  EXPECT_EQ(turn.speaker, 1);

  // Without diarisation the same model transcribes single-speaker.
  ASSERT_EQ(l.run(TRANSCRIBE_CONTROL_DEFAULT), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session), "hello world");
  EXPECT_EQ(transcribe_n_speaker_segments(l.session), 0);
}

// Two layers, the menu (2, 1), (2, 0) and no convolution context keys (a
// centred convolution): the chunked passes stream it like the causal one.
TEST(ParakeetMultitalker, CentredConvolutionWithAMenuStreamsTheSpeakerPasses) {
  Loaded l({10.0f, -10.0f, -10.0f, -10.0f},
           [](gguf_context* g) {
             // Removes what the constructor has just set, which works because the extra edits run
             // last.
             gguf_remove_key(g, "stt.parakeet.encoder.conv_context_left");
             gguf_remove_key(g, "stt.parakeet.encoder.conv_context_right");
             // A flat list read as (left, right) pairs.
             const int32_t menu[] = {2, 1, 2, 0};
             gguf_set_arr_data(g, "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32, menu, 4);
           },
           2);
  ASSERT_NE(l.session, nullptr);
  ASSERT_EQ(l.run(TRANSCRIBE_CONTROL_DEFAULT), TRANSCRIBE_STATUS_OK);
  // A copy, since the next run on the session replaces the text.
  const std::string offline = transcribe_full_text(l.session);
  EXPECT_EQ(offline, "hello world");
  ASSERT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_full_text(l.session), offline);
  EXPECT_EQ(transcribe_n_speaker_segments(l.session), 1);
}

// Columns 0 and 2 are on, which are speakers 1 and 3. Both are decoded over the same audio and say
// "hello world", so there are 2 * 2 = 4 words, and the second segment belongs to speaker 3, not 2.
TEST(ParakeetMultitalker, TwoSpeakersGiveTwoAttributedSegmentsInChannelOrder) {
  Loaded l({10.0f, -10.0f, 10.0f, -10.0f});
  ASSERT_NE(l.session, nullptr);
  ASSERT_EQ(l.run(TRANSCRIBE_CONTROL_ON, TRANSCRIBE_TIMESTAMPS_WORD), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_n_segments(l.session), 2);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session, 1, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.speaker, 3u);
  ASSERT_EQ(transcribe_n_words(l.session), 4);
  // Each word keeps its tokens.
  transcribe_word w;
  transcribe_word_init(&w);
  for (int32_t i = 0; i < 4; ++i) {
    ASSERT_EQ(transcribe_get_word(l.session, i, &w), TRANSCRIBE_STATUS_OK);
    EXPECT_GE(w.n_tokens, 1) << i;
  }
  EXPECT_GE(transcribe_n_tokens(l.session), 4);
  EXPECT_STREQ(transcribe_full_text(l.session), "hello world hello world");
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 3u);
}

// Silence is an answer and not an error: the status is OK, the text is empty and both lists have
// no entries.
TEST(ParakeetMultitalker, NobodyTalkingGivesAnEmptyValidResult) {
  Loaded l({-10.0f, -10.0f, -10.0f, -10.0f});
  ASSERT_NE(l.session, nullptr);
  ASSERT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session), "");
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
  EXPECT_EQ(transcribe_n_speaker_segments(l.session), 0);
}

TEST(ParakeetMultitalker, OfflineMaskedModeDecodesEachSpeakerOverTheWholeRecording) {
  // The variables hold for the whole process, so they are cleared at the end for the tests that
  // follow. The inner blocks free one model before the mode changes for the next.
  setenv("TRANSCRIBE_MULTITALKER_OFFLINE", "1", 1);
  setenv("TRANSCRIBE_MULTITALKER_MODE", "masked", 1);
  {
    Loaded l({10.0f, -10.0f, -10.0f, -10.0f});
    ASSERT_NE(l.session, nullptr);
    EXPECT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session), "hello world");
  }
  // Kernel mode offline needs speaker kernels, which this model lacks.
  setenv("TRANSCRIBE_MULTITALKER_MODE", "Masked", 1);
  {
    // The mode name is compared with its case: "Masked" does not select the masked mode, so this
    // run is refused.
    Loaded l({10.0f, -10.0f, -10.0f, -10.0f});
    ASSERT_NE(l.session, nullptr);
    EXPECT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  }
  unsetenv("TRANSCRIBE_MULTITALKER_OFFLINE");
  unsetenv("TRANSCRIBE_MULTITALKER_MODE");
}

// Context (2, 0) without a first-chunk length leaves the speaker passes an
// empty first chunk: refused with a line rather than answered as silence.
TEST(ParakeetMultitalker, AnEmptyFirstChunkIsRefusedAndAFirstChunkLengthDecodes) {
  // 0 stands for a file without the key, 1 for a first chunk of one frame.
  for (const int32_t first : {0, 1}) {
    SCOPED_TRACE("sampling_frames_first " + std::to_string(first));
    Loaded l({10.0f, -10.0f, -10.0f, -10.0f}, [first](gguf_context* g) {
      gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", 0);
      if (first > 0) gguf_set_val_i32(g, "stt.parakeet.encoder.streaming.sampling_frames_first", first);
    });
    ASSERT_NE(l.session, nullptr);
    // Created after the load, so that it holds just the lines of the run.
    ErrorLines e;
    if (first == 0) {
      EXPECT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
      EXPECT_TRUE(e.has("parakeet multitalker: the first chunk holds no audio (att_context_right=0, "
                        "stt.parakeet.encoder.streaming.sampling_frames_first=0)"));
    } else {
      ASSERT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_OK);
      EXPECT_STREQ(transcribe_full_text(l.session), "hello world");
    }
  }
}

TEST(ParakeetMultitalker, NegativeRightContextIsRefusedWithALine) {
  Loaded l({10.0f, -10.0f, -10.0f, -10.0f}, [](gguf_context* g) {
    gguf_set_val_i32(g, "stt.parakeet.encoder.att_context_right", -1);
    // The same negative value goes into the menu, so that context and menu agree. The temporary
    // vector lives until the end of this statement, which is enough because gguf copies the array.
    gguf_set_arr_data(g, "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32,
                      std::vector<int32_t>{2, -1}.data(), 2);
  });
  // The file loads; the refusal comes from the run.
  ASSERT_NE(l.session, nullptr);
  EXPECT_EQ(l.run(TRANSCRIBE_CONTROL_ON), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
}  // namespace transcribe::parakeet::test
