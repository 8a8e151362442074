// Sessions, runs, batches, results, timings, limits and tokenize, driven
// through the exported functions against the test-only architecture.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "blocks/batch.hpp"
#include "fake_arch.hpp"

namespace {

// Exercises the exported transcribe calls against a fake family and checks the statuses,
// copied-out records and log lines that come back. The fixture builds one model and one session on
// top of it, and a scripted callback in fake::behaviour plays the family's part when a run is
// dispatched. A run stores its result in the session, and the accessors then read it from there.
// The operation table, the callbacks and the captured logs are globals, so a test that changes
// them inside a loop has to restore or reinstall them before the next pass. Several tests also
// write session or model fields directly to reach a state quickly.
const float kAudio[160] = {};

// Gives each test its own model and session over the global fakes. Tests replace the scripted run
// callback when they need a failure, an exception or a different text.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::install();
    fake::capture_logs();
    model = fake::new_model();
    // The fakes must be installed and the model built before this call, because the session is
    // initialised through them. A fatal failure here makes gtest skip the test body, while
    // TearDown still runs.
    ASSERT_EQ(transcribe_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    // The default run succeeds and stores the sample result, which holds 2 segments, 3 words, 4
    // tokens and 1 speaker segment. The accessor tests depend on those counts.
    fake::behaviour.run = [](transcribe_session* s, const float*, int32_t, const transcribe_run_params*) {
      fake::fill_result(s, "hello there");
      return TRANSCRIBE_STATUS_OK;
    };
  }
  void TearDown() override {
    // The session goes first because it holds a pointer to the model. Clearing the log callback
    // last keeps messages from both frees inside the capture.
    transcribe_session_free(s);
    transcribe_model_free(model);
    transcribe_log_set(nullptr, nullptr);
  }

  // Cases start from an initialised record and change one or two fields, so an unexpected status
  // points at the edited field.
  static transcribe_run_params defaults() {
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    return p;
  }

  // Passes 160 samples, the full length of kAudio. With no argument the params pointer is null,
  // which the run accepts.
  transcribe_status run(const transcribe_run_params* p = nullptr) { return transcribe_run(s, kAudio, 160, p); }

  fake::Model* model = nullptr;
  transcribe_session* s = nullptr;
};

// Scans from byte 8 because the first 8 bytes hold struct_size, which stays set in a cleared
// record. The scan covers padding bytes too, so it asks for more than zeroed fields.
template <class T>
bool all_zero_after_size(const T& rec) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(&rec);
  for (size_t i = 8; i < sizeof rec; ++i)
    if (bytes[i] != 0) return false;
  return true;
}

