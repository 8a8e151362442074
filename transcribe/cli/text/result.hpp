// What one audio file gave.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace transcribe::cli {

struct Word {
    double start = 0;  // seconds
    double end = 0;
    std::string text;          // as the model spells it, its leading space included
    double probability = -1;   // the mean of its tokens'; below 0 where the model gives none
};

// How Whisper decoded a segment's window: at what temperature, after how
// many tries that were thrown away.
struct Tries {
    double temperature = 0;
    int fallbacks = 0;
};

struct Segment {
    double start = 0;  // seconds
    double end = 0;
    std::string text;
    std::vector<Word> words{};  // where the model times its words
    std::optional<Tries> tries{};  // where the model decodes at a temperature
};

// A stretch of audio in which one speaker talks, as a diariser hears it;
// two speakers' turns may overlap.
struct SpeakerTurn {
    double start = 0;  // seconds
    double end = 0;
    int speaker = 0;   // counted from 1
};

struct Timings {
    double load_ms = 0;
    double mel_ms = 0;
    double encode_ms = 0;
    double decode_ms = 0;
};

struct FileResult {
    std::string file;
    std::string text;
    std::string language;  // empty: neither asked for nor detected
    std::vector<Segment> segments;
    // The file was heard by a diariser (-m a Sortformer model): `speakers`
    // is its whole result, and there are no segments or text.
    bool diarised = false;
    // --speakers: the segments are labelled by these turns.
    bool labelled = false;
    std::vector<SpeakerTurn> speakers;
    // The model timed nothing: each segment spans a piece that was run.
    bool piece_times = false;
    double audio_seconds = 0;
    Timings timings;
    // Why the text covers less than the whole file; empty when it covers it.
    std::string incomplete;
    // The pieces (start and end, seconds) whose decoding stopped at the
    // model's context or generation cap before the model ended it: their
    // text is what was decoded up to the cap.
    std::vector<std::pair<double, double>> truncated;
};

}  // namespace transcribe::cli
