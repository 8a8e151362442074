// A command's output decoded as it arrives: however the reads cut the bytes, the text streamed
// and the text kept are the same as from one read, valid UTF-8, and the bytes unchanged when
// they were valid. The first input byte picks the lengths of the reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base/utf8.hpp"
#include "tools/shell/capture.hpp"

namespace {

namespace sh = host::tools::shell;

struct Decoded {
  std::string streamed;
  std::string captured;
};

// The bytes fed in reads of the lengths `next` gives, then the end of the stream.
template <typename Next>
Decoded decode(std::string_view bytes, Next&& next) {
  sh::StreamCapture capture;
  Decoded out;
  while (!bytes.empty()) {
    const std::size_t n = std::min(bytes.size(), next());
    out.streamed += sh::split_valid_utf8_prefix(capture, bytes.substr(0, n));
    bytes.remove_prefix(n);
    // Only the start of one character can be waiting for the next read.
    if (capture.pending.size() > 3) std::abort();
  }
  out.streamed += sh::flush_output_tail(capture);
  if (!capture.pending.empty()) std::abort();
  out.captured = capture.captured;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const Decoded whole = decode(bytes, [&] { return bytes.size(); });
  if (whole.streamed != whole.captured || !host::base::is_valid_utf8(whole.streamed)) std::abort();
  if (host::base::is_valid_utf8(bytes) && whole.streamed != bytes) std::abort();

  const Decoded bytewise = decode(bytes, [] { return std::size_t{1}; });
  const Decoded mixed = decode(bytes, [&] {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 6;
  });
  for (const Decoded* d : {&bytewise, &mixed})
    if (d->streamed != whole.streamed || d->captured != whole.captured) std::abort();
  return 0;
}
