// Segments made into cues a player shows: in order, inside the audio, none
// overlapping another and each lasting at least a millisecond.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/text/result.hpp"

namespace transcribe::cli {

struct Cue {
    int64_t start_ms = 0;
    int64_t end_ms = 0;
    std::string text;
};

// Times are rounded to the millisecond first, as the formats write them. A
// segment left with no time of its own takes the gap before the next one,
// or else joins the cue before it, so that no words are dropped.
std::vector<Cue> playable_cues(const std::vector<Segment>& segments, double audio_seconds);

}  // namespace transcribe::cli
