// The command line of transcribe-cli.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace transcribe::cli {

enum class Format { text, json, srt, vtt };

struct Options {
    std::string model;
    std::vector<std::string> files;
    std::string language;  // empty: detected
    bool translate = false;
    int threads = 0;  // 0: the engine chooses
    bool timestamps = false;
    Format format = Format::text;
    std::string out;  // empty: standard output
    bool help = false;
};

extern const char kUsage[];

// The options, or what is wrong with the arguments (argv[0] is the program).
std::expected<Options, std::string> parse_args(const std::vector<std::string>& args);

}  // namespace transcribe::cli
