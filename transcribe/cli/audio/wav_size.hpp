// A WAV header's sizes, which FFmpeg's wav demuxer does not pass on: a data
// size past the end of the file gives it no length at all, and the sizes a
// writer leaves when it cannot go back to fill them in (sox on a pipe
// writes 0x7FFFF000, others 0 or 0xFFFFFFFF) give it a false one.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/audio/bytes.hpp"

namespace transcribe::cli {

struct WavSizes {
    // The data size is one of those marks, or the RIFF size is one and the
    // data size runs past the end: the data runs to the end of the input.
    bool unknown = false;
    std::optional<int64_t> data_bytes;  // the data size the header gives, when not a mark
};

// The sizes of a RIFF header whose data chunk starts at `data_start`
// (where the demuxer found it).
WavSizes wav_sizes(const AudioBytes& bytes, int64_t data_start);

// The rate and channel count a RIFF header's fmt chunk gives, read where
// FFmpeg's demuxer refused the header, so that the refusal can name them.
struct WavForm {
    uint32_t rate = 0;
    uint16_t channels = 0;
};
std::optional<WavForm> wav_form(const AudioBytes& bytes);

}  // namespace transcribe::cli
