/*
 * Locates FLAC frames from the raw bytes, without decoding audio. read_flac_stream must come
 * first: it gives the block size, channel count and total that next_flac_frame uses to tell real
 * frame headers from chance 0xFF bytes.
 */
#include "cli/audio_flac.hpp"

#include <string>

#include "cli/audio_mpeg.hpp"

namespace transcribe::cli {
namespace {

// CRC-8 with polynomial 0x07, high bit first, starting from zero, as FLAC frame headers use.
uint8_t crc8(const unsigned char* p, size_t n) {
    uint8_t crc = 0;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = static_cast<uint8_t>(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

// The frame's first sample, when the header at p (up to `avail` bytes) is whole and fits the stream.
std::optional<int64_t> frame_header(const unsigned char* p, size_t avail, const FlacStream& s) {
    if (avail < 6 || p[0] != 0xFF || (p[1] & 0xFE) != 0xF8) return std::nullopt;
    const bool variable = p[1] & 1;
    const int block_code = p[2] >> 4, rate_code = p[2] & 15;
    const int assignment = p[3] >> 4, size_code = (p[3] >> 1) & 7;
    if (block_code == 0 || rate_code == 15 || assignment > 10 || size_code == 3 || (p[3] & 1)) return std::nullopt;
    // Codes 0 to 7 are that many channels plus one; 8 to 10 are the stereo pairs coded with a side
    // channel.
    if ((assignment <= 7 ? assignment + 1 : 2) != s.channels) return std::nullopt;
    // The frame or sample number, UTF-8 style.
    size_t n = 4;
    int extra = 0;
    uint64_t number = p[n];
    if (p[n] < 0x80) {
    } else if ((p[n] & 0xE0) == 0xC0) {
        extra = 1, number = p[n] & 0x1F;
    } else if ((p[n] & 0xF0) == 0xE0) {
        extra = 2, number = p[n] & 0x0F;
    } else if ((p[n] & 0xF8) == 0xF0) {
        extra = 3, number = p[n] & 0x07;
    } else if ((p[n] & 0xFC) == 0xF8) {
        extra = 4, number = p[n] & 0x03;
    } else if ((p[n] & 0xFE) == 0xFC) {
        extra = 5, number = p[n] & 0x01;
    } else if (p[n] == 0xFE && variable) {
        // This lead byte holds no number bits; six following bytes give 36, which only sample
        // numbers need.
        extra = 6, number = 0;
    } else {
        return std::nullopt;
    }
    ++n;
    for (int i = 0; i < extra; ++i, ++n) {
        if (n >= avail || (p[n] & 0xC0) != 0x80) return std::nullopt;
        // Each following byte adds six bits: C2 80 starts as 2 and becomes 2 << 6 | 0 = 128.
        number = (number << 6) | (p[n] & 0x3F);
    }
    // Block size and rate codes may put extra bytes after the number; they are stepped over, so
    // that n lands on the checksum.
    n += block_code == 6 ? 1 : block_code == 7 ? 2 : 0;
    n += rate_code == 12 ? 1 : rate_code == 13 || rate_code == 14 ? 2 : 0;
    if (n >= avail || crc8(p, n) != p[n]) return std::nullopt;
    // Fixed-size streams number frames, not samples: frame 128 with blocks of 4096 starts at
    // sample 524288.
    const int64_t sample = variable ? static_cast<int64_t>(number) : static_cast<int64_t>(number) * s.block;
    // A total of 0 means the length is unknown, so no upper limit applies.
    if (s.total > 0 && sample >= s.total) return std::nullopt;
    return sample;
}

}  // namespace

std::optional<FlacStream> read_flac_stream(const AudioBytes& bytes) {
    int64_t at = id3v2_end(bytes);
    if (bytes.read(at, 4) != "fLaC") return std::nullopt;
    at += 4;
    FlacStream s;
    for (bool last = false, seen = false; !last;) {
        const std::string h = bytes.read(at, 4);
        if (h.size() < 4) return std::nullopt;
        const auto* u = reinterpret_cast<const unsigned char*>(h.data());
        last = u[0] & 0x80;
        // The length leaves out the block's own 4-byte header, hence the 4 + len step below.
        const int64_t len = (int64_t{u[1]} << 16) | (int64_t{u[2]} << 8) | u[3];
        if ((u[0] & 0x7F) == 0 && !seen) {
            const std::string b = bytes.read(at + 4, 34);
            if (b.size() < 34) return std::nullopt;
            const auto* i = reinterpret_cast<const unsigned char*>(b.data());
            s.block = (int64_t{i[0]} << 8) | i[1];
            // Twenty bits across three bytes: 0A C4 4x gives 40960 + 3136 + 4 = 44100.
            s.rate = (int64_t{i[10]} << 12) | (int64_t{i[11]} << 4) | (i[12] >> 4);
            s.channels = ((i[12] >> 1) & 7) + 1;
            s.total = (int64_t{i[13]} & 15) << 32 | int64_t{i[14]} << 24 | int64_t{i[15]} << 16 |
                      int64_t{i[16]} << 8 | i[17];
            seen = true;
        }
        at += 4 + len;
    }
    s.first_frame = at;
    return s;
}

std::optional<FlacFrameStart> next_flac_frame(const AudioBytes& bytes, const FlacStream& stream, int64_t from,
                                              int64_t min_sample) {
    // The longest header is 16 bytes (4 fixed, 7 of number, 2 of block size, 2 of rate, 1
    // checksum), so one starting on a window's last byte is still read whole.
    constexpr size_t kWindow = size_t{1} << 16, kHeaderMost = 16;
    for (int64_t at = from; at < bytes.size(); at += static_cast<int64_t>(kWindow)) {
        const std::string w = bytes.read(at, kWindow + kHeaderMost);
        const auto* u = reinterpret_cast<const unsigned char*>(w.data());
        // Starts in the overlap are left to the next window.
        for (size_t i = 0; i < std::min(kWindow, w.size()); ++i) {
            if (u[i] != 0xFF) continue;
            const auto sample = frame_header(u + i, w.size() - i, stream);
            if (sample && *sample >= min_sample) return FlacFrameStart{at + static_cast<int64_t>(i), *sample};
        }
    }
    return std::nullopt;
}

}  // namespace transcribe::cli
