// Who speaks in a stretch of audio, by a diariser's turns.
#pragma once

#include <vector>

#include "cli/text/result.hpp"

namespace transcribe::cli {

// The speaker whose turns cover most of [start, end], the lower number on a
// tie; for a stretch of no length, the speaker whose turn holds that moment.
// 0 when no turn overlaps it.
int speaker_of(double start, double end, const std::vector<SpeakerTurn>& turns);

// The turns in the order they are shown: by start, then by speaker.
std::vector<SpeakerTurn> in_order(std::vector<SpeakerTurn> turns);

// The audio cut where any turn starts or ends, each stretch with the
// speakers heard in it, in their order; stretches of the same speakers
// joined, and those with none left out. Subtitles show these: one cue at a
// time, overlapping speech as one cue naming each voice.
struct Voices {
    double start = 0;
    double end = 0;
    std::vector<int> speakers;
};
std::vector<Voices> voices_over_time(const std::vector<SpeakerTurn>& turns);

}  // namespace transcribe::cli
