// Every registered architecture end to end through the C interface: its tiny
// model, written by the family's own test writer, loads, runs and gives the
// output the family's tests know it must give.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/model.hpp"
#include "support/family_files.hpp"
#include "support/log_capture.hpp"
#include "support/moonshine_streaming_engine.hpp"

namespace transcribe::test {
namespace {

// An expected speaker segment, with times in milliseconds; the rows number speakers from 1.
struct Speaker {
  int64_t t0_ms, t1_ms;
  int32_t speaker;
};

// One architecture's reference: how to write its model, what to feed it, and what must come out.
// The tests find a row by its arch name, so the order of rows carries no meaning.
struct Row {
  const char* arch;
  // Writes the tiny model to the given path and returns false when that fails.
  std::function<bool(const std::string& path)> write;
  std::vector<float> audio;
  // These belong to the reference: moss, for example, gives its two speaker segments with segment
  // timestamps and diarize 2.
  uint32_t timestamps;  // the run parameters the reference holds for
  uint32_t diarize;
  const char* text;
  // Raw text still has the markers and leading spaces that the final text may lose, so the two are
  // compared separately.
  const char* raw;  // nullptr: not part of the reference
  std::vector<Speaker> speakers;
};

// A step of 0.05 radians per sample is about 127 Hz at 16 kHz, with a peak of 0.3.
std::vector<float> sine(int n) {
  std::vector<float> v(static_cast<size_t>(n));
  for (size_t i = 0; i < v.size(); ++i) v[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return v;
}

std::vector<float> silence(int n) { return std::vector<float>(static_cast<size_t>(n), 0.0f); }

using cohere::test::tone;
using whisper::test::LogCapture;
using whisper::test::logged;
using moonshine::test::write_file;
constexpr uint32_t kTs = TRANSCRIBE_TIMESTAMPS_DEFAULT;

// Built on first use and kept for the whole process, so tests may hold pointers to rows.
const std::vector<Row>& rows() {
  static const std::vector<Row> all = {
      {"parakeet",
       [](const std::string& p) {
         using namespace parakeet::test;
         const Spec s;
         WeightMap w = make_weights(s);
         // Each pair maps the previous token to the next one, with -1 standing for no token yet:
         // the start gives kHello, and kHello gives kWorld.
         program(w, s, {{-1, kHello}, {kHello, kWorld}});
         return write_gguf(p, s, w);
       },
       sine(16000), kTs, 0, "hello world", nullptr, {}},
      {"cohere_asr",
       [](const std::string& p) {
         using namespace cohere::test;
         const Spec s;
         return write_file(p, [s](gguf_context* g) { set_keys(g, s); }, hi_weights(s));
       },
       tone(16000), kTs, 0, "hi", " hi", {}},
      {"canary",
       [](const std::string& p) {
         const cohere::test::Spec s;
         // The spelled reply has a marker token in its middle: raw text keeps "h<|spk|>i", while
         // the final text drops the marker and joins the letters to "hi".
         return write_file(p, [s](gguf_context* g) { canary::test::set_keys(g, s); }, canary::test::spelling(s));
       },
       tone(16000), kTs, 0, "hi", " h<|spk|>i", {}},
      {"qwen3_asr",
       [](const std::string& p) {
         using namespace qwen3_asr::test;
         const Spec s;
         // The model answers with a language header; all of it up to and including <asr_text>
         // stays in the raw text only.
         return write_file(p, keys(s), spelling(s));
       },
       tone(16000), kTs, 0, "Hallo", "language German<asr_text>Hallo", {}},
      {"voxtral",
       [](const std::string& p) {
         using namespace voxtral::test;
         return write_file(p, keys(), answering(kAnswers));
       },
       tone(20000), kTs, 0, "Hello", nullptr, {}},
      {"voxtral_realtime",
       [](const std::string& p) {
         using namespace voxtral_realtime::test;
         return write_file(p, keys(), scripted(kSaysHi));
       },
       tone(16000), kTs, 0, "Hi", nullptr, {}},
      {"canary_qwen",
       [](const std::string& p) {
         using namespace canary_qwen::test;
         const Spec s;
         WeightMap w = make_weights(s);
         spell(w, s, kSaysHi);
         return write_file(p, keys(s), w);
       },
       tone(16000), kTs, 0, "hi there", nullptr, {}},
      {"whisper", [](const std::string& p) { return whisper::test::write_programmed_gguf(p, whisper::test::kHelloWorld); },
       sine(2000), TRANSCRIBE_TIMESTAMPS_NONE, 0, "hello world", " hello world", {}},
      {"moonshine",
       [](const std::string& p) {
         using namespace moonshine::test;
         return write_gguf(p, spelling_spec(), hello_world());
       },
       silence(16000), kTs, 0, "hello world", " hello world", {}},
      {"moonshine_streaming",
       [](const std::string& p) {
         using namespace moonshine_streaming::test;
         const Spec s;
         return write_gguf(p, s, hello_world(s));
       },
       silence(16000), kTs, 0, "hello world", " hello world", {}},
      {"sensevoice",
       [](const std::string& p) {
         using namespace sensevoice::test;
         const Spec s;
         // The output is a language tag and nothing else, so the raw text is "<|en|>" and the
         // final text is empty.
         return write_file(p, keys(s), constant_weights(s, kEn));
       },
       tone(16000), kTs, 0, "", "<|en|>", {}},
      {"funasr_nano",
       [](const std::string& p) {
         using namespace funasr_nano::test;
         const Spec s = spelling_spec();
         WeightMap w = make_weights(s);
         // A chain keyed by the token before: a newline leads to 'h', and 'h' leads to 'i'.
         spell(w, s, {{'\n', 'h'}, {'h', 'i'}});
         return write_file(p, keys(s), w);
       },
       tone(16000), kTs, 0, "hi", "hi", {}},
      {"gigaam",
       [](const std::string& p) {
         using namespace gigaam::test;
         Spec s;
         s.ctc = true;
         // The weights favour the same token in every frame. CTC merges an unbroken run of one
         // token, so a full second of audio still gives a single "c".
         return write_file(p, keys(s), constant_weights(s, 2));
       },
       tone(16000), kTs, 0, "c", " c", {}},
      {"granite_speech",
       [](const std::string& p) {
         using namespace granite::test;
         const Spec s;
         WeightMap w = make_weights(s);
         // The reply has a time mark after each word, such as [T:45]. The row asks for word
         // timestamps, and the marks must be gone from the final text.
         spell(w, s, kTimedHelloWorld);
         return write_file(p, keys(s), w);
       },
       tone(16000), TRANSCRIBE_TIMESTAMPS_WORD, 0, "hello world", "hello [T:45] world [T:82]", {}},
      {"granite_speech_nar",
       [](const std::string& p) {
         using namespace granite_nar::test;
         const Spec s;
         // The leading space in " a" is part of the reference, because texts are compared exactly.
         return write_file(p, keys(s), echoing(s));
       },
       tone(16000), kTs, 0, " a", nullptr, {}},
      {"medasr",
       [](const std::string& p) {
         using namespace medasr::test;
         const Spec s;
         return write_file(p, keys(s), constant_weights(s, 6));
       },
       tone(16000), kTs, 0, "c", " c", {}},
      {"moss", [](const std::string& p) { return write_file(p, moss::test::keys(), moss::test::scripted(moss::test::kTurns)); },
       tone(16000), TRANSCRIBE_TIMESTAMPS_SEGMENT, 2, "Hello. Hi there.", "[0.00][S1]Hello.[0.40][S2]Hi there.[0.95]",
       {{0, 400, 1}, {400, 950, 2}}},
      {"sortformer",
       [](const std::string& p) {
         using namespace sortformer::test;
         const Spec s;
         WeightMap w;
         add_weights(w, s);
         // Through a sigmoid, 10 is about 0.99995 and -10 about 0.00005, so one speaker is active
         // throughout and the others never are. The single segment ends at 1040 ms although the
         // audio lasts 1000 ms: the end is not clipped to the audio.
         fix_head(w, s, {10.0f, -10.0f, -10.0f, -10.0f});  // speaker 1 always on
         return write_gguf(p, s, w);
       },
       sortformer::test::noise(16000), kTs, 0, "", nullptr, {{0, 1040, 1}}},
  };
  return all;
}

// All models of a test are written in turn to one path, each replacing the one before. The process
// id in the name keeps test programs running side by side apart.
class Families : public ::testing::Test {
 protected:
  // Backends are set up once, before the first model is loaded.
  static void SetUpTestSuite() { ASSERT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK); }
  // Removing a file that does not exist is no error, so a test that writes no model passes through
  // here too.
  void TearDown() override { std::filesystem::remove(path_); }

  std::string path_ =
      (std::filesystem::temp_directory_path() / ("txfamilies_" + std::to_string(::getpid()) + ".gguf")).string();
};

// A new family cannot be registered without its row, nor a row outlive its family.
TEST_F(Families, EveryRecordHasOneRow) {
  // A multiset, so that two rows for one architecture count as 2 and fail below; a set would hide
  // the duplicate.
  std::multiset<std::string> named;
  for (const Row& r : rows()) named.insert(r.arch);
  std::set<std::string> registered;
  for (const ArchOps* ops : arch_records()) {
    // Has to come before the insert, since building a std::string from a null pointer is
    // undefined.
    ASSERT_NE(ops->name, nullptr);
    registered.insert(ops->name);
    EXPECT_EQ(named.count(ops->name), 1u) << ops->name << " needs exactly one row";
  }
  for (const Row& r : rows()) EXPECT_EQ(registered.count(r.arch), 1u) << r.arch << " is not registered";
}

// The walk follows the registered records, not the rows, so each model is tried under the name the
// library knows it by.
TEST_F(Families, EachTinyModelLoadsRunsAndGivesItsReference) {
  for (const ArchOps* ops : arch_records()) {
    SCOPED_TRACE(ops->name);
    const Row* row = nullptr;
    for (const Row& r : rows())
      if (std::string(r.arch) == ops->name) row = &r;
    if (row == nullptr) continue;  // reported above
    ASSERT_TRUE(row->write(path_));
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(path_.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_model_arch_string(model), row->arch);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* session = nullptr;
    // EXPECT and the null test below, rather than ASSERT, let a failed init still reach the two
    // frees at the end.
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
    if (session != nullptr) {
      transcribe_run_params rp;
      // Defaults go in first and the row's two fields after, or the init call would overwrite
      // them.
      transcribe_run_params_init(&rp);
      rp.timestamps = row->timestamps;
      rp.diarize = row->diarize;
      EXPECT_EQ(transcribe_run(session, row->audio.data(), static_cast<int32_t>(row->audio.size()), &rp),
                TRANSCRIBE_STATUS_OK);
      EXPECT_STREQ(transcribe_full_text(session), row->text);
      // Needed because EXPECT_STREQ against nullptr would demand a null result instead of skipping
      // the comparison.
      if (row->raw != nullptr) {
        EXPECT_STREQ(transcribe_raw_text(session), row->raw);
      }
      const int32_t n = transcribe_n_speaker_segments(session);
      EXPECT_EQ(n, static_cast<int32_t>(row->speakers.size()));
      // Bounded by both counts: a mismatch is already reported above, and neither side may be read
      // past its end.
      for (int32_t i = 0; i < n && i < static_cast<int32_t>(row->speakers.size()); ++i) {
        transcribe_speaker_segment seg;
        transcribe_speaker_segment_init(&seg);
        ASSERT_EQ(transcribe_get_speaker_segment(session, i, &seg), TRANSCRIBE_STATUS_OK);
        const Speaker& want = row->speakers[static_cast<size_t>(i)];
        EXPECT_EQ(seg.t0_ms, want.t0_ms) << "speaker segment " << i;
        EXPECT_EQ(seg.t1_ms, want.t1_ms) << "speaker segment " << i;
        EXPECT_EQ(seg.speaker, want.speaker) << "speaker segment " << i;
      }
    }
    // The session goes first because it was made on the model; it is null here when its init
    // failed.
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
}

// A family's tiny model and a one-thread session on it, freed together.
struct Opened {
  // The destructor frees both handles, so an Opened must not be copied; it is handed on by
  // reference.
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ~Opened() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
};

transcribe_run_params params_of(const Row& row) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = row.timestamps;
  rp.diarize = row.diarize;
  return rp;
}

// Returns false at the first step that fails. Whatever was opened by then stays in o, so the
// caller's Opened frees it either way.
bool open(const Row& row, const std::string& path, Opened& o) {
  if (!row.write(path)) return false;
  if (transcribe_model_load_file(path.c_str(), nullptr, &o.model) != TRANSCRIBE_STATUS_OK) return false;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 1;
  return transcribe_session_init(o.model, &sp, &o.session) == TRANSCRIBE_STATUS_OK;
}

// NaN and infinities are not audio: every entry point refuses them with 1 and
// a line naming the first one, before anything of the session changes.
TEST_F(Families, SamplesThatAreNotFiniteAreRefusedByIndexBeforeAnyWork) {
  struct Bad {
    float value;
    const char* name;
  };
  const Bad bads[] = {{NAN, "NaN"}, {INFINITY, "+infinity"}, {-INFINITY, "-infinity"}};
  // Counts the models that reach the streaming half of the loop; the check at the end fails if
  // there were none.
  int streamed = 0;
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.arch);
    Opened o;
    ASSERT_TRUE(open(row, path_, o));
    const transcribe_run_params rp = params_of(row);
    const auto n = static_cast<int32_t>(row.audio.size());
    // A good run first: a refusal must leave its result alone.
    ASSERT_EQ(transcribe_run(o.session, row.audio.data(), n, &rp), TRANSCRIBE_STATUS_OK);
    for (const Bad& bad : bads) {
      SCOPED_TRACE(bad.name);
      std::vector<float> audio = row.audio;
      // For 16000 samples this is index 5333, with the second bad value at 5340. Neither is at the
      // start or the end, so the whole buffer has to be searched and the search has to report the
      // first hit.
      const int32_t at = n / 3;
      audio[static_cast<size_t>(at)] = bad.value;
      audio[static_cast<size_t>(at) + 7] = bad.value;  // only the first is named
      // One capture serves both calls below; their lines cannot be confused, as each begins with
      // the name of its entry point.
      LogCapture log;
      EXPECT_EQ(transcribe_run(o.session, audio.data(), n, &rp), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
      EXPECT_TRUE(logged(log, "transcribe_run: sample " + std::to_string(at) + " of " + std::to_string(n) + " is " +
                                  bad.name))
          << (log.lines().empty() ? "no line" : log.lines().back().text);
      // The text is still that of the good run, which shows that the refusal came before the old
      // result was cleared.
      EXPECT_STREQ(transcribe_full_text(o.session), row.text);

      // In a batch the utterance is named as well, and none of them is run.
      const float* pcm[] = {row.audio.data(), audio.data()};
      const int32_t counts[] = {n, n};
      EXPECT_EQ(transcribe_run_batch(o.session, pcm, counts, 2, &rp), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
      EXPECT_TRUE(logged(log, "transcribe_run_batch: utterance 1: sample " + std::to_string(at) + " of " +
                                  std::to_string(n) + " is " + bad.name));
      EXPECT_STREQ(transcribe_full_text(o.session), row.text);
    }

    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(o.model, &caps), TRANSCRIBE_STATUS_OK);
    if (!caps.streaming) continue;
    ++streamed;
    // A refused block leaves the stream as it was: the next good block is fed.
    ASSERT_EQ(transcribe_stream_begin(o.session, &rp, nullptr), TRANSCRIBE_STATUS_OK);
    // The first half of the audio, 8000 samples of 16000, fed as one block.
    std::vector<float> block(row.audio.begin(), row.audio.begin() + n / 2);
    block[5] = NAN;
    LogCapture log;
    EXPECT_EQ(transcribe_stream_feed(o.session, block.data(), static_cast<int32_t>(block.size()), nullptr),
              TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(logged(log, "transcribe_stream_feed: sample 5 of " + std::to_string(block.size()) + " is NaN"));
    // Still 1 after the refusal, so feeding can go on without another begin.
    EXPECT_EQ(transcribe_stream_get_state(o.session), 1u);
    // Only sample 5 changes between the refused block and the accepted one, so that sample alone
    // was the reason for the refusal.
    block[5] = 0.0f;
    EXPECT_EQ(transcribe_stream_feed(o.session, block.data(), static_cast<int32_t>(block.size()), nullptr),
              TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_stream_finalize(o.session, nullptr), TRANSCRIBE_STATUS_OK);
  }
  EXPECT_GT(streamed, 0) << "no tiny model streams";
}

// A run the family cannot take says why: no refusal is silent.
TEST_F(Families, EveryRefusalOfShortAudioSaysWhy) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.arch);
    Opened o;
    ASSERT_TRUE(open(row, path_, o));
    const transcribe_run_params rp = params_of(row);
    // At 16 kHz these run from a single sample to 62.5 ms. The shortest row has 2000 samples, so
    // no length reads past its audio.
    for (int32_t n : {1, 100, 200, 400, 1000}) {
      SCOPED_TRACE(n);
      LogCapture log;
      const transcribe_status st = transcribe_run(o.session, row.audio.data(), n, &rp);
      // Success is accepted at any length: where a family draws its limit is not the subject here,
      // only that it speaks when it refuses.
      if (st == TRANSCRIBE_STATUS_OK) continue;
      bool said = false;
      // Any line at error level counts; its wording is left to the family.
      for (const auto& line : log.lines()) said = said || line.level == TRANSCRIBE_LOG_LEVEL_ERROR;
      EXPECT_TRUE(said) << "status " << st << " without an error line";
    }
  }
}

