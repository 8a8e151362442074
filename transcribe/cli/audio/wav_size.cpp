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
    // A stream's end is not known yet: a marked RIFF size leaves the data size in doubt.
    const bool past_end = bytes.size() < 0 || data_start + data_size > bytes.size();
    if (mark(data_size) || (mark(size_at(riff, 4, big)) && past_end)) return {true, {}};
    return {false, data_size};
}

std::optional<WavForm> wav_form(const AudioBytes& bytes) {
    const std::string head = bytes.read(0, 12);
    if (head.size() < 12 || head.compare(8, 4, "WAVE") != 0) return std::nullopt;
    const bool big = head.starts_with("RIFX");
    if (!big && !head.starts_with("RIFF")) return std::nullopt;
    // The chunks in turn, to the fmt chunk; a few dozen at the most.
    int64_t at = 12;
    for (int i = 0; i < 64; ++i) {
        const std::string chunk = bytes.read(at, 16);
        if (chunk.size() < 16) return std::nullopt;
        const uint32_t size = size_at(chunk, 4, big);
        if (chunk.starts_with("fmt ")) {
            const auto u16 = [&](size_t k) {
                const auto lo = static_cast<unsigned char>(chunk[k + (big ? 1 : 0)]);
                const auto hi = static_cast<unsigned char>(chunk[k + (big ? 0 : 1)]);
                return static_cast<uint16_t>(hi << 8 | lo);
            };
            return WavForm{size_at(chunk, 12, big), u16(10)};
        }
        at += 8 + int64_t{size} + (size & 1);
    }
    return std::nullopt;
}

}  // namespace transcribe::cli
