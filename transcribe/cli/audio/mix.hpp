// A decoded frame, in whatever sample format its decoder gives, as mono
// floats: the mean of its channels.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <vector>

namespace transcribe::cli {

// Replaces `mono` with the frame's samples mixed down; false for a sample
// format no decoder of audio gives.
bool mix_to_mono(const AVFrame& frame, std::vector<float>& mono);

}  // namespace transcribe::cli
