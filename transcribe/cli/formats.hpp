// A file's result as text, JSON, SRT or WebVTT.
#pragma once

#include <string>

#include "cli/args.hpp"
#include "cli/result.hpp"

namespace transcribe::cli {

// "HH:MM:SS,mmm" (SRT) or "HH:MM:SS.mmm" (WebVTT, and the text format's stamps).
std::string clock_time(double seconds, char decimal_mark);

// One file's output, ending in a line feed; with_stamps puts one segment a
// line, with its times, in the text format.
std::string render(const FileResult& r, Format format, bool with_stamps);

}  // namespace transcribe::cli
