// A WAV file's RIFF header, read apart from libsndfile, which quietly
// shortens a data chunk that runs past the end of the file.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/audio_bytes.hpp"

namespace transcribe::cli {

struct WavHeader {
    int64_t rate = 0;
    int64_t channels = 0;
    std::optional<int64_t> frames;  // what the data chunk (or a fact chunk) says it holds
};

// The header when the file is RIFF or RIFX WAVE with a fmt chunk.
std::optional<WavHeader> read_wav_header(const AudioBytes& bytes);

}  // namespace transcribe::cli
