// Audio files in, mono samples at the model's rate out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace transcribe::cli {

struct Audio {
    std::vector<float> samples;  // mono, at the rate asked for
    int32_t source_rate = 0;
    int32_t source_channels = 0;
};

// Reads any file libsndfile reads (WAV, FLAC, Ogg, MP3, ...), averages its
// channels and resamples to `rate`. The error is libsndfile's or libsoxr's text.
std::expected<Audio, std::string> read_audio(const std::string& path, int32_t rate);

}  // namespace transcribe::cli
