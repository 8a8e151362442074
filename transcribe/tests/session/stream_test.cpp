// Streams: the state machine, the checks at begin, committed and tentative
// text, revisions and the update record, against the test-only architecture.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <stdexcept>

#include "fake_arch.hpp"

namespace {

// Feeds scripted hypotheses through the exported stream calls and checks how the library splits
// them into committed and tentative text. A feed takes the next text from a global queue and
// stores it in the session as the full text; the library then applies the commit rule, moves the
// revision and fills the caller's update record. Streams go from begin through feeds to finalize,
// and a reset returns them to idle. The operation table and callbacks are global too, so tests
// that loop restore or replace them between passes.
const float kAudio[16] = {};

// Each feed makes the next queued text the hypothesis.
std::deque<std::string> g_hyps;

class StreamTest : public ::testing::Test {
 protected:
  // All the setup is in open, so that a test can also call it again to start over with a new
  // model.
  void SetUp() override { open("fake"); }
  void TearDown() override {
    transcribe_session_free(s);
    transcribe_model_free(model);
    transcribe_log_set(nullptr, nullptr);
  }

  void open(const char* arch) {
    // On the first call both pointers are null and nothing is freed. On a later call the session
    // is released before the model it points to.
    if (s) transcribe_session_free(s);
    if (model) transcribe_model_free(model);
    fake::install(arch);
    fake::capture_logs();
    g_hyps.clear();
    model = fake::new_model();
    ASSERT_EQ(transcribe_session_init(model, nullptr, &s), TRANSCRIBE_STATUS_OK);
    fake::behaviour.stream_feed = [](transcribe_session* s, const float*, int32_t, transcribe_stream_update*) {
      // An empty queue leaves the text as it was and still reports success, so a feed without a
      // new hypothesis is possible.
      if (!g_hyps.empty()) {
        s->full_text = g_hyps.front();
        g_hyps.pop_front();
        s->has_result = true;
      }
      return TRANSCRIBE_STATUS_OK;
    };
  }

  // The defaults select commit mode 0 and window 0. The run parameters are null, so only the
  // stream settings vary.
  transcribe_status begin(uint32_t commit_mode = 0, uint32_t window = 0) {
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.commit_mode = commit_mode;
    sp.agreement_window = window;
    return transcribe_stream_begin(s, nullptr, &sp);
  }

  transcribe_status feed(transcribe_stream_update* u = nullptr) { return transcribe_stream_feed(s, kAudio, 16, u); }

  // Reads the session fields directly. The agreement test compares the same texts through the
  // exported accessor.
  std::string committed() const { return s->committed_text; }
  std::string tentative() const { return s->tentative_text; }

