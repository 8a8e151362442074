// FLAC's own structure, read apart from libsndfile: what STREAMINFO promises,
// and where a frame starts again after a damaged stretch.
#pragma once

#include <cstdint>
#include <optional>

#include "cli/audio_bytes.hpp"

namespace transcribe::cli {

struct FlacStream {
    int64_t rate = 0;
    int64_t channels = 0;
    int64_t total = 0;       // frames in the whole stream; 0 when the encoder did not know
    int64_t block = 0;       // the frames in a block of a fixed-size stream (STREAMINFO's smallest)
    int64_t first_frame = 0;  // the offset of the first audio frame, past the metadata
};

// STREAMINFO and the metadata's end, when the file is FLAC.
std::optional<FlacStream> read_flac_stream(const AudioBytes& bytes);

struct FlacFrameStart {
    int64_t offset = 0;
    int64_t sample = 0;  // the first sample the frame holds
};

// The first frame at or after `from` whose header is whole (its CRC-8 holds,
// its fields fit the stream) and whose first sample is at least min_sample.
std::optional<FlacFrameStart> next_flac_frame(const AudioBytes& bytes, const FlacStream& stream, int64_t from,
                                              int64_t min_sample);

}  // namespace transcribe::cli
