/*
 * Reads Ogg pages straight from the bytes and accepts one only when all of it is there and its
 * checksum matches. The end of the stream is found by searching backwards from the end of the
 * file. Damage is found by walking forwards from page to page, with the place, the stream's serial
 * and the start of the audio kept between calls. After a hole the walk is parked at the end of the
 * file, so the caller must give it a page to resume at before it checks more.
 */
#include "cli/audio_ogg.hpp"

#include <array>
#include <string>

namespace transcribe::cli {
namespace {

constexpr int64_t kHeader = 27;

// Ogg's CRC takes the high bit first, starts at 0 and has no final inversion, so the common
// reflected CRC-32 would not match it.
uint32_t crc32(const std::string& page) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t r = i << 24;
            for (int b = 0; b < 8; ++b) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    uint32_t crc = 0;
    for (size_t i = 0; i < page.size(); ++i) {
        const auto byte = static_cast<unsigned char>(i >= 22 && i < 26 ? 0 : page[i]);  // the CRC field counts as zero
        crc = (crc << 8) ^ table[((crc >> 24) ^ byte) & 0xFF];
    }
    return crc;
}

uint32_t le32(const std::string& s, size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

struct Page {
    int64_t length = 0;
    int64_t granule = -1;
    uint32_t serial = 0;
};

// The page at `at` when it is whole and its CRC holds.
std::optional<Page> page_at(const AudioBytes& bytes, int64_t at) {
    const std::string h = bytes.read(at, kHeader);
    if (h.size() < kHeader || h.compare(0, 4, "OggS") != 0 || h[4] != 0) return std::nullopt;
    const auto segments = static_cast<unsigned char>(h[26]);
    const std::string table = bytes.read(at + kHeader, segments);
    if (table.size() < segments) return std::nullopt;
    int64_t body = 0;
    // The segment table holds the body's lengths: 255, 255 and 10 make a body of 520 and a page of
    // 27 + 3 + 520 = 550 bytes.
    for (char c : table) body += static_cast<unsigned char>(c);
    const int64_t length = kHeader + segments + body;
    const std::string page = bytes.read(at, static_cast<size_t>(length));
    if (static_cast<int64_t>(page.size()) < length || crc32(page) != le32(page, 22)) return std::nullopt;
    Page p;
    p.length = length;
    // Signed, so that all ones, Ogg's mark for a page on which no packet ends, becomes -1 and
    // passes for neither a header page nor audio in check_to.
    p.granule = static_cast<int64_t>(uint64_t{le32(page, 6)} | uint64_t{le32(page, 10)} << 32);
    p.serial = le32(page, 14);
    return p;
}

}  // namespace

OggEnd read_ogg_end(const AudioBytes& bytes) {
    // A page is at most 27 + 255 + 255 * 255 bytes, so the tail holds the start of the last one.
    constexpr int64_t kTail = kHeader + 255 + 255 * 255 + 4;
    const int64_t start = std::max<int64_t>(0, bytes.size() - kTail);
    const std::string t = bytes.read(start, static_cast<size_t>(bytes.size() - start));
    OggEnd end;
    bool cut = false;
    for (size_t at = t.rfind("OggS"); at != std::string::npos;
         at = at == 0 ? std::string::npos : t.rfind("OggS", at - 1)) {
        const auto page = page_at(bytes, start + static_cast<int64_t>(at));
        if (!page) {
            cut = true;  // a page begun and not finished, or damaged
            continue;
        }
        end.granule = page->granule;
        // Bit 4 of the page's flags marks the end of the stream. Without any whole page in the
        // tail, the defaults stand: unfinished, no granule.
        end.unfinished = cut || (static_cast<unsigned char>(t[at + 5]) & 4) == 0;
        return end;
    }
    return end;
}

std::optional<OggHole> OggPages::check_to(int64_t offset) {
    while (at_ < offset && at_ < bytes_->size()) {
        const auto page = page_at(*bytes_, at_);
        if (page) {
            if (!serial_) serial_ = page->serial;
            if (audio_start_ < 0 && page->serial == *serial_ && page->granule > 0) audio_start_ = at_;
            at_ += page->length;
            if (audio_start_ < 0 && page->granule == 0) headers_end_ = at_;
            continue;
        }
        // Damage came before any page with a positive granule, so the audio is taken to start
        // right after the last header page.
        if (audio_start_ < 0) audio_start_ = headers_end_;
        if (audio_start_ <= 0) {
            // No header pages before it: leave the stream to libsndfile.
            at_ = bytes_->size();
            return std::nullopt;
        }
        OggHole hole{at_, std::nullopt};
        const std::string magic = "OggS";
        for (int64_t from = at_ + 1; from < bytes_->size();) {
            const std::string w = bytes_->read(from, size_t{1} << 16);
            const size_t i = w.find(magic);
            if (i == std::string::npos) {
                // Keeps the last three bytes for the next window, since the magic may lie across
                // the two: a full window of 65536 moves on by 65533.
                from += static_cast<int64_t>(w.size() > 3 ? w.size() - 3 : w.size());
                if (w.size() < 4) break;
                continue;
            }
            const int64_t candidate = from + static_cast<int64_t>(i);
            const auto next = page_at(*bytes_, candidate);
            // The magic can also occur by chance inside packet data, where the CRC fails, and a
            // whole page of another stream does not end the hole.
            if (next && (!serial_ || next->serial == *serial_)) {
                hole.resume = candidate;
                break;
            }
            from = candidate + 1;
        }
        at_ = bytes_->size();  // nothing is checked again until resume_at
        return hole;
    }
    return std::nullopt;
}

}  // namespace transcribe::cli
