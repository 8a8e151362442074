// A file's result as text, JSON, SRT or WebVTT.
#pragma once

#include <string>

#include "cli/args/args.hpp"
#include "cli/text/result.hpp"

namespace transcribe::cli {

// "HH:MM:SS,mmm" (SRT) or "HH:MM:SS.mmm" (WebVTT, and the text format's stamps).
std::string clock_time(double seconds, char decimal_mark);

// How much of a result is shown.
struct Shown {
    bool stamps = false;  // the text format: one segment a line, with its times
    bool words = false;   // JSON: each segment's words
    int max_len = 0;      // subtitles: cut at words into cues of at most this many characters
};

// One file's output, ending in a line feed.
std::string render(const FileResult& r, Format format, const Shown& shown = {});

}  // namespace transcribe::cli
