// The real-time Voxtral stream extension as a caller sees it.
#include <gtest/gtest.h>

#include <cstring>

#include "transcribe.h"

namespace {

// Checks the extension's defaults after init and its header against the expected kind and size.
TEST(VoxtralRealtimeExt, InitWritesTheDefaults) {
  transcribe_voxtral_realtime_stream_ext ext;
  // With this fill, a field that init skips would read 0xABABABAB instead of its default.
  std::memset(&ext, 0xAB, sizeof ext);
  transcribe_voxtral_realtime_stream_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 24u);
  EXPECT_EQ(ext.kind, TRANSCRIBE_EXT_VRST);
  EXPECT_EQ(ext.reserved0, 0u);
  EXPECT_EQ(ext.num_delay_tokens, 0xFFFFFFFFu);
  EXPECT_EQ(ext.process_interval_ms, -1);
  EXPECT_EQ(transcribe_ext_check(reinterpret_cast<const transcribe_ext_header*>(&ext), TRANSCRIBE_EXT_VRST, 24),
            TRANSCRIBE_STATUS_OK);
  // Null must be accepted and ignored.
  transcribe_voxtral_realtime_stream_ext_init(nullptr);
}

}  // namespace
