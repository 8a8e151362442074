/*
 * Walks MPEG audio by its four-byte frame headers: each header gives its frame's length, and the
 * length gives the next header's place, so nothing is decoded. Bytes that look like a header turn
 * up by chance in other data, so a search accepts a place only when a run of matching frames
 * follows it. The stream's start is found first, past tags and any frame that carries only counts.
 * The clock then starts there and moves forward, keeping its place and its sample count between
 * calls.
 */
#include "cli/audio_mpeg.hpp"

#include <cmath>
#include <string>

namespace transcribe::cli {
namespace {

// The length is in bytes and counts the header, so a frame's offset plus its length is where the
// next header belongs. The samples are per channel.
struct Frame {
    int64_t length = 0;
    int64_t samples = 0;
    int version = 0;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int layer = 0;    // 3: layer I, 2: layer II, 1: layer III (as the header codes it)
    int rate_index = 0;
    bool mono = false;
};

// Needs four readable bytes at h. FF FB 90 00 gives version 3, layer 1, 128 kbps and 44100 Hz
// without padding, so 144 * 128000 / 44100 = 417 bytes and 1152 samples.
std::optional<Frame> parse_frame(const unsigned char* h) {
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
    Frame f;
    f.version = (h[1] >> 3) & 3;
    f.layer = (h[1] >> 1) & 3;
    const int bitrate_index = h[2] >> 4;
    f.rate_index = (h[2] >> 2) & 3;
    const int pad = (h[2] >> 1) & 1;
    f.mono = (h[3] >> 6) == 3;
    // Besides ruling out reserved codes, this keeps the table lookups below in range and the rate
    // from being 0, by which the lengths are divided. Bitrate index 0 is the free format, whose
    // header does not tell the frame's length.
    if (f.version == 1 || f.layer == 0 || bitrate_index == 0 || bitrate_index == 15 || f.rate_index == 3 ||
        (h[3] & 3) == 2)
        return std::nullopt;
    // MPEG-1, then MPEG-2 and 2.5; in each, layers II, III and I.
    static const int kKbps[2][3][15] = {
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
         {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448}},
        {{0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256}}};
    static const int kRates[4][3] = {{11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
    const bool v1 = f.version == 3;
    const int row = f.layer == 2 ? 0 : f.layer == 1 ? 1 : 2;
    const int64_t bps = int64_t{kKbps[v1 ? 0 : 1][row][bitrate_index]} * 1000;
    const int64_t rate = kRates[f.version][f.rate_index];
    if (f.layer == 3) {
        f.length = (12 * bps / rate + pad) * 4;
        f.samples = 384;
    } else if (f.layer == 2 || v1) {
        f.length = 144 * bps / rate + pad;
        f.samples = 1152;
    } else {
        f.length = 72 * bps / rate + pad;
        f.samples = 576;
    }
    return f;
}

std::optional<Frame> frame_at(const AudioBytes& bytes, int64_t pos) {
    unsigned char h[4];
    if (bytes.read(pos, h, 4) < 4) return std::nullopt;
    return parse_frame(h);
}

// The bitrate is left out because it may change from frame to frame in a variable-rate stream.
bool same_stream(const Frame& a, const Frame& b) {
    return a.version == b.version && a.layer == b.layer && a.rate_index == b.rate_index;
}

// Three frames of one stream follow each other from pos (or fewer that reach the end).
bool run_at(const AudioBytes& bytes, int64_t pos) {
    std::optional<Frame> first;
    for (int i = 0; i < 3; ++i) {
        const auto f = frame_at(bytes, pos);
        if (!f || (first && !same_stream(*first, *f))) return false;
        if (!first) first = f;
        pos += f->length;
        // Reaching the end counts as success even when the last frame runs past it, so a file's
        // cut last frame can still be found.
        if (pos >= bytes.size()) return true;
    }
    return true;
}

uint32_t be32(const std::string& s, size_t at) {
    const auto* u = reinterpret_cast<const unsigned char*>(s.data()) + at;
    return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | u[3];
}

}  // namespace

// Tags may follow one another, hence the loop. The size leaves out the ten-byte header and the
// footer that flag 0x10 announces: size bytes 0, 0, 2, 1 mean 257, so the tag ends 267 bytes on.
int64_t id3v2_end(const AudioBytes& bytes) {
    int64_t at = 0;
    for (;;) {
        const std::string h = bytes.read(at, 10);
        if (h.size() < 10 || h.compare(0, 3, "ID3") != 0) return at;
        const auto* u = reinterpret_cast<const unsigned char*>(h.data());
        // Seven bits a byte, so that no byte of the size looks like a frame's sync.
        const int64_t size =
            int64_t{u[6] & 0x7F} << 21 | int64_t{u[7] & 0x7F} << 14 | int64_t{u[8] & 0x7F} << 7 | (u[9] & 0x7F);
        at += 10 + size + (u[5] & 0x10 ? 10 : 0);
    }
}

std::optional<int64_t> next_mpeg_frames(const AudioBytes& bytes, int64_t from) {
    constexpr size_t kWindow = size_t{1} << 16;
    for (int64_t at = from; at < bytes.size(); at += static_cast<int64_t>(kWindow)) {
        // Three bytes more than the step, so that a header lying across two windows is seen whole
        // from its first byte.
        const std::string w = bytes.read(at, kWindow + 3);
        const auto* u = reinterpret_cast<const unsigned char*>(w.data());
        for (size_t i = 0; i + 4 <= w.size() && i < kWindow; ++i)
            if (u[i] == 0xFF && parse_frame(u + i) && run_at(bytes, at + static_cast<int64_t>(i)))
                return at + static_cast<int64_t>(i);
    }
    return std::nullopt;
}

std::optional<MpegStream> read_mpeg_stream(const AudioBytes& bytes) {
    const int64_t start = id3v2_end(bytes);
    // Decoders skip some junk before the first frame; so do we.
    const auto first = next_mpeg_frames(bytes, start);
    if (!first || *first - start > (int64_t{1} << 16)) return std::nullopt;
    MpegStream s;
    s.first_frame = s.audio_frame = *first;
    const auto f = frame_at(bytes, *first);
    const std::string body = bytes.read(*first, static_cast<size_t>(f->length));
    // The tag sits where a layer III frame's main data would start, after the header and the side
    // information: at byte 36 for MPEG-1 stereo, 21 for MPEG-1 mono.
    const size_t side = f->version == 3 ? (f->mono ? 17 : 32) : (f->mono ? 9 : 17);
    const size_t xing = 4 + side;
    if (body.size() >= xing + 8 && (body.compare(xing, 4, "Xing") == 0 || body.compare(xing, 4, "Info") == 0)) {
        const uint32_t flags = be32(body, xing + 4);
        s.counted = flags & 1;
        // Past the fields the flags say are there: frames, bytes, the seek table, quality.
        const size_t lame =
            xing + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
        if (body.size() >= lame + 24 && body.compare(lame, 4, "LAME") == 0) {
            const auto* u = reinterpret_cast<const unsigned char*>(body.data()) + lame + 21;
            // The decoder trims the encoder's delay and its own 529 samples.
            s.delay = (int64_t{u[0]} << 4 | u[1] >> 4) + 529;
        }
        s.audio_frame = *first + f->length;
    } else if (body.size() >= 36 + 18 && body.compare(36, 4, "VBRI") == 0) {
        s.counted = true;
        s.audio_frame = *first + f->length;
    }
    return s;
}

// Stricter than run_at: each frame must also end inside the file.
bool whole_mpeg_frames(const AudioBytes& bytes, int64_t offset, int n) {
    std::optional<Frame> first;
    for (int i = 0; i < n; ++i) {
        const auto f = frame_at(bytes, offset);
        if (!f || (first && !same_stream(*first, *f)) || offset + f->length > bytes.size()) return false;
        if (!first) first = f;
        offset += f->length;
    }
    return true;
}

bool mpeg_last_frame_cut(const AudioBytes& bytes, const MpegStream& stream) {
    // Only the last 16 KiB are searched, and never anything before the first frame of audio.
    const auto tail = next_mpeg_frames(bytes, std::max(stream.audio_frame, bytes.size() - (int64_t{1} << 14)));
    if (!tail) return false;
    int64_t at = *tail;
    while (at + 4 <= bytes.size()) {
        const auto f = frame_at(bytes, at);
        if (!f) break;
        at += f->length;
    }
    // Past the end, or a header cut within its four bytes; anything longer is a tag.
    return at > bytes.size() || (at < bytes.size() && bytes.size() - at < 4);
}

void MpegClock::step(int64_t limit) {
    if (const auto f = frame_at(*bytes_, at_)) {
        spf_ = f->samples;
        samples_ += f->samples;
        ++frames_;
        frame_bytes_ += f->length;
        at_ += f->length;
        return;
    }
    // The search starts one byte on, and both callers pass a limit beyond at_, so a step always
    // moves forward. With a mean of 417 bytes, a gap of 4170 counts as ten frames, 11520 samples
    // at 1152 each.
    const int64_t to = std::min(limit, next_mpeg_frames(*bytes_, at_ + 1).value_or(bytes_->size()));
    const double mean = frames_ > 0 ? static_cast<double>(frame_bytes_) / static_cast<double>(frames_) : 417.0;
    samples_ += std::llround(static_cast<double>(to - at_) / mean) * spf_;
    at_ = to;
}

// A frame that starts before the offset is counted whole, even when the offset falls inside it.
// With no audio frame (at_ is -1) nothing is walked.
int64_t MpegClock::samples_at(int64_t offset) {
    while (at_ >= 0 && at_ < offset) step(offset);
    return std::max<int64_t>(0, samples_ - delay_);
}

MpegClock::Point MpegClock::frame_holding(int64_t sample) {
    while (at_ >= 0 && at_ < bytes_->size()) {
        const auto f = frame_at(*bytes_, at_);
        // Stops before stepping over the frame, so at_ stays on its start. With a delay of 1105
        // and frames of 1152, sample 100 is 1205 in the undelayed count: the second frame holds
        // it, with 47 samples before.
        if (f && samples_ + f->samples > sample + delay_) break;
        step(bytes_->size());
    }
    return Point{at_, std::max<int64_t>(0, samples_ - delay_)};
}

}  // namespace transcribe::cli
