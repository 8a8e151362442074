// MPEG audio's frames, read apart from libsndfile: the frame count a
// Xing/Info/VBRI frame promises, a last frame cut short, where whole frames
// start again after a damaged stretch, and the time at a byte offset.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/audio_bytes.hpp"

namespace transcribe::cli {

// Where the audio starts past an ID3v2 tag (0 when there is none).
int64_t id3v2_end(const AudioBytes& bytes);

struct MpegStream {
    int64_t first_frame = -1;   // the first frame, the tag frame included
    int64_t audio_frame = -1;   // the first frame that holds audio
    bool counted = false;       // a Xing/Info/VBRI frame gives the frame count
    int64_t delay = 0;          // samples the decoder trims from the start (a LAME tag's delay)
};

// The stream's first frames; nullopt when no run of whole frames is found.
std::optional<MpegStream> read_mpeg_stream(const AudioBytes& bytes);

// The start of the next run of three frames that follow each other, at or
// after `from`.
std::optional<int64_t> next_mpeg_frames(const AudioBytes& bytes, int64_t from);

// `n` whole frames of one stream follow each other from `offset`.
bool whole_mpeg_frames(const AudioBytes& bytes, int64_t offset, int n);

// The last frame runs past the end of the file.
bool mpeg_last_frame_cut(const AudioBytes& bytes, const MpegStream& stream);

// Samples before a byte offset, counted frame by frame from the first frame
// of audio; a stretch that is not frames counts as frames of the length seen
// so far. Offsets asked for must not go back.
class MpegClock {
public:
    MpegClock(const AudioBytes& bytes, const MpegStream& stream)
        : bytes_(&bytes), at_(stream.audio_frame), delay_(stream.delay) {}
    // Samples as the decoder counts them (its delay taken off).
    int64_t samples_at(int64_t offset);
    // The start of the frame that holds sample `sample`, and the samples before it.
    struct Point {
        int64_t offset;
        int64_t samples;
    };
    Point frame_holding(int64_t sample);

private:
    // One frame, or the stretch up to the next run of frames (no further than `limit`).
    void step(int64_t limit);

    const AudioBytes* bytes_;
    int64_t at_;
    int64_t delay_;
    int64_t samples_ = 0;
    int64_t frames_ = 0, frame_bytes_ = 0, spf_ = 1152;
};

}  // namespace transcribe::cli
