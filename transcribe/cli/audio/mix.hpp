// A decoded frame, in whatever sample format its decoder gives, as mono
// floats: the mean of its channels.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <optional>
#include <vector>

namespace transcribe::cli {

// Replaces `mono` with the frame's samples mixed down; false for a sample
// format no decoder of audio gives.
bool mix_to_mono(const AVFrame& frame, std::vector<float>& mono);

// Past any scale a writer gives samples (16-bit, 24-bit or 32-bit): no sample
// at all, but damage.
constexpr double kBeyondAnyScale = 4294967296.0;

// What a frame of float samples shows of the scale they were written at:
// the peak of those that are finite and within any scale, and whether all of
// them are whole numbers.
struct FloatLook {
    double peak = 0;
    bool whole = true;
};
// Empty for a frame of integer samples.
std::optional<FloatLook> look_at_floats(const AVFrame& frame);

}  // namespace transcribe::cli
