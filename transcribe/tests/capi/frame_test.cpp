// Status texts, versions, caller-structure sizes, initialisers, extension
// checks and the log sink, through the shared library.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <stdexcept>

#include "ggml.h"
#include "support/capi.hpp"

// These tests cover the parts of the C interface that work without a loaded model. Most run a
// table of inputs against expected values, and caller-owned records are checked as raw bytes over
// a 0xAA pattern, so that defaults, padding and overruns all show. The log tests share a fixture
// with a three-byte file, because loading it is a cheap way to provoke one known error line. The
// log sink is shared by the whole process: tests that depend on its initial state run in a child,
// and the others install a sink of their own first.
extern "C" int tx_c_run_params_defaults(void);

namespace {

TEST(Frame, StatusStrings) {
  // The codes are plain numbers and not enum names, so renumbering the enum fails here. 19 and
  // 1000 show that a number without a meaning still gets a text and not null.
  const std::pair<int, const char*> cases[] = {
      {0, "ok"},
      {2, "not implemented"},
      {13, "aborted by callback"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "unknown status"},
      {1000, "unknown status"},
  };
  for (auto [v, text] : cases)
    EXPECT_STREQ(transcribe_status_string(static_cast<transcribe_status>(v)), text) << v;
}

TEST(Frame, Versions) {
  EXPECT_STREQ(transcribe_version(), "0.2.2");
  // regex_match must cover the whole string, so exactly seven lower-case hex digits pass; a longer
  // hash or a word in its place fails.
  EXPECT_TRUE(std::regex_match(transcribe_version_commit(), std::regex("[0-9a-f]{7}"))) << transcribe_version_commit();
}

TEST(Frame, AbiSizesAndAligns) {
  // The position in this list is the structure's id, so the order counts as much as the sizes: id
  // 2 must report 72 bytes. A changed size would break callers built against the earlier layout.
  const size_t sizes[] = {32, 24, 72, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 64, 32};
  for (uint32_t id = 0; id < 15; ++id) {
    EXPECT_EQ(transcribe_abi_struct_size(id), sizes[id]) << id;
    EXPECT_EQ(transcribe_abi_struct_align(id), 8u) << id;
  }
  // 15 is the first id past the table, and 0 is the answer for an id that names no structure.
  for (uint32_t id : {15u, 100u, 0xFFFFFFFFu}) {
    EXPECT_EQ(transcribe_abi_struct_size(id), 0u);
    EXPECT_EQ(transcribe_abi_struct_align(id), 0u);
  }
}

// Each initialiser on a buffer of 0xAA: its size at offset 0, zero up to
// that size except the listed defaults, nothing written past it.
TEST(Frame, InitialisersWriteSizeDefaultsAndNothingMore) {
  struct Case {
    const char* name;
    // Taking void* lets initialisers with different parameter types share one table; a lambda
    // without captures converts to this plain function pointer.
    void (*init)(void*);
    size_t size;
  };
// The function's name is kept as text for the failure messages and for picking out the run
// parameters below. The size comes from the header this test is built with, so a library with
// another layout is noticed.
#define TX_INIT(fn, type) \
  Case { #fn, [](void* p) { fn(static_cast<type*>(p)); }, sizeof(type) }
  const Case cases[] = {
      TX_INIT(transcribe_model_load_params_init, transcribe_model_load_params),
      TX_INIT(transcribe_session_params_init, transcribe_session_params),
      TX_INIT(transcribe_run_params_init, transcribe_run_params),
      TX_INIT(transcribe_stream_params_init, transcribe_stream_params),
      TX_INIT(transcribe_capabilities_init, transcribe_capabilities),
      TX_INIT(transcribe_timings_init, transcribe_timings),
      TX_INIT(transcribe_segment_init, transcribe_segment),
      TX_INIT(transcribe_word_init, transcribe_word),
      TX_INIT(transcribe_token_init, transcribe_token),
      TX_INIT(transcribe_stream_update_init, transcribe_stream_update),
      TX_INIT(transcribe_stream_text_init, transcribe_stream_text),
      TX_INIT(transcribe_speaker_segment_init, transcribe_speaker_segment),
      TX_INIT(transcribe_device_info_init, transcribe_device_info),
      TX_INIT(transcribe_session_limits_init, transcribe_session_limits),
  };
#undef TX_INIT
  for (const Case& c : cases) {
    // The buffer must be larger than the record so that there is a tail to watch; the sizes listed
    // in AbiSizesAndAligns reach 72 at most.
    alignas(8) unsigned char buf[96];
    std::memset(buf, 0xAA, sizeof buf);
    c.init(buf);
    uint64_t size;
    std::memcpy(&size, buf, 8);
    EXPECT_EQ(size, c.size) << c.name;
    const bool run = std::strcmp(c.name, "transcribe_run_params_init") == 0;
    // The size field was checked above, so this starts at byte 8. Padding is compared too, which
    // means an initialiser has to clear the whole record and not just assign its fields.
    for (size_t i = 8; i < c.size; ++i) {
      unsigned char want = 0;
      // The value is a little-endian integer: a 1 stored at offset 12 shows as 1 in byte 12 and 0
      // in the bytes after it. The -1 at offset 64 shows as four 0xFF bytes.
      if (run && i == 12) want = 1;                      // timestamps = default granularity
      if (run && i >= 64 && i < 68) want = 0xFF;         // family_option = -1
      EXPECT_EQ(buf[i], want) << c.name << " byte " << i;
    }
    for (size_t i = c.size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 0xAA) << c.name << " wrote past its size at " << i;
    c.init(nullptr);  // must be a no-op
  }
  EXPECT_EQ(tx_c_run_params_defaults(), 0);
}

TEST(Frame, ExtCheck) {
  // With null set, no header is passed at all and size and kind go unused. min is the smallest
  // size the check is asked to accept.
  struct Case {
    bool null;
    uint64_t size;
    uint32_t kind;
    uint64_t min;
    transcribe_status want;
  };
  const uint32_t msst = TRANSCRIBE_EXT_MSST, whrn = TRANSCRIBE_EXT_WHRN;
  const Case cases[] = {
      {true, 0, 0, 24, TRANSCRIBE_STATUS_OK},
      {false, 8, whrn, 24, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},  // size checked before kind
      {false, 16, msst, 24, TRANSCRIBE_STATUS_BAD_STRUCT_SIZE},
      {false, 24, whrn, 24, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
      {false, 24, msst, 24, TRANSCRIBE_STATUS_OK},
      {false, 16, msst, 16, TRANSCRIBE_STATUS_OK},
      {false, 16, msst, 0, TRANSCRIBE_STATUS_OK},
  };
  for (const Case& c : cases) {
    // The expected kind is msst in each call, so a whrn header is the wrong kind. A 16-byte msst
    // header passes with a minimum of 16 or 0 but fails with 24, and an absent header passes even
    // with 24.
    transcribe_ext_header h{c.size, c.kind, 0};
    EXPECT_EQ(transcribe_ext_check(c.null ? nullptr : &h, msst, c.min), c.want) << c.size << " min " << c.min;
  }
}

class LogSink : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  txtest::TempDir dir;
  // Three bytes are one fewer than the four-byte magic at the start of a model file, so the load
  // stops at its first read with a predictable message.
  std::string short_file() {
    std::string p = dir.file("three");
    txtest::write_bytes(p, "abc");
    return p;
  }
};

// The first two run in a fresh process: the sink is process-wide and starts unset.
TEST_F(LogSink, BeforeAnySetMessagesGoToStderrOnePerLine) {
  const std::string p = short_file();
  // The child runs the fixture again and may get another temporary folder, so the pattern leaves
  // the path open up to the file name.
  EXPECT_EXIT(
      {
        transcribe_model* m = nullptr;
        std::exit(transcribe_model_load_file(p.c_str(), nullptr, &m) == TRANSCRIBE_STATUS_GGUF_LOAD_ERROR ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "^transcribe_model_load_file: short read on file magic for .*three\n$");
}

TEST_F(LogSink, NullCallbackSilencesEverything) {
  const std::string p = short_file();
  // Setting null is different from never setting a sink: unset messages go to stderr, while here
  // stderr must stay empty. Two kinds of failure are provoked, and the exit code is 0 whatever the
  // loads return.
  EXPECT_EXIT(
      {
        transcribe_log_set(nullptr, nullptr);
        transcribe_model* m = nullptr;
        transcribe_model_load_file(p.c_str(), nullptr, &m);
        transcribe_model_load_file(dir.file("garbage-that-is-missing").c_str(), nullptr, &m);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST_F(LogSink, CallbackGetsOneErrorLine) {
  const std::string p = short_file();
  txtest::LogCapture cap;
  // A bogus non-null start value; with null, a load that forgot to clear the pointer would go
  // unnoticed.
  transcribe_model* m = reinterpret_cast<transcribe_model*>(&cap);  // must be cleared
  EXPECT_EQ(transcribe_model_load_file(p.c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(m, nullptr);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].first, TRANSCRIBE_LOG_LEVEL_ERROR);
  // The text has no newline here, unlike the same message on stderr.
  EXPECT_EQ(cap.lines[0].second, "transcribe_model_load_file: short read on file magic for " + p);
}

TEST_F(LogSink, LongMessagesAreCutAt1023Characters) {
  // A path long enough that the message cannot fit.
  std::string deep = dir.path();
  // Six levels add 6 * 201 = 1206 characters, more than the limit by themselves, while each name
  // of 200 stays within the usual 255-byte limit for one name. The levels are made one at a time
  // because create_directory creates only the last part of a path.
  for (int i = 0; i < 6; ++i) {
    deep += "/" + std::string(200, 'd');
    std::filesystem::create_directory(deep);
  }
  const std::string p = deep + "/three";
  txtest::write_bytes(p, "abc");
  txtest::LogCapture cap;
  transcribe_model* m = nullptr;
  EXPECT_EQ(transcribe_model_load_file(p.c_str(), nullptr, &m), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  ASSERT_EQ(cap.lines.size(), 1u);
  const std::string full = "transcribe_model_load_file: short read on file magic for " + p;
  // If the message were shorter, substr would return all of it and the comparison below would
  // prove nothing about cutting.
  ASSERT_GT(full.size(), 1023u);
  EXPECT_EQ(cap.lines[0].second, full.substr(0, 1023));
}

TEST_F(LogSink, ThrowingCallbackIsContained) {
  const std::string p = short_file();
  transcribe_log_set([](int32_t, const char*, void*) { throw std::runtime_error("sink broke"); }, nullptr);
  ::testing::internal::CaptureStderr();
  transcribe_model* m = nullptr;
  // The load must still return its own status, so the exception may not travel through the library
  // to this call.
  const transcribe_status st = transcribe_model_load_file(p.c_str(), nullptr, &m);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The throwing sink is replaced before the checks, since it would otherwise stay installed for
  // later tests in this process.
  transcribe_log_set(nullptr, nullptr);
  EXPECT_EQ(st, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_EQ(err, "transcribe: log callback threw; message dropped: transcribe_model_load_file: short read on file magic for " +
                     p + "\n");
}

TEST_F(LogSink, GgmlMessagesAreRoutedWithMappedLevels) {
  txtest::LogCapture cap;
  ggml_log_callback router = nullptr;
  void* ud = nullptr;
  // This fetches the callback and user data currently installed in ggml. Calling it directly tests
  // the routing without having to make ggml emit a message of each level.
  ggml_log_get(&router, &ud);
  ASSERT_NE(router, nullptr);
  // ggml numbers debug 1, info 2, warn 3 and error 4, so passing its levels on unchanged would
  // report debug messages as info.
  const std::pair<ggml_log_level, int> cases[] = {
      {GGML_LOG_LEVEL_NONE, 0}, {GGML_LOG_LEVEL_DEBUG, 4}, {GGML_LOG_LEVEL_INFO, 1},
      {GGML_LOG_LEVEL_WARN, 2}, {GGML_LOG_LEVEL_ERROR, 3}, {GGML_LOG_LEVEL_CONT, 5},
      {static_cast<ggml_log_level>(6), 1},  // unknown levels read as info
  };
  for (auto [lvl, want] : cases) {
    cap.lines.clear();
    router(lvl, "careful\n", ud);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(cap.lines[0].first, want) << lvl;
    EXPECT_EQ(cap.lines[0].second, "careful");  // one trailing newline removed
  }
  // Only one of the two newlines is removed, which leaves "two\n". The null message must add no
  // line, so the count stays at 1.
  cap.lines.clear();
  router(GGML_LOG_LEVEL_WARN, "two\n\n", ud);
  router(GGML_LOG_LEVEL_WARN, nullptr, ud);  // ignored
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_EQ(cap.lines[0].second, "two\n");
}

}  // namespace
