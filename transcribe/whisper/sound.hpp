// Where the input holds sound and where it is quiet, from the loudness of its
// 10 ms mel frames: for a window to start shortly before its first sound
// rather than a long silence ahead of it, where Whisper's first timestamp
// (at most 1 s in) cannot reach, and for a segment's times to hold its words
// and not the pauses beside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/session.hpp"

namespace transcribe::whisper {

// Sound is found where a frame comes within kSoundDb of the loudest frame of
// the span it is judged in, and reaches out from there over the frames around
// it that stay within kReachDb of that loudest and 6 dB above the quiet of
// the window (its tenth-percentile frame), across dips shorter than
// kDipFrames: a soft onset or decay stays with its word, and a noise floor is
// not taken for sound.
inline constexpr float kSoundDb = 35.0f;
inline constexpr float kReachDb = 60.0f;
inline constexpr int32_t kDipFrames = 8;
// What a window keeps of the quiet before its first sound, and a segment of
// the quiet at either side of its sound (mel frames of 10 ms).
inline constexpr int32_t kWindowLeadFrames = 30;
inline constexpr int32_t kSegmentLeadFrames = 10;
inline constexpr int32_t kSegmentTailFrames = 10;

class FrameLoudness {
public:
    FrameLoudness() = default;
    // The mean square of each `hop` samples of the input (the last frame may be short).
    FrameLoudness(const float* pcm, size_t n, int32_t hop);

    int32_t frames() const { return static_cast<int32_t>(energy_.size()); }

    // The tenth-percentile frame of [from, to): how loud its quiet is.
    double quiet(int32_t from, int32_t to) const;

    // The sound of [from, to) in a window whose quiet is `quiet`: its first
    // and last frame (-1 when the span holds none, nothing above -100 dBFS
    // as in digital silence), and the level down to which the frames beside
    // it count as its own.
    struct Sound {
        int32_t first = -1, last = -1;
        double reach = 0.0;
    };
    Sound sound(int32_t from, int32_t to, double quiet) const;

    // From frame f (sound), the farthest frame in direction `step` (+1 or -1),
    // no farther than `limit`, that the sound reaches at `reach`. `stops`,
    // when given, tells whether the sound stops before `limit`: quiet follows
    // it there, or the input ends.
    int32_t reach_from(int32_t f, int32_t step, int32_t limit, double reach, bool* stops = nullptr) const;

    // Whether frame f (inside the input) is at least `level`.
    bool reaches(int32_t f, double level) const {
        return f >= 0 && f < frames() && energy_[static_cast<size_t>(f)] >= level;
    }

private:
    std::vector<double> energy_;
};

// Where a window that would start at frame `seek` and span up to
// `window_frames` starts instead: `lead` frames before its first sound when
// more quiet than that comes first, else at `seek`. A window without sound
// stays where it is (the model judges it silent).
int32_t window_start(const FrameLoudness& loud, int32_t seek, int32_t window_frames, int32_t lead = kWindowLeadFrames);

// The segments of one window, segments[first] on, fitted to the sound their
// times cover, with `lead` and `tail` frames of the quiet beside it:
// narrowed where they take in quiet; where two segments share an edge inside
// sound, the edge moved into a pause beside it (their words are cut there
// otherwise); and widened where an edge cuts through sound that stops
// before the segment beside it (segments[first - 1] is the window before's)
// and before `hi_ms`, where the window's decoding stops: to that sound's
// edge. Sound that runs on into a neighbour leaves the edge alone. The
// quiet is that of the window, [window_ms, hi_ms). A span without sound keeps
// its times.
void fit_segments(const FrameLoudness& loud, std::vector<SegmentRecord>& segments, size_t first, int64_t window_ms,
                  int64_t hi_ms, int32_t lead = kSegmentLeadFrames, int32_t tail = kSegmentTailFrames);

}  // namespace transcribe::whisper
