// Subtitle cues cut from timed words, so that a player can show each: a
// few lines of a few dozen characters and a few seconds a cue, cut first at
// sentence ends, then at pauses, then at commas. And segments cut at the
// same sentence ends.
#pragma once

#include <cstddef>
#include <vector>

#include "cli/text/result.hpp"

namespace transcribe::cli {

struct CueRule {
    size_t line_chars = 42;
    size_t lines = 2;
    double seconds = 7.0;
};

// The rule for --max-len N (0: the default): at most N characters a cue, on
// one line up to 42 and on two past it.
CueRule cue_rule(int max_len);

// Cues over the segments' words, each a Segment whose text holds its lines
// joined by '\n'. A segment without timed words is spread over its time by
// the length of its words.
std::vector<Segment> cut_cues(const std::vector<Segment>& segments, const CueRule& rule);

// The segments cut into sentences at their timed words: a segment ends at a
// word that ends a sentence and before a pause of 1.5 s, whichever piece of
// the audio its words came from. Each spans its words, and its words spell
// its text. A segment without timed words, or whose words do not spell its
// text, is kept as it is.
std::vector<Segment> sentence_segments(const std::vector<Segment>& segments);

}  // namespace transcribe::cli