TEST_F(SessionTest, SessionInitChecksItsParameters) {
  // The record is an 8-byte size followed by 4-byte fields, so n_threads sits at bytes 8 to 11,
  // kv_type at 12 to 15 and n_ctx at 16 to 19. A size of 16 therefore ends just before n_ctx, and
  // its -1 is ignored, while a size of 20 includes it and yields 7.
  struct Case {
    const char* name;
    uint64_t size;
    int32_t n_threads, kv_type, n_ctx;
    transcribe_status status;
    // The context expected in the created session. It differs from n_ctx when the record is too
    // short to include that field, in which case the session gets 0.
    int32_t session_n_ctx;
  } cases[] = {
      {"full record", 24, 4, 1, 100, TRANSCRIBE_STATUS_OK, 100},
      {"too short", 15, 0, 0, 0, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, 0},
      {"negative threads", 24, -1, 0, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
      {"kv type 3", 24, 0, 3, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
      {"kv type -1", 24, 0, -1, 0, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
      {"negative context", 24, 0, 2, -1, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
      {"context beyond a 16-byte record is not read", 16, 0, 0, -1, TRANSCRIBE_STATUS_OK, 0},
      {"20 bytes reach the context", 20, 0, 0, 7, TRANSCRIBE_STATUS_OK, 7},
  };
  for (const auto& c : cases) {
    transcribe_session_params p{c.size, c.n_threads, c.kv_type, c.n_ctx, 0};
    // A non-null starting value shows that a failing call really writes null to the output.
    // Starting from null would pass even if the call left it alone.
    transcribe_session* out = reinterpret_cast<transcribe_session*>(0x1);
    EXPECT_EQ(transcribe_session_init(model, &p, &out), c.status) << c.name;
    if (c.status != TRANSCRIBE_STATUS_OK) {
      EXPECT_EQ(out, nullptr) << c.name;
      // Nothing was created on failure, so the field checks below would dereference null.
      continue;
    }
    EXPECT_EQ(out->n_threads, c.n_threads) << c.name;
    EXPECT_EQ(out->n_ctx, c.session_n_ctx) << c.name;
    transcribe_session_free(out);
  }
  // Without an output pointer there is nowhere to put the session, so the call reports an invalid
  // argument. The null model below gets the same status.
  EXPECT_EQ(transcribe_session_init(model, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  transcribe_session* out = nullptr;
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &out), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST_F(SessionTest, FailedFamilyInitLeavesNothingBehind) {
  // The count already includes the fixture's session, so the check below compares with this value
  // and not with zero.
  int before = fake::Session::live;
  fake::behaviour.session_init_status = TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  transcribe_session* out = nullptr;
  EXPECT_EQ(transcribe_session_init(model, nullptr, &out), TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  EXPECT_EQ(out, nullptr);
  // An unchanged count means that a session object built before the family refused has been
  // destroyed again.
  EXPECT_EQ(fake::Session::live, before);

  // A family lacking this operation gets its own status. The scripted out-of-memory status is
  // still set here, so the different result shows that the callback was not consulted.
  fake::ops.session_init = nullptr;
  EXPECT_EQ(transcribe_session_init(model, nullptr, &out), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

TEST_F(SessionTest, OwningSessionFreesItsModel) {
  fake::Model* owned = fake::new_model();
  transcribe_session* mine = nullptr;
  ASSERT_EQ(transcribe_session_init(owned, nullptr, &mine), TRANSCRIBE_STATUS_OK);
  // transcribe_session_init leaves the model with the caller, as the fixture's own TearDown shows.
  // Setting the flag by hand hands ownership to the session, so this test must not free the model
  // itself.
  mine->owns_model = true;
  // Counted after both models exist, so closing the owning session has to lower it by exactly one
  // and leave the fixture's model alive.
  int models = fake::Model::live;
  transcribe_close(mine);
  EXPECT_EQ(fake::Model::live, models - 1);
  // Freeing null has to be a no-op.
  transcribe_session_free(nullptr);

  transcribe_session* out = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_open("/nonexistent/model.gguf", nullptr, nullptr, &out), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
  EXPECT_EQ(out, nullptr);
}

TEST_F(SessionTest, RunChecksBeforeDispatch) {
  // Static storage lets the captureless lambdas below name these headers. The first declares a
  // size of 8 and is refused for it, while the 16-byte one passes the size check and goes on to
  // the kind check.
  static transcribe_ext_header short_ext{8, TRANSCRIBE_EXT_WHRN, 0};
  static transcribe_ext_header ext{16, TRANSCRIBE_EXT_WHRN, 0};
  using Edit = std::function<void(transcribe_run_params&, fake::Model&)>;
  // An edit may touch the parameters, the case's own model or the global fakes. The status is what
  // the run must return after that edit.
  struct Case {
    const char* name;
    Edit edit;
    transcribe_status status;
  } cases[] = {
      {"defaults", [](auto&, auto&) {}, TRANSCRIBE_STATUS_OK},
      {"68-byte record", [](auto& p, auto&) { p.struct_size = 68; }, TRANSCRIBE_STATUS_OK},
      {"67-byte record", [](auto& p, auto&) { p.struct_size = 67; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
      {"task 2", [](auto& p, auto&) { p.task = 2; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"timestamps 5", [](auto& p, auto&) { p.timestamps = 5; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"pnc 3", [](auto& p, auto&) { p.pnc = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"diarize 3", [](auto& p, auto&) { p.diarize = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"token timestamps from a word model", [](auto& p, auto&) { p.timestamps = 4; },
       TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY},
      {"word timestamps from a word model", [](auto& p, auto&) { p.timestamps = 3; }, TRANSCRIBE_STATUS_OK},
      {"no timestamps from a model with capability 1",
       [](auto& p, auto& m) {
         // A request for 0 is also checked against the model: with capability 1 it is refused,
         // although 0 is a valid value for the field.
         p.timestamps = 0;
         m.capabilities.timestamps = 1;
       },
       TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY},
      {"default timestamps are always fine",
       [](auto& p, auto& m) {
         p.timestamps = 1;
         // No request value above 4 is accepted in this table, so a capability of 9 matches none
         // of them. The run still passes, which shows that request 1 does not depend on the
         // capability.
         m.capabilities.timestamps = 9;
       },
       TRANSCRIBE_STATUS_OK},
      {"segment timestamps from a model without", [](auto& p, auto& m) {
         p.timestamps = 2;
         m.capabilities.timestamps = 0;
       },
       TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY},
      {"listed language", [](auto& p, auto&) { p.language = "de"; }, TRANSCRIBE_STATUS_OK},
      {"unlisted language", [](auto& p, auto&) { p.language = "xx"; }, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE},
      {"any language when none are listed",
       [](auto& p, auto& m) {
         p.language = "xx";
         // An empty list means no restriction. The same "xx" is refused in the case before, where
         // the model still lists its languages.
         m.set_languages({});
       },
       TRANSCRIBE_STATUS_OK},
      {"translate without the capability",
       [](auto& p, auto& m) {
         p.task = 1;
         m.capabilities.translate = false;
       },
       TRANSCRIBE_STATUS_UNSUPPORTED_TASK},
      {"unlisted target",
       [](auto& p, auto& m) {
         p.task = 1;
         // With translation requested, the target must appear in the model's list. A later case
         // keeps this list and target but leaves the task alone, and then the target is ignored.
         p.target_language = "it";
         m.set_target_languages({"en"});
       },
       TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE},
      {"pair not allowed",
       [](auto& p, auto& m) {
         p.task = 1;
         p.language = "de";
         p.target_language = "en";
         // The source "de" is accepted on its own in an earlier case, so the refusal comes from
         // the pair: "de>en" is not in a list that holds only "fr>en".
         m.set_translation_pairs({"fr>en"});
       },
       TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE},
      {"pair check skipped without a source language",
       [](auto& p, auto& m) {
         p.task = 1;
         p.target_language = "en";
         // Same list as in the case before, but with no source language there is no pair to look
         // up, so the run goes ahead.
         m.set_translation_pairs({"fr>en"});
       },
       TRANSCRIBE_STATUS_OK},
      {"target ignored when transcribing",
       [](auto& p, auto& m) {
         p.target_language = "it";
         m.set_target_languages({"en"});
       },
       TRANSCRIBE_STATUS_OK},
      {"extension header too short", [](auto& p, auto&) { p.ext = &short_ext; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
      {"extension the model refuses", [](auto& p, auto&) { p.ext = &ext; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"extension the model accepts",
       [](auto& p, auto&) {
         p.ext = &ext;
         fake::behaviour.accepts_ext_kind = [](int32_t where, uint32_t kind) {
           // Runs ask about an extension with where equal to 0, and streams ask with 1. The
           // callback checks both arguments, so a wrong location would be refused.
           return where == 0 && kind == TRANSCRIBE_EXT_WHRN;
         };
       },
       TRANSCRIBE_STATUS_OK},
      {"extension with no judge",
       [](auto& p, auto&) {
         p.ext = &ext;
         // When the family has no operation to judge extensions, a supplied one is refused instead
         // of being passed on unchecked.
         fake::ops.accepts_ext_kind = nullptr;
       },
       TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"family extension check fails",
       [](auto&, auto&) {
         // This hook is asked even though the case sets no extension. Its status appears nowhere
         // else in the table, so getting it back proves that it came from the hook.
         fake::behaviour.validate_run_ext = [](auto*, auto*) { return TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT; };
       },
       TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT},
      {"no run operation", [](auto&, auto&) { fake::ops.run = nullptr; }, TRANSCRIBE_STATUS_NOT_IMPLEMENTED},
  };
  for (const auto& c : cases) {
    // Edits can null an operation or replace a callback, so both globals are saved here and put
    // back at the end of the pass.
    auto saved_ops = fake::ops;
    auto saved_behaviour = fake::behaviour;
    // A separate model keeps capability and language edits away from later cases. The session is
    // pointed at it for this pass only.
    fake::Model* m = fake::new_model();
    s->model = m;
    transcribe_run_params p = defaults();
    c.edit(p, *m);
    int calls = fake::behaviour.run_calls;
    // The checks in this loop are non-fatal on purpose: a fatal one would return before the model
    // pointer is restored.
    EXPECT_EQ(run(&p), c.status) << c.name;
    bool dispatched = fake::behaviour.run_calls > calls;
    // A refused run must not have reached the family at all. The count is compared with the value
    // taken just before the call, because restoring fake::behaviour also rewinds the counter.
    EXPECT_EQ(dispatched, c.status == TRANSCRIBE_STATUS_OK && fake::ops.run != nullptr) << c.name;
    // The session must point back at the fixture's model before the temporary one is deleted, or
    // it would be left with a dangling pointer.
    s->model = model;
    delete m;
    fake::ops = saved_ops;
    fake::behaviour = saved_behaviour;
  }
}

TEST_F(SessionTest, RunRefusesMissingInputsAndActiveStreams) {
  EXPECT_EQ(transcribe_run(s, kAudio, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(s, nullptr, 160, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(nullptr, kAudio, 160, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // Only the state field is set, with no real stream behind it. An active stream blocks a run,
  // while a failed one does not, and the accepted run puts the session back to idle.
  s->stream_state = TRANSCRIBE_STREAM_ACTIVE;
  EXPECT_EQ(run(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  s->stream_state = TRANSCRIBE_STREAM_FAILED;
  EXPECT_EQ(run(), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_get_state(s), TRANSCRIBE_STREAM_IDLE);
  // Of the five calls above only the last was dispatched, so the four refusals happened before the
  // family was involved.
  EXPECT_EQ(fake::behaviour.run_calls, 1);
}

TEST_F(SessionTest, AccessorsCopyTheResultOut) {
  ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(s), "hello there");
  EXPECT_STREQ(transcribe_raw_text(s), "<|0.00|>hello there");
  EXPECT_STREQ(transcribe_detected_language(s), "en");
  EXPECT_EQ(transcribe_returned_timestamp_kind(s), 3u);
  EXPECT_EQ(transcribe_n_segments(s), 2);
  EXPECT_EQ(transcribe_n_words(s), 3);
  EXPECT_EQ(transcribe_n_tokens(s), 4);
  EXPECT_EQ(transcribe_n_speaker_segments(s), 1);

  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(s, 1, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.struct_size, 56u);
  EXPECT_EQ(seg.t0_ms, 500);
  EXPECT_EQ(seg.t1_ms, 900);
  // The sample result splits its lists between two segments. Segment 0 owns words 0 and 1 and
  // tokens 0 to 2, so segment 1 begins at word 2 and token 3 with one of each, which gives the
  // totals of 3 and 4.
  EXPECT_EQ(seg.word_begin, 2);
  EXPECT_EQ(seg.n_words, 1);
  EXPECT_EQ(seg.token_begin, 3);
  EXPECT_EQ(seg.n_tokens, 1);
  EXPECT_STREQ(seg.text, "seg1");
  EXPECT_EQ(seg.speaker, 2u);

  transcribe_word w;
  transcribe_word_init(&w);
  ASSERT_EQ(transcribe_get_word(s, 2, &w), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(w.segment, 1);
  EXPECT_EQ(w.token_begin, 3);
  EXPECT_STREQ(w.text, "w2");

  transcribe_token t;
  transcribe_token_init(&t);
  ASSERT_EQ(transcribe_get_token(s, 2, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(t.id, 13);
  EXPECT_FLOAT_EQ(t.p, 0.125f);
  EXPECT_EQ(t.t0_ms, 300);
  EXPECT_EQ(t.word, 1);
  EXPECT_STREQ(t.text, "t2");

  transcribe_speaker_segment sp;
  transcribe_speaker_segment_init(&sp);
  ASSERT_EQ(transcribe_get_speaker_segment(s, 0, &sp), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(sp.speaker, 1);
  EXPECT_EQ(sp.t1_ms, 900);
  // NaN compares unequal to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(sp.confidence));

  // A 48-byte caller gets the fields it has room for and nothing past them.
  unsigned char buf[56];
  // The pattern fills the whole buffer first, and then 48 is written over the leading size field.
  // Bytes 48 to 55 must still hold 0xEE after the call.
  std::memset(buf, 0xEE, sizeof buf);
  uint64_t size48 = 48;
  std::memcpy(buf, &size48, 8);
  ASSERT_EQ(transcribe_get_segment(s, 0, reinterpret_cast<transcribe_segment*>(buf)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(reinterpret_cast<transcribe_segment*>(buf)->n_tokens, 3);
  for (size_t i = 48; i < 56; ++i) EXPECT_EQ(buf[i], 0xEE);
}

TEST_F(SessionTest, MissingElementsLeaveClearedRecords) {
  ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
  // With two segments the valid indexes are 0 and 1, so these values probe below the range, just
  // past its end and far beyond it.
  for (int32_t index : {-1, 2, INT32_MAX}) {
    transcribe_segment seg;
    // Garbage in the record shows that the call clears it. The size has to be set again
    // afterwards, because the call reads it to learn how much room the caller has.
    std::memset(&seg, 0x5A, sizeof seg);
    seg.struct_size = sizeof seg;
    // A missing element is not an error: the status is OK and the record comes back zeroed.
    // Callers can recognise it by the null text pointer.
    EXPECT_EQ(transcribe_get_segment(s, index, &seg), TRANSCRIBE_STATUS_OK) << index;
    EXPECT_EQ(seg.struct_size, sizeof seg);
    EXPECT_TRUE(all_zero_after_size(seg)) << index;
    EXPECT_EQ(seg.text, nullptr);
  }
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  EXPECT_EQ(transcribe_get_segment(nullptr, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(all_zero_after_size(seg));
  EXPECT_EQ(transcribe_get_segment(s, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // One byte less than the 48 accepted in the accessor test. The index is valid here, so the size
  // alone causes the refusal.
  seg.struct_size = 47;
  EXPECT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  transcribe_speaker_segment sp{31, 0, 0, 0, 0};
  EXPECT_EQ(transcribe_get_speaker_segment(s, 0, &sp), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  transcribe_token tok{47, 0, 0, 0, 0, 0, 0, nullptr};
  EXPECT_EQ(transcribe_get_token(s, 0, &tok), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);

  // A failed run leaves no result behind.
  fake::behaviour.run = [](transcribe_session*, const float*, int32_t, const transcribe_run_params*) {
    // Returns without storing anything. The earlier successful result must therefore be dropped by
    // the run itself, or the empty text and zero counts below would not hold.
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  };
  EXPECT_EQ(run(), TRANSCRIBE_STATUS_BACKEND_ERROR);
  EXPECT_STREQ(transcribe_full_text(s), "");
  EXPECT_EQ(transcribe_n_segments(s), 0);
  EXPECT_EQ(transcribe_batch_n_results(s), 0);
  transcribe_segment_init(&seg);
  // Index 0 was valid before the failed run and now behaves like any missing index.
  EXPECT_EQ(transcribe_get_segment(s, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(all_zero_after_size(seg));
}

TEST_F(SessionTest, UnsupportedControlsWarnAndRunOn) {
  transcribe_run_params p = defaults();
  p.pnc = 2;
  p.itn = 1;
  // Features are a bit mask indexed by the feature constant. With this bit set the itn request is
  // supported, so of the two controls only pnc produces a warning.
  model->features |= 1u << TRANSCRIBE_FEATURE_ITN;
  ASSERT_EQ(run(&p), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(fake::logs.size(), 1u);
  EXPECT_EQ(fake::logs[0].level, TRANSCRIBE_LOG_LEVEL_WARN);
  EXPECT_EQ(fake::logs[0].text,
            "transcribe_run: caller requested pnc=ON but model 'fake' (variant 'tiny') does not support pnc control; "
            "output will use the model's default behavior. Use transcribe_model_supports(model, "
            "TRANSCRIBE_FEATURE_PNC) to pre-check.");

  fake::logs.clear();
  // An empty variant name is printed as "(unknown)" in the message.
  model->variant.clear();
  p = defaults();
  // Value 1 asks for diarization to be off. Even that draws a warning, because the model has no
  // control to honour it with.
  p.diarize = 1;
  ASSERT_EQ(run(&p), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(fake::logs.size(), 1u);
  EXPECT_EQ(fake::logs[0].text,
            "transcribe_run: caller requested diarize=OFF but model 'fake' (variant '(unknown)') does not support "
            "diarization control; output will use the model's default behavior. Use transcribe_model_supports(model, "
            "TRANSCRIBE_FEATURE_DIARIZATION) to pre-check.");
}

TEST_F(SessionTest, FamilyExceptionsBecomeStatuses) {
  struct Case {
    // Covers the three outcomes for exceptions: bad_alloc has its own status, another standard
    // exception has its message logged, and a thrown int carries no message at all.
    std::function<void()> thrower;
    transcribe_status status;
    std::string log;
  } cases[] = {
      {[] { throw std::bad_alloc(); }, TRANSCRIBE_STATUS_OUT_OF_MEMORY, "transcribe_run: out of memory"},
      {[] { throw std::runtime_error("boom"); }, TRANSCRIBE_STATUS_BACKEND_ERROR,
       "transcribe_run: caught backend exception: boom"},
      {[] { throw 3; }, TRANSCRIBE_STATUS_BACKEND_ERROR, "transcribe_run: caught unknown backend exception"},
  };
  for (const auto& c : cases) {
    fake::logs.clear();
    fake::behaviour.run = [&](transcribe_session*, const float*, int32_t, const transcribe_run_params*) {
      c.thrower();
      // Not reached, since the thrower has already thrown, but it gives the lambda its return
      // type.
      return TRANSCRIBE_STATUS_OK;
    };
    EXPECT_EQ(run(), c.status);
    ASSERT_EQ(fake::logs.size(), 1u);
    EXPECT_EQ(fake::logs[0].level, TRANSCRIBE_LOG_LEVEL_ERROR);
    EXPECT_EQ(fake::logs[0].text, c.log);
  }
}

TEST_F(SessionTest, SerialBatchRecordsEachUtterance) {
  // Without a batch operation, the library calls the single-run operation once for each usable
  // utterance.
  fake::ops.run_batch = nullptr;
  int calls = 0;
  fake::behaviour.run = [&](transcribe_session* s, const float* pcm, int32_t n, const transcribe_run_params*) {
    ++calls;
    std::string text = "utterance ";
    text += std::to_string(n);
    fake::fill_result(s, text);
    // The sample count is written into both the text and the mel time, so a mixed-up result would
    // show. Five samples give 5000 microseconds, read back as 5.0 ms.
    s->mel_us = 1000 * n;
    // The third utterance hits the length cap but keeps what it decoded.
    return pcm[0] == 1.0f ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
  };
  const float capped[1] = {1.0f};
  // Entry 1 has no audio and entry 3 starts with 1.0, which the callback answers with the
  // truncated status.
  const float* pcm[] = {kAudio, nullptr, kAudio, capped};
  const int32_t n[] = {3, 3, 5, 1};
  // The batch as a whole reports OK even though two entries do not. Callers have to look at the
  // status of each entry.
  ASSERT_EQ(transcribe_run_batch(s, pcm, n, 4, nullptr), TRANSCRIBE_STATUS_OK);
  // The entry with null audio is rejected without calling the family, and the entries after it
  // still run.
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(transcribe_batch_n_results(s), 4);
  transcribe_status expected[] = {TRANSCRIBE_STATUS_OK, TRANSCRIBE_STATUS_INVALID_ARGUMENT, TRANSCRIBE_STATUS_OK,
                                  TRANSCRIBE_STATUS_OUTPUT_TRUNCATED};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(transcribe_batch_status(s, i), expected[i]) << i;
  EXPECT_STREQ(transcribe_batch_full_text(s, 0), "utterance 3");
  EXPECT_STREQ(transcribe_batch_full_text(s, 1), "");
  EXPECT_EQ(transcribe_batch_n_segments(s, 1), 0);
  EXPECT_STREQ(transcribe_batch_full_text(s, 2), "utterance 5");
  EXPECT_STREQ(transcribe_batch_full_text(s, 3), "utterance 1");
  EXPECT_EQ(transcribe_batch_n_tokens(s, 2), 4);
  // An index outside the batch gives the same status as an entry with bad input, so callers need
  // the result count to tell the two apart.
  EXPECT_EQ(transcribe_batch_status(s, 4), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(s, -1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  transcribe_word w;
  transcribe_word_init(&w);
  ASSERT_EQ(transcribe_batch_get_word(s, 2, 1, &w), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(w.text, "w1");

  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_batch_get_timings(s, 2, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_FLOAT_EQ(t.mel_ms, 5.0f);
  EXPECT_FLOAT_EQ(t.load_ms, 12.5f);
  EXPECT_EQ(transcribe_batch_get_timings(s, 4, &t), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  // The single-run accessors show utterance 0.
  EXPECT_STREQ(transcribe_full_text(s), "utterance 3");
  EXPECT_EQ(transcribe_n_words(s), 3);

  // A following single run drops the batch.
  ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
  // After a single run the batch accessors still work and present that run as a batch of one.
  // Index 1, valid a moment ago, is now out of range.
  EXPECT_EQ(transcribe_batch_n_results(s), 1);
  EXPECT_STREQ(transcribe_batch_full_text(s, 0), "utterance 160");
  EXPECT_EQ(transcribe_batch_status(s, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(s, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_STREQ(transcribe_batch_full_text(s, 1), "");
  ASSERT_EQ(transcribe_batch_get_timings(s, 0, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_FLOAT_EQ(t.mel_ms, 160.0f);
  EXPECT_EQ(transcribe_batch_get_timings(s, 1, &t), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

TEST_F(SessionTest, AbortStopsABatchAndPadsIt) {
  struct Case {
    bool family_batch;
    // The callback answers true from poll number abort_before onwards, counting from 0. With 1,
    // the first poll lets utterance 0 run and the second stops the batch, so entries 1 and 2 are
    // padded as aborted. With 0 nothing runs.
    int abort_before;  // utterance index whose turn finds the callback true
  } cases[] = {{false, 1}, {true, 1}, {false, 0}};
  for (const auto& c : cases) {
    if (!c.family_batch) {
      fake::ops.run_batch = nullptr;
    } else {
      // The previous pass removed the batch operation, so it has to be reinstalled before its
      // callback can matter.
      fake::install();
      fake::behaviour.run_batch = [](transcribe_session* s, const float* const* pcm, const int32_t* n, int32_t count,
                                     const transcribe_run_params*) {
        // Goes through the helper that batch families share, so its polling and padding are tested
        // as well as the library's own serial path. The callback captures by reference and is used
        // only during this call.
        return transcribe::run_batch_sequential(s, count, pcm[0], 0, 30, 90,
                                                [&](int32_t i, const float*) {
                                                  std::string text = "u";
                                                  text += std::to_string(n[i]);
                                                  fake::fill_result(s, text);
                                                  return TRANSCRIBE_STATUS_OK;
                                                });
      };
    }
    fake::behaviour.run = [](transcribe_session* s, const float*, int32_t, const transcribe_run_params*) {
      fake::fill_result(s, "single");
      return TRANSCRIBE_STATUS_OK;
    };
    // The abort callback is a captureless lambda, so the counter and limit must be static. Both
    // are set again at the start of each pass.
    static int polls;
    static int limit;
    polls = 0;
    limit = c.abort_before;
    transcribe_set_abort_callback(s, [](void*) { return polls++ >= limit; }, nullptr);
    const float* pcm[] = {kAudio, kAudio, kAudio};
    const int32_t n[] = {1, 2, 3};
    EXPECT_EQ(transcribe_run_batch(s, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(transcribe_was_aborted(s));
    ASSERT_EQ(transcribe_batch_n_results(s), 3);
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(transcribe_batch_status(s, i), i < c.abort_before ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_ABORTED);
    EXPECT_EQ(std::string(transcribe_batch_full_text(s, 0)).empty(), c.abort_before == 0);
    // The counter has already reached the limit, so a callback left in place would keep answering
    // true and stop the final run below.
    transcribe_set_abort_callback(s, nullptr, nullptr);
  }
  // The next run clears the flag.
  ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(transcribe_was_aborted(s));
}

TEST_F(SessionTest, BatchChecksMatchSingleRuns) {
  const float* pcm[] = {kAudio};
  const int32_t n[] = {160};
  transcribe_run_params p = defaults();
  EXPECT_EQ(transcribe_run_batch(s, pcm, n, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run_batch(s, nullptr, n, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run_batch(s, pcm, nullptr, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // Shorter than the 67 bytes that a single run already refuses. The record is reset afterwards so
  // that the language check is tested alone.
  p.struct_size = 60;
  EXPECT_EQ(transcribe_run_batch(s, pcm, n, 1, &p), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  p = defaults();
  p.language = "xx";
  EXPECT_EQ(transcribe_run_batch(s, pcm, n, 1, &p), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
  // A family with a batch path but no single run cannot run batches either.
  fake::ops.run = nullptr;
  EXPECT_EQ(transcribe_run_batch(s, pcm, n, 1, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

TEST_F(SessionTest, TimingsReadPrintAndReset) {
  ASSERT_EQ(run(), TRANSCRIBE_STATUS_OK);
  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_get_timings(s, &t), TRANSCRIBE_STATUS_OK);
  EXPECT_FLOAT_EQ(t.load_ms, 12.5f);
  EXPECT_FLOAT_EQ(t.mel_ms, 1.5f);
  EXPECT_FLOAT_EQ(t.encode_ms, 2.5f);
  EXPECT_FLOAT_EQ(t.decode_ms, 3.5f);
  // The record is an 8-byte size and four 4-byte floats, 24 bytes in all, so 23 cuts the last
  // float.
  t.struct_size = 23;
  EXPECT_EQ(transcribe_get_timings(s, &t), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(transcribe_get_timings(s, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  fake::logs.clear();
  transcribe_print_timings(s);
  transcribe_reset_timings(s);
  // Printing without a model must log nothing, so three print calls leave two lines. The pointer
  // is restored at once, before any later call needs it.
  s->model = nullptr;
  transcribe_print_timings(s);
  s->model = model;
  ASSERT_EQ(fake::logs.size(), 2u);
  EXPECT_EQ(fake::logs[0].level, TRANSCRIBE_LOG_LEVEL_INFO);
  EXPECT_EQ(fake::logs[0].text, "timings: load=12.50 ms  mel=1.50 ms  encode=2.50 ms  decode=3.50 ms");
  // The reset clears the load time along with the three times stored by the run.
  EXPECT_EQ(fake::logs[1].text, "timings: load=0.00 ms  mel=0.00 ms  encode=0.00 ms  decode=0.00 ms");
}

TEST_F(SessionTest, LimitsFollowTheContext) {
  // The context is the model's maximum, or the session's value when that is set and smaller. Audio
  // time is 20 ms for each position left after 4 prompt and 64 reserved tokens: 448 gives 380 * 20
  // = 7600 ms, and 100 gives 32 * 20 = 640 ms. A context of 60 would leave -8, which is clamped to
  // 0.
  struct Case {
    const char* name;
    bool ctx_limited, fixed;
    int32_t ctx_max, session_ctx, kv_type;
    int32_t n_ctx;
    int64_t max_audio_ms;
    // Positions times 100 elements times the element size, which is 4 bytes for kv_type 1 and 2
    // bytes for types 0 and 2 here. A context of 448 gives 89600 bytes at 2 bytes each. It is 0
    // when the model is not limited by context.
    uint64_t kv_bytes;
  } cases[] = {
      {"no context", false, false, 448, 0, 0, 0, 30000, 0},
      {"model default", true, false, 448, 0, 0, 448, static_cast<int64_t>(20.0 * (448 - 4 - 64)), 448u * 100 * 2},
      {"f32 cache doubles", true, false, 448, 0, 1, 448, static_cast<int64_t>(20.0 * (448 - 4 - 64)), 448u * 100 * 4},
      {"smaller session context", true, false, 448, 100, 2, 100, static_cast<int64_t>(20.0 * (100 - 4 - 64)),
       100u * 100 * 2},
      {"session context above the model's", true, false, 448, 1000, 0, 448, 7600, 448u * 100 * 2},
      {"context smaller than the reserve", true, false, 448, 60, 0, 60, 0, 60u * 100 * 2},
      {"fixed audio limit", true, true, 448, 0, 0, 448, 30000, 448u * 100 * 2},
  };
  for (const auto& c : cases) {
    // All the inputs are written in each pass, so no case inherits a value from the one before.
    model->ctx_limited = c.ctx_limited;
    model->audio_limit_fixed = c.fixed;
    model->ctx_max = c.ctx_max;
    model->fixed_prompt_tokens = 4;
    model->reserved_gen_tokens = 64;
    model->ms_per_ctx_token = 20.0;
    model->kv_elems_per_pos = 100;
    // Reported unchanged when the model has no context limit or when its audio limit is fixed. In
    // the fixed case the context and cache size are still computed.
    model->capabilities.max_audio_ms = 30000;
    s->n_ctx = c.session_ctx;
    s->kv_type = c.kv_type;
    transcribe_session_limits l;
    transcribe_session_limits_init(&l);
    ASSERT_EQ(transcribe_session_get_limits(s, &l), TRANSCRIBE_STATUS_OK) << c.name;
    EXPECT_EQ(l.n_ctx, c.n_ctx) << c.name;
    EXPECT_EQ(l.max_audio_ms, c.max_audio_ms) << c.name;
    EXPECT_EQ(l.kv_cache_bytes, c.kv_bytes) << c.name;
  }
  transcribe_session_limits l{31, 0, 0, 0, 0};
  EXPECT_EQ(transcribe_session_get_limits(s, &l), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  // The record still has its bad size here, so this status shows that the null session is detected
  // first.
  EXPECT_EQ(transcribe_session_get_limits(nullptr, &l), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// A small byte-level vocabulary: byte b is id b, then "he", "ll", "hell", "hello".
void load_gpt2(transcribe::Tokenizer& t) {
  std::vector<std::string> pieces;
  // Bytes go in first so that a piece's index equals its byte value. The four longer pieces then
  // get ids 256 to 259.
  for (int b = 0; b < 256; ++b) pieces.push_back(transcribe::unicode::byte_to_unicode(static_cast<uint8_t>(b)));
  for (const char* p : {"he", "ll", "hell", "hello"}) pieces.push_back(p);
  t.install_pieces(pieces);
  t.model = "gpt2";
  t.pre = "gpt2";
  t.kind = transcribe::Tokenizer::Kind::ByteLevelBpe;
  // A key is the left and right piece joined by the byte 0x1F. The literals are split because a
  // hex escape takes in following hex digits, so the "e" would otherwise become part of it.
  const char* merges[] = {"h\x1F" "e", "l\x1F" "l", "he\x1F" "ll", "hell\x1F" "o"};
  // A lower rank merges first. "hello" becomes he+l+l+o, then he+ll+o, then hell+o and finally the
  // single piece "hello" with id 259.
  for (int i = 0; i < 4; ++i) t.merge_ranks[merges[i]] = i;
}

TEST_F(SessionTest, TokenizeThroughTheModel) {
  load_gpt2(model->tok);
  int32_t ids[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
  // "hello" collapses to one id, while the space, "h" and "i" have no merges and stay single
  // bytes. The fifth slot must keep its -7.
  ASSERT_EQ(transcribe_tokenize(model, "hello hi", ids, 8), 4);
  EXPECT_EQ(std::vector<int32_t>(ids, ids + 5), (std::vector<int32_t>{259, ' ', 'h', 'i', -7}));

  int32_t small[2] = {-7, -7};
  // A buffer that is too small returns the needed count negated, so the caller can allocate 4
  // slots and try again.
  EXPECT_EQ(transcribe_tokenize(model, "hello hi", small, 2), -4);
  EXPECT_EQ(small[0], -7);  // nothing written
  EXPECT_EQ(transcribe_tokenize(model, "", nullptr, 0), 0);
  // Real failures return INT32_MIN, which keeps them apart from a negated count. A null buffer is
  // accepted only with capacity 0, as the line above shows.
  EXPECT_EQ(transcribe_tokenize(model, "hello", nullptr, 5), INT32_MIN);
  EXPECT_EQ(transcribe_tokenize(model, nullptr, ids, 8), INT32_MIN);
  EXPECT_EQ(transcribe_tokenize(nullptr, "hello", ids, 8), INT32_MIN);

  fake::logs.clear();
  // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte. The exception from the
  // decoder is logged and turned into the failure value.
  EXPECT_EQ(transcribe_tokenize(model, "bad \xC3(", ids, 8), INT32_MIN);
  ASSERT_EQ(fake::logs.size(), 1u);
  EXPECT_EQ(fake::logs[0].text,
            "transcribe_tokenize: caught backend exception: transcribe::unicode: malformed UTF-8 (2-byte)");

  model->tok.model = "unigram";
  // Tokenizing is refused for this kind of vocabulary, although the pieces are still loaded.
  model->tok.kind = transcribe::Tokenizer::Kind::SentencePiece;
  EXPECT_EQ(transcribe_tokenize(model, "hello", ids, 8), INT32_MIN);
  model->has_tokenizer = false;
  EXPECT_EQ(transcribe_tokenize(model, "hello", ids, 8), INT32_MIN);
}

TEST_F(SessionTest, NullSessionAccessorsAreNeutral) {
  // Text accessors return an empty string and not a null pointer, so callers can use the result
  // without a check.
  EXPECT_STREQ(transcribe_full_text(nullptr), "");
  EXPECT_STREQ(transcribe_batch_raw_text(nullptr, 0), "");
  EXPECT_EQ(transcribe_n_tokens(nullptr), 0);
  EXPECT_EQ(transcribe_batch_n_results(nullptr), 0);
  EXPECT_EQ(transcribe_batch_status(nullptr, 0), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_get_model(nullptr), nullptr);
  EXPECT_EQ(transcribe_get_model(s), model);
  EXPECT_FALSE(transcribe_was_truncated(nullptr));
  // These return nothing, so the test only requires that they come back without dereferencing the
  // null session.
  transcribe_set_abort_callback(nullptr, nullptr, nullptr);
  transcribe_reset_timings(nullptr);
  transcribe_print_timings(nullptr);
}

}  // namespace
