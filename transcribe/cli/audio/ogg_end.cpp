#include "cli/audio/ogg_end.hpp"

#include <algorithm>
#include <string>

namespace transcribe::cli {

bool ogg_cut_short(const AudioBytes& bytes) {
    // A page is at most 27 + 255 + 255 * 255 bytes.
    constexpr int64_t kLongestPage = 27 + 255 + 255 * 255;
    if (bytes.size() < 0) return false;  // a stream that did not end: no end to look at
    const int64_t from = std::max<int64_t>(0, bytes.size() - kLongestPage);
    const std::string tail = bytes.read(from, static_cast<size_t>(bytes.size() - from));
    const size_t at = tail.rfind("OggS");
    if (at == std::string::npos || tail.size() - at < 27) return true;
    const auto byte = [&tail](size_t i) { return i < tail.size() ? static_cast<unsigned char>(tail[i]) : 0u; };
    const size_t segments = byte(at + 26);
    size_t length = 27 + segments;
    for (size_t i = 0; i < segments; ++i) length += byte(at + 27 + i);
    const bool end_of_stream = (byte(at + 5) & 0x04) != 0;
    return !end_of_stream || at + length != tail.size();
}

}  // namespace transcribe::cli
