// Any bytes as standard input gives them: through the reader's own I/O
// context into FFmpeg's demuxers and decoders, then mixed and resampled, a
// block at a time, to the end or the first error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cli/audio/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A short limit keeps each input's work small: a header may promise hours.
  constexpr double kMaxSeconds = 10;
  auto source = transcribe::cli::AudioSource::of_stream_bytes(std::string(reinterpret_cast<const char*>(data), size),
                                                              16000, kMaxSeconds);
  if (!source) return 0;
  std::vector<float> out;
  for (;;) {
    out.clear();
    auto got = source->read(4096, out);
    if (!got || *got == 0) break;
  }
  (void)source->shortfall();
  (void)source->header_seconds();
  return 0;
}