  fake::Model* model = nullptr;
  transcribe_session* s = nullptr;
};

TEST_F(StreamTest, StateMachine) {
  // Without a begin, both feed and finalize are refused.
  EXPECT_EQ(feed(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_finalize(s, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  ASSERT_EQ(begin(), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_get_state(s), TRANSCRIBE_STREAM_ACTIVE);
  // An active stream blocks a second begin as well as single and batch runs.
  EXPECT_EQ(begin(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run(s, kAudio, 16, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  const float* pcm[] = {kAudio};
  const int32_t n[] = {16};
  EXPECT_EQ(transcribe_run_batch(s, pcm, n, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_feed(s, kAudio, 0, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_feed(s, nullptr, 16, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  g_hyps = {"one"};
  ASSERT_EQ(feed(), TRANSCRIBE_STATUS_OK);
  // One hypothesis is not enough for the default window, so "one" is committed here by finalize
  // and not by the feed.
  ASSERT_EQ(transcribe_stream_finalize(s, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_get_state(s), TRANSCRIBE_STREAM_FINALIZED);
  EXPECT_EQ(feed(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(committed(), "one");
  // Reset clears the result as well as the state, and the session can then begin again.
  transcribe_stream_reset(s);
  EXPECT_EQ(transcribe_stream_get_state(s), TRANSCRIBE_STREAM_IDLE);
  EXPECT_STREQ(transcribe_full_text(s), "");
  EXPECT_EQ(begin(), TRANSCRIBE_STATUS_OK);
  transcribe_stream_reset(nullptr);
  // A null session reports 0, the same value as idle.
  EXPECT_EQ(transcribe_stream_get_state(nullptr), 0u);
}

TEST_F(StreamTest, BeginChecksBeforeTouchingTheSession) {
  // Static, so that the captureless lambdas can name them. The first declares 8 bytes and is
  // refused for its size before its kind matters.
  static transcribe_ext_header short_ext{8, TRANSCRIBE_EXT_MSST, 0};
  static transcribe_ext_header ext{24, TRANSCRIBE_EXT_MSST, 0};
  struct Case {
    const char* name;
    std::function<void(transcribe_run_params&, transcribe_stream_params&)> edit;
    transcribe_status status;
    // Expected state after the call: 0 is idle, 1 is active and 3 is failed.
    uint32_t state;
  } cases[] = {
      {"defaults", [](auto&, auto&) {}, TRANSCRIBE_STATUS_OK, 1},
      {"short run record", [](auto& r, auto&) { r.struct_size = 67; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, 0},
      {"short stream record", [](auto&, auto& p) { p.struct_size = 15; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, 0},
      {"commit mode 3", [](auto&, auto& p) { p.commit_mode = 3; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
      {"commit mode beyond a 16-byte record",
       [](auto&, auto& p) {
         // commit_mode starts at byte 16, so a 16-byte record ends right before it and the bad
         // value is ignored.
         p.struct_size = 16;
         p.commit_mode = 3;
       },
       TRANSCRIBE_STATUS_OK, 1},
      {"window 33", [](auto&, auto& p) { p.agreement_window = 33; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
      {"commit mode cut by an 18-byte record",
       [](auto&, auto& p) {
         p.struct_size = 18;
         // A field counts only when it lies wholly inside the record. Bytes 16 and 17 are covered
         // but 18 and 19 are not, so the mode is treated as absent.
         p.commit_mode = 3;  // two of its bytes lie inside the record
       },
       TRANSCRIBE_STATUS_OK, 1},
      {"window beyond a 20-byte record",
       [](auto&, auto& p) {
         // Twenty bytes cover commit_mode but stop before agreement_window, so 33 passes here
         // although the full record was refused for it.
         p.struct_size = 20;
         p.agreement_window = 33;
       },
       TRANSCRIBE_STATUS_OK, 1},
      {"translation", [](auto& r, auto&) { r.task = 1; }, TRANSCRIBE_STATUS_UNSUPPORTED_TASK, 0},
      {"unlisted language", [](auto& r, auto&) { r.language = "xx"; }, TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, 0},
      {"short extension", [](auto&, auto& p) { p.ext = &short_ext; }, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE, 0},
      {"refused extension", [](auto&, auto& p) { p.ext = &ext; }, TRANSCRIBE_STATUS_INVALID_ARGUMENT, 0},
      {"extension accepted for streams",
       [](auto&, auto& p) {
         p.ext = &ext;
         fake::behaviour.accepts_ext_kind = [](int32_t where, uint32_t kind) {
           return where == 1 && kind == TRANSCRIBE_EXT_MSST;
         };
       },
       TRANSCRIBE_STATUS_OK, 1},
      {"no begin operation", [](auto&, auto&) { fake::ops.stream_begin = nullptr; },
       TRANSCRIBE_STATUS_NOT_IMPLEMENTED, 0},
      {"no finalize", [](auto&, auto&) { fake::ops.stream_finalize = nullptr; }, TRANSCRIBE_STATUS_NOT_IMPLEMENTED,
       0},
      {"prepare fails",
       [](auto&, auto&) {
         // A failure in prepare leaves the stream idle and the old result in place, unlike a
         // failure in the family's begin.
         fake::behaviour.stream_prepare = [](auto*, auto*, auto*) { return TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT; };
       },
       TRANSCRIBE_STATUS_UNSUPPORTED_VARIANT, 0},
      {"family begin fails",
       [](auto&, auto&) {
         // By this point the session has been reset for the new stream, so the failure leaves it
         // in the failed state with no text.
         fake::behaviour.stream_begin = [](auto*, auto*, auto*) { return TRANSCRIBE_STATUS_OUT_OF_MEMORY; };
       },
       TRANSCRIBE_STATUS_OUT_OF_MEMORY, 3},
  };
  for (const auto& c : cases) {
    auto saved_ops = fake::ops;
    auto saved_behaviour = fake::behaviour;
    // Ends a stream that the previous case may have started, since begin refuses an active one.
    // The sample text must be stored after this, because the reset clears it.
    transcribe_stream_reset(s);
    fake::fill_result(s, "kept");
    transcribe_run_params r;
    transcribe_run_params_init(&r);
    transcribe_stream_params p;
    transcribe_stream_params_init(&p);
    c.edit(r, p);
    EXPECT_EQ(transcribe_stream_begin(s, &r, &p), c.status) << c.name;
    EXPECT_EQ(transcribe_stream_get_state(s), c.state) << c.name;
    // Until the family is asked to begin, the previous result stays.
    bool reset = c.status == TRANSCRIBE_STATUS_OK || c.state == 3;
    EXPECT_EQ(std::string(transcribe_full_text(s)), reset ? "" : "kept") << c.name;
    if (c.state == 3) {
      EXPECT_EQ(transcribe_stream_last_status(s), c.status);
    }
    fake::ops = saved_ops;
    fake::behaviour = saved_behaviour;
  }
  // The operations are all present again here, so the missing capability alone makes begin report
  // that it is not implemented.
  model->capabilities.streaming = false;
  transcribe_stream_reset(s);
  EXPECT_EQ(begin(), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

TEST_F(StreamTest, FamilySeesTheSessionsCopyOfTheLanguage) {
  // Static, so that the captureless callback can store what it was given.
  static const char* seen_language;
  static bool ext_dropped;
  fake::behaviour.stream_begin = [](transcribe_session*, const transcribe_run_params* r,
                                    const transcribe_stream_params*) {
    seen_language = r->language;
    ext_dropped = r->ext == nullptr && r->target_language == nullptr;
    return TRANSCRIBE_STATUS_OK;
  };
  static transcribe_ext_header ext{16, TRANSCRIBE_EXT_WHRN, 0};
  std::string caller_language = "de";
  transcribe_run_params r;
  transcribe_run_params_init(&r);
  r.language = caller_language.c_str();
  r.ext = &ext;  // run extensions are not looked at by streams
  ASSERT_EQ(transcribe_stream_begin(s, &r, nullptr), TRANSCRIBE_STATUS_OK);
  // Compares addresses and not characters. The family must be given the session's own copy,
  // because the caller's string may be gone by the time of a later feed.
  EXPECT_EQ(seen_language, s->stream_language.c_str());
  EXPECT_STREQ(seen_language, "de");
  EXPECT_TRUE(ext_dropped);
}

TEST_F(StreamTest, AgreementRuleCommitsWhatRecentHypothesesShare) {
  struct Case {
    // The number of latest hypotheses that must agree. Zero acts as 3 here: nothing is committed
    // until the third feed, when the shared prefix "hello wor" is taken and "ld how" stays
    // tentative.
    uint32_t window;
    std::vector<std::string> hyps;
    // The committed text after each feed. It does not shrink: with window 1, "x" does not extend
    // "a b", so "a b" stays.
    std::vector<std::string> committed;
    // What follows the committed length in the newest hypothesis. "hello world" is 11 bytes, so
    // "hello there friend" leaves " friend", while "x" is shorter than the 3 committed bytes and
    // leaves nothing.
    std::string tentative;  // after the last feed
  } cases[] = {
      {0, {"hello wor", "hello world", "hello world how"}, {"", "", "hello wor"}, "ld how"},
      {1, {"a", "a b", "x"}, {"a", "a b", "a b"}, ""},
      {2, {"ab", "abc", "abd"}, {"", "ab", "ab"}, "d"},
      // A shared prefix that ends inside a character stops before it.
      {2, {"caf\xC3\xA9", "caf\xC3\xA8"}, {"", "caf"}, "\xC3\xA8"},
      // Rewritten words keep the committed text; the rest of the new hypothesis is tentative.
      {1, {"hello world", "hello there friend"}, {"hello world", "hello world"}, " friend"},
  };
  for (const auto& c : cases) {
    transcribe_stream_reset(s);
    ASSERT_EQ(begin(0, c.window), TRANSCRIBE_STATUS_OK);
    g_hyps.assign(c.hyps.begin(), c.hyps.end());
    for (size_t i = 0; i < c.hyps.size(); ++i) {
      ASSERT_EQ(feed(), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(committed(), c.committed[i]) << "window " << c.window << " feed " << i;
    }
    EXPECT_EQ(tentative(), c.tentative) << "window " << c.window;
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    ASSERT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_STATUS_OK);
    // Built from pointer and length, so the reported lengths are tested together with the
    // characters.
    EXPECT_EQ(std::string(t.text, t.text_len), c.hyps.back());
    EXPECT_EQ(std::string(t.committed, t.committed_len), c.committed.back());
    EXPECT_EQ(std::string(t.tentative, t.tentative_len), c.tentative);
    // This length is a position in the current text and can differ from committed_len. After "x"
    // the committed text has 3 bytes but the text only 1.
    EXPECT_LE(t.committed_prefix_len, t.text_len);
  }
}

TEST_F(StreamTest, CommitModeOneWaitsForFinalize) {
  fake::behaviour.stream_feed = [](transcribe_session* s, const float*, int32_t, transcribe_stream_update* u) {
    // Takes the front without checking, so the queue must hold one text for each feed.
    s->full_text = g_hyps.front();
    g_hyps.pop_front();
    s->has_result = true;
    s->n_committed_tokens = 2;
    s->n_committed_words = 1;
    // The update is optional for callers of a feed, so the callback tests the pointer before
    // writing.
    if (u) u->committed_ms = 500;
    return TRANSCRIBE_STATUS_OK;
  };
  // A window of 1 would commit each hypothesis at once in mode 0, so the empty committed text
  // below is due to mode 1.
  ASSERT_EQ(begin(1, 1), TRANSCRIBE_STATUS_OK);
  g_hyps = {"one", "one two"};
  for (int i = 0; i < 2; ++i) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(feed(&u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(committed(), "");
    // The callback stored 2 tokens, 1 word and 500 ms, but none of it may show before finalize,
    // since no text is committed yet.
    EXPECT_EQ(transcribe_stream_n_committed_tokens(s), 0);
    EXPECT_EQ(transcribe_stream_n_committed_words(s), 0);
    EXPECT_EQ(u.committed_ms, 0);
  }
  EXPECT_EQ(tentative(), "one two");
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(s, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(committed(), "one two");
  EXPECT_EQ(tentative(), "");
  EXPECT_TRUE(u.is_final);
  // Both flags are set because finalize moves "one two" from the tentative text to the committed
  // text.
  EXPECT_TRUE(u.committed_changed);
  EXPECT_TRUE(u.tentative_changed);
}

TEST_F(StreamTest, FinalizeAppendsOnlyWhenTheTextExtendsTheCommitted) {
  struct Case {
    std::string fed, final_text, committed;
  } cases[] = {
      {"abc", "abc def", "abc def"},
      {"abc", "xyz", "abc"},  // a final text that rewrote committed words leaves them
  };
  for (const auto& c : cases) {
    transcribe_stream_reset(s);
    // With window 1 the fed "abc" is committed at once, so finalize meets text that it may extend
    // but not replace.
    ASSERT_EQ(begin(0, 1), TRANSCRIBE_STATUS_OK);
    g_hyps = {c.fed};
    ASSERT_EQ(feed(), TRANSCRIBE_STATUS_OK);
    static std::string final_text;
    final_text = c.final_text;
    fake::behaviour.stream_finalize = [](transcribe_session* s, transcribe_stream_update*) {
      // "abc def" starts with the committed "abc", so " def" is appended. "xyz" does not, and
      // "abc" is kept.
      s->full_text = final_text;
      return TRANSCRIBE_STATUS_OK;
    };
    ASSERT_EQ(transcribe_stream_finalize(s, nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(committed(), c.committed);
    EXPECT_EQ(tentative(), "");
    // Covers the whole final text in both cases, 7 bytes for "abc def" and 3 for "xyz", even where
    // the committed text is a different string.
    EXPECT_EQ(s->committed_prefix_len, c.final_text.size());
  }
}

TEST_F(StreamTest, SettledCountsDecideForFamiliesThatReportThem) {
  open("fake");
  // With this flag set, the counts stored by the feed decide what is committed. One feed under the
  // default window would commit nothing by agreement, so the text below must come from the counts.
  fake::ops.reports_settled_counts = true;  // the family's record says so, not its name
  struct Case {
    // One settled token gives " hello", which loses its leading blank to match the text. Words and
    // segments count here only when all are settled: 2 of 2 words commit everything, 1 of 2
    // commits nothing.
    int32_t tokens, words, segments;
    std::string committed;
  } cases[] = {
      {1, 0, 0, "hello"},        // the token's leading blank is not in the text
      {2, 0, 0, "hello world"},  // " hello world" against "hello world"
      {0, 2, 0, "hello world"},  // every word settled
      {0, 1, 0, ""},
      {0, 0, 1, "hello world"},  // every segment settled
  };
  for (const auto& c : cases) {
    transcribe_stream_reset(s);
    ASSERT_EQ(begin(), TRANSCRIBE_STATUS_OK);
    // A static copy lets the captureless callback read the counts of the current case.
    static Case current;
    current = c;
    fake::behaviour.stream_feed = [](transcribe_session* s, const float*, int32_t, transcribe_stream_update*) {
      s->full_text = "hello world";
      s->tokens = {{1, " hello"}, {2, " world"}};
      s->words = {{"hello"}, {"world"}};
      s->segments = {{"hello world"}};
      s->n_committed_tokens = current.tokens;
      s->n_committed_words = current.words;
      s->n_committed_segments = current.segments;
      s->has_result = true;
      return TRANSCRIBE_STATUS_OK;
    };
    ASSERT_EQ(feed(), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(committed(), c.committed) << c.tokens << " " << c.words << " " << c.segments;
  }
}

TEST_F(StreamTest, RevisionMovesOnceForEachVisibleChange) {
  // A window of 5 is longer than the three feeds, so nothing is committed and the revision moves
  // for tentative changes alone.
  ASSERT_EQ(begin(0, 5), TRANSCRIBE_STATUS_OK);
  g_hyps = {"a", "a", "ab"};
  struct Expect {
    uint32_t revision;
    // The second "a" repeats the text, so the revision stays at 1 and the update says unchanged.
    // "ab" then moves it to 2.
    bool changed;
  } expected[] = {{1, true}, {1, false}, {2, true}};
  for (const auto& e : expected) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(feed(&u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(u.revision, e.revision);
    EXPECT_EQ(u.changed, e.changed);
    EXPECT_EQ(transcribe_stream_revision(s), e.revision);
  }

  // A family that moves the revision itself is not counted twice.
  fake::behaviour.stream_feed = [](transcribe_session* s, const float*, int32_t, transcribe_stream_update*) {
    s->full_text += "c";
    // The text changes and the family also moves the revision, yet the total goes from 2 to 3 and
    // not to 4.
    ++s->revision;
    return TRANSCRIBE_STATUS_OK;
  };
  ASSERT_EQ(feed(), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_revision(s), 3u);

  // Same text but a moved revision: the update says changed...
  fake::behaviour.stream_feed = [](transcribe_session* s, const float*, int32_t, transcribe_stream_update*) {
    ++s->revision;
    return TRANSCRIBE_STATUS_OK;
  };
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(u.changed);
  EXPECT_EQ(u.revision, 4u);
  // ...unless the family said "unchanged" itself.
  fake::behaviour.stream_feed = [](transcribe_session* s, const float*, int32_t, transcribe_stream_update* u) {
    ++s->revision;
    u->changed = false;
    // False is also the value of an untouched flag, as in the feed before this one. This marker
    // tells the library that the family chose it, so the moved revision does not turn it into
    // true.
    s->update_changed_set = true;
    return TRANSCRIBE_STATUS_OK;
  };
  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), TRANSCRIBE_STATUS_OK);
  EXPECT_FALSE(u.changed);
  EXPECT_EQ(u.revision, 5u);
  // A family that marks its update changed moves the revision even without new text.
  fake::behaviour.stream_feed = [](transcribe_session*, const float*, int32_t, transcribe_stream_update* u) {
    // Neither the text nor the revision is touched, so the step from 5 to 6 is made by the library
    // because of this flag.
    u->changed = true;
    return TRANSCRIBE_STATUS_OK;
  };
  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(u.changed);
  EXPECT_EQ(u.revision, 6u);
}

TEST_F(StreamTest, UpdateFlagsOnlyWithinTheCallersRecord) {
  struct Case {
    // The two flags are single bytes at offsets 40 and 41. A size of 40 is the smallest accepted
    // here and holds neither, 41 holds the first and 42 holds both.
    uint64_t size;
    bool committed_written, tentative_written;
    transcribe_status status;
  } cases[] = {
      {39, false, false, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
      {40, false, false, TRANSCRIBE_STATUS_OK},
      {41, true, false, TRANSCRIBE_STATUS_OK},
      {42, true, true, TRANSCRIBE_STATUS_OK},
  };
  for (const auto& c : cases) {
    transcribe_stream_reset(s);
    ASSERT_EQ(begin(0, 1), TRANSCRIBE_STATUS_OK);
    g_hyps = {"text"};
    unsigned char buf[sizeof(transcribe_stream_update)];
    // The pattern marks bytes that the library did not write. The size is then copied over the
    // first 8 bytes, since the call reads it.
    std::memset(buf, 0xEE, sizeof buf);
    std::memcpy(buf, &c.size, 8);
    auto* u = reinterpret_cast<transcribe_stream_update*>(buf);
    EXPECT_EQ(feed(u), c.status) << c.size;
    // The refused record has no results to check. The next pass resets the stream and refills the
    // queue.
    if (c.status != TRANSCRIBE_STATUS_OK) continue;
    EXPECT_TRUE(u->changed);
    // Window 1 commits "text" at once, so the flag is 1 when there is room for it.
    EXPECT_EQ(buf[40], c.committed_written ? 1 : 0xEE) << c.size;
    EXPECT_EQ(buf[41], c.tentative_written ? 0 : 0xEE) << c.size;  // all committed: nothing tentative changed
    for (size_t i = 42; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xEE) << c.size;
  }
}

TEST_F(StreamTest, FamilyFailuresLeaveTheStreamFailed) {
  ASSERT_EQ(begin(), TRANSCRIBE_STATUS_OK);
  fake::behaviour.stream_finalize = [](transcribe_session*, transcribe_stream_update*) {
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  };
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  EXPECT_EQ(transcribe_stream_finalize(s, &u), TRANSCRIBE_STATUS_BACKEND_ERROR);
  // The update is marked final even though the family's finalize failed.
  EXPECT_TRUE(u.is_final);
  EXPECT_EQ(transcribe_stream_get_state(s), TRANSCRIBE_STREAM_FAILED);
  EXPECT_EQ(transcribe_stream_last_status(s), TRANSCRIBE_STATUS_BACKEND_ERROR);
  EXPECT_EQ(feed(), TRANSCRIBE_STATUS_INVALID_ARGUMENT);

  // A failed stream refuses feeds but can be begun again without a reset, and that clears the last
  // status.
  ASSERT_EQ(begin(), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_last_status(s), TRANSCRIBE_STATUS_OK);
  // The return type is spelled out because a body that only throws would be deduced as void.
  fake::behaviour.stream_feed = [](transcribe_session*, const float*, int32_t, transcribe_stream_update*) -> transcribe_status {
    throw std::runtime_error("device lost");
  };
  fake::logs.clear();
  EXPECT_EQ(feed(), TRANSCRIBE_STATUS_BACKEND_ERROR);
  ASSERT_EQ(fake::logs.size(), 1u);
  // An exception in a feed is logged under the name of the exported call and returned as a backend
  // error.
  EXPECT_EQ(fake::logs[0].text, "transcribe_stream_feed: caught backend exception: device lost");
}

TEST_F(StreamTest, ThrowingResetIsLoggedAndChangesNothing) {
  ASSERT_EQ(begin(0, 1), TRANSCRIBE_STATUS_OK);
  g_hyps = {"abc"};
  ASSERT_EQ(feed(), TRANSCRIBE_STATUS_OK);
  fake::behaviour.stream_reset = [](transcribe_session*) { throw std::runtime_error("stuck"); };
  fake::logs.clear();
  // Reset has no return value, so the log line is the only sign that it failed.
  transcribe_stream_reset(s);
  ASSERT_EQ(fake::logs.size(), 1u);
  EXPECT_EQ(fake::logs[0].level, TRANSCRIBE_LOG_LEVEL_WARN);
  EXPECT_EQ(fake::logs[0].text, "transcribe_stream_reset: caught backend exception during teardown: stuck");
  // The family is asked to let go before the session is cleared, so an exception leaves the state
  // and the committed text as they were.
  EXPECT_EQ(transcribe_stream_get_state(s), TRANSCRIBE_STREAM_ACTIVE);
  EXPECT_EQ(committed(), "abc");

  fake::behaviour.stream_reset = nullptr;
  // With the throwing callback removed, the same call now completes, so a failed reset can be
  // repeated.
  transcribe_stream_reset(s);
  EXPECT_EQ(transcribe_stream_get_state(s), TRANSCRIBE_STREAM_IDLE);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  ASSERT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_STATUS_OK);
  // After a reset the text is an empty string and not a null pointer.
  EXPECT_STREQ(t.text, "");
  EXPECT_EQ(t.committed_len, 0u);
  t.struct_size = 63;
  EXPECT_EQ(transcribe_stream_get_text(s, &t), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  EXPECT_EQ(transcribe_stream_get_text(s, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

}  // namespace
