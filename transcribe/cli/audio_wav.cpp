/*
 * Walks the RIFF chunks from byte 12 up to the data chunk, taking the format on the way and
 * working out the length the header claims, without comparing it to the file's size. The first
 * four bytes settle the byte order of all later numbers. The walk ends at the data chunk, so
 * format and fact chunks count only when they come before it.
 */
#include "cli/audio_wav.hpp"

#include <string>

namespace transcribe::cli {
namespace {

// The caller makes sure the bytes are there. Little-endian 44 AC 00 00 is read from its last byte
// back, giving 0xAC44, or 44100.
uint32_t word(const std::string& s, size_t at, bool big, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
        const auto b = static_cast<unsigned char>(s[at + static_cast<size_t>(big ? i : bytes - 1 - i)]);
        v = v << 8 | b;
    }
    return v;
}

// Formats whose block is one frame, so that the data's size gives the length.
bool frame_per_block(uint32_t tag) { return tag == 1 || tag == 3 || tag == 6 || tag == 7 || tag == 0xFFFE; }

}  // namespace

std::optional<WavHeader> read_wav_header(const AudioBytes& bytes) {
    const std::string riff = bytes.read(0, 12);
    if (riff.size() < 12 || riff.compare(8, 4, "WAVE") != 0) return std::nullopt;
    const bool big = riff.compare(0, 4, "RIFX") == 0;
    if (!big && riff.compare(0, 4, "RIFF") != 0) return std::nullopt;
    WavHeader h;
    bool fmt = false;
    uint32_t tag = 0, block = 0;
    std::optional<int64_t> fact;
    for (int64_t at = 12; at + 8 <= bytes.size();) {
        const std::string c = bytes.read(at, 8);
        if (c.size() < 8) break;
        const uint32_t size = word(c, 4, big, 4);
        if (c.compare(0, 4, "fmt ") == 0) {
            const std::string f = bytes.read(at + 8, 16);
            if (f.size() < 16) break;
            tag = word(f, 0, big, 2);
            h.channels = word(f, 2, big, 2);
            h.rate = word(f, 4, big, 4);
            block = word(f, 12, big, 2);
            fmt = true;
        } else if (c.compare(0, 4, "fact") == 0) {
            const std::string f = bytes.read(at + 8, 4);
            if (f.size() == 4) fact = word(f, 0, big, 4);
        } else if (c.compare(0, 4, "data") == 0) {
            // Streaming writers leave 0 or all ones when they cannot go back to fill it in.
            if (size != 0 && size != 0xFFFFFFFF) {
                if (frame_per_block(tag) && block > 0)
                    h.frames = size / block;
                else if (fact)
                    h.frames = *fact;
            }
            break;
        }
        // Chunks are padded to an even length that their size leaves out: size 5 moves on by 14.
        // The sum is 64-bit, so a size near 4 GiB cannot wrap around.
        at += 8 + int64_t{size} + (size & 1);
    }
    if (!fmt) return std::nullopt;
    return h;
}

}  // namespace transcribe::cli
