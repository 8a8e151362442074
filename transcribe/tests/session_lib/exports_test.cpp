// The session, result, stream and tokenize entry points as the shared library
// exports them: without a model or session every one answers its neutral value.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "transcribe.h"

namespace {

// The 0xAA fill makes a field that init skips show up as garbage. Three fields must be non-zero:
// the size (72) at offset 0, timestamps at offset 12 and the family option at offset 64. Every
// other byte must be zero.
TEST(RunParamsInit, DefaultsOverGarbage) {
  unsigned char buf[sizeof(transcribe_run_params)];
  std::memset(buf, 0xAA, sizeof buf);
  transcribe_run_params_init(reinterpret_cast<transcribe_run_params*>(buf));
  uint64_t size;
  uint32_t timestamps;
  int32_t family_option;
  // Reading at fixed offsets pins the binary layout callers depend on, so moving a field fails
  // here even when its name still compiles.
  std::memcpy(&size, buf, 8);
  std::memcpy(&timestamps, buf + 12, 4);
  std::memcpy(&family_option, buf + 64, 4);
  EXPECT_EQ(size, 72u);
  EXPECT_EQ(timestamps, 1u);
  EXPECT_EQ(family_option, -1);
  for (size_t i = 8; i < sizeof buf; ++i) {
    if ((i >= 12 && i < 16) || (i >= 64 && i < 68)) continue;
    EXPECT_EQ(buf[i], 0) << "byte " << i;
  }
}

TEST(SessionExports, NullSessionAnswersNeutrally) {
  transcribe_log_set(nullptr, nullptr);
  transcribe_segment seg;
  std::memset(&seg, 0x77, sizeof seg);
  // Set after the fill, which overwrote it; the call checks this size before it writes the row.
  seg.struct_size = sizeof seg;
  EXPECT_EQ(transcribe_get_segment(nullptr, -1, &seg), TRANSCRIBE_STATUS_OK);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&seg);
  // Starts at 8 because the first eight bytes keep the caller's struct_size.
  for (size_t i = 8; i < sizeof seg; ++i) EXPECT_EQ(bytes[i], 0) << i;
  // A bad size is refused even with a null session, so that check comes before the neutral answer.
  seg.struct_size = 47;
  EXPECT_EQ(transcribe_get_segment(nullptr, 0, &seg), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  // Value initialisation leaves struct_size at 0, which is refused too.
  transcribe_word word{};
  EXPECT_EQ(transcribe_batch_get_word(nullptr, 0, 0, &word), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);

  EXPECT_STREQ(transcribe_full_text(nullptr), "");
  EXPECT_STREQ(transcribe_batch_detected_language(nullptr, 0), "");
  EXPECT_EQ(transcribe_n_words(nullptr), 0);
  EXPECT_EQ(transcribe_batch_n_results(nullptr), 0);
  EXPECT_EQ(transcribe_batch_status(nullptr, 0), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_FALSE(transcribe_was_aborted(nullptr));

  const float pcm[4] = {};
  const float* batch[] = {pcm};
  const int32_t n[] = {4};
  EXPECT_EQ(transcribe_run(nullptr, pcm, 4, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_run_batch(nullptr, batch, n, 1, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_feed(nullptr, pcm, 4, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_stream_finalize(nullptr, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  transcribe_stream_reset(nullptr);

  transcribe_stream_text text;
  // Init fills in the struct first; the getter then succeeds with empty text instead of reporting
  // the null session.
  transcribe_stream_text_init(&text);
  EXPECT_EQ(transcribe_stream_get_text(nullptr, &text), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(text.text, "");
  EXPECT_EQ(text.committed_len, 0u);

  transcribe_session* s = nullptr;
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_open("/nonexistent.gguf", nullptr, nullptr, &s), TRANSCRIBE_STATUS_FILE_NOT_FOUND);
  // Neither failed call may write a handle.
  EXPECT_EQ(s, nullptr);

  int32_t ids[4];
  EXPECT_EQ(transcribe_tokenize(nullptr, "hello", ids, 4), INT32_MIN);
}

}  // namespace
