#include "cli/audio/wav_size.hpp"

#include <string>

namespace transcribe::cli {
namespace {

uint32_t size_at(const std::string& b, size_t at, bool big) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const auto byte = static_cast<unsigned char>(b[at + (big ? i : 3 - i)]);
        v = v << 8 | byte;
    }
    return v;
}

bool mark(uint32_t size) { return size == 0 || size == 0xFFFFFFFF || size == 0x7FFFF000; }

}  // namespace

WavSizes wav_sizes(const AudioBytes& bytes, int64_t data_start) {
    const std::string riff = bytes.read(0, 8);
    if (riff.size() < 8 || data_start < 16) return {};
    // RF64 keeps its true sizes elsewhere and always writes all ones here.
    const bool big = riff.starts_with("RIFX");
    if (!big && !riff.starts_with("RIFF")) return {};
    const std::string data = bytes.read(data_start - 8, 8);
    if (data.size() < 8 || !data.starts_with("data")) return {};
    const uint32_t data_size = size_at(data, 4, big);
    if (mark(data_size) || (mark(size_at(riff, 4, big)) && data_start + data_size > bytes.size())) return {true, {}};
    return {false, data_size};
}

}  // namespace transcribe::cli