// The families whose refusal is "too short" quote the least they take, and
// that amount is the edge: it runs, one sample fewer does not.
TEST_F(Families, TooShortLinesQuoteTheEdge) {
  // A length that the family must refuse, with the status it gives. The two medasr cases fail at
  // different stages and so have different statuses.
  struct Case {
    const char* arch;
    int32_t n;
    transcribe_status status;  // the family's own status for this shortfall
  };
  const Case cases[] = {
      {"medasr", 200, TRANSCRIBE_STATUS_INVALID_ARGUMENT},  // less than one mel frame
      {"medasr", 1000, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR},  // mel frames, but no encoder frame
      {"gigaam", 100, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {"sortformer", 100, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.arch) + " " + std::to_string(c.n));
    const Row* row = nullptr;
    for (const Row& r : rows())
      if (std::string(r.arch) == c.arch) row = &r;
    ASSERT_NE(row, nullptr);
    Opened o;
    ASSERT_TRUE(open(*row, path_, o));
    const transcribe_run_params rp = params_of(*row);
    const std::string prefix = std::string(c.arch) + " run: input too short: ";
    // Stays 0 when no line matches, which the ASSERT_GT after the block turns into a failure.
    long long need = 0;
    {
      // The inner block ends this capture before the next one starts, so the later check sees only
      // its own run's lines.
      LogCapture log;
      EXPECT_EQ(transcribe_run(o.session, row->audio.data(), c.n, &rp), c.status);
      for (const auto& line : log.lines()) {
        const size_t at = line.text.find(prefix + std::to_string(c.n) + " samples, ");
        const size_t least = line.text.find("at least ");
        // Skips the nine characters of "at least " and reads digits up to the first other
        // character: "at least 1200 samples" would give 1200.
        if (at != std::string::npos && least != std::string::npos) need = std::stoll(line.text.substr(least + 9));
      }
    }
    ASSERT_GT(need, c.n) << "no line quoting the least the family takes";
    // Guards the runs below, which read up to need samples from the row's audio.
    ASSERT_LE(need, static_cast<long long>(row->audio.size()));
    LogCapture log;
    // Any status but OK will do, because the kind of shortfall can change on the way to the edge:
    // medasr refuses 200 samples with one status and 1000 with another, and its edge lies above
    // 1000.
    EXPECT_NE(transcribe_run(o.session, row->audio.data(), static_cast<int32_t>(need - 1), &rp), TRANSCRIBE_STATUS_OK);
    EXPECT_TRUE(logged(log, prefix + std::to_string(need - 1) + " samples"));
    // Runs on the session that has just refused twice, so it also shows that a refusal leaves the
    // session usable.
    EXPECT_EQ(transcribe_run(o.session, row->audio.data(), static_cast<int32_t>(need), &rp), TRANSCRIBE_STATUS_OK);
  }
}

}  // namespace
}  // namespace transcribe::test
