// The built-in HTTP client's response parser: however the reads cut the stream, the outcome
// (the body, or the failure) is the one of a single read, and the body never passes its
// limit. The first input byte picks the limit and the lengths of the reads.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "domain/plugins/install/http_response.hpp"

namespace {

namespace install = host::plugins::install;

// The stream fed in reads of the lengths `next` gives, then its end.
template <typename Next>
std::string outcome(std::string_view bytes, std::uint64_t limit, Next&& next) {
  install::HttpResponseParser parser(limit);
  std::string failure;
  while (!bytes.empty() && !parser.complete()) {
    const std::size_t n = std::min(bytes.size(), next());
    auto ok = parser.feed(bytes.substr(0, n));
    if (parser.body_size() > limit) std::abort();
    if (!ok) {
      failure = ok.error().message;
      break;
    }
    bytes.remove_prefix(n);
  }
  auto body = parser.finish();
  if (!failure.empty() && (body || body.error().message != failure)) std::abort();
  if (body && body->size() > limit) std::abort();
  return body ? "body " + *body : "failure " + body.error().message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint64_t limit = static_cast<std::uint64_t>(data[0] & 0x3f) * 16;
  std::uint32_t state = data[0] * 2654435761u + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string whole = outcome(bytes, limit, [&] { return bytes.size(); });
  const std::string bytewise = outcome(bytes, limit, [] { return std::size_t{1}; });
  const std::string mixed = outcome(bytes, limit, [&] {
    state = state * 1103515245u + 12345u;
    return std::size_t{1} + (state >> 16) % 9;
  });
  if (bytewise != whole || mixed != whole) std::abort();
  return 0;
}
