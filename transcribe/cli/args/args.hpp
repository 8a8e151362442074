// The command line of transcribe-cli.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace transcribe::cli {

enum class Format { text, json, srt, vtt };

// The sampler's seed unless --seed gives one: the same file and flags give
// the same words on every run.
constexpr uint32_t kDefaultSeed = 1;

// Whether Whisper runs a piece again at a higher temperature when its text
// repeats itself or its tokens are unlikely, unless --no-fallback.
constexpr bool kDefaultFallback = true;

struct Options {
    std::string model;
    std::vector<std::string> files;
    std::string language;  // as given; empty: detected
    bool translate = false;  // --translate or --to
    std::string target;      // --to as given; empty: English when translating
    int threads = 0;  // 0: the engine chooses
    bool timestamps = false;
    bool words = false;  // --words: each segment's timed words in the JSON
    int max_len = 0;     // --max-len: the most characters a subtitle cue holds (0: two lines of 42)
    Format format = Format::text;
    std::string out;      // -o: empty for standard output
    std::string out_dir;  // -O: a file per input in this folder
    uint32_t seed = kDefaultSeed;
    double max_seconds = 0;  // 0: the reader's default
    int audio_stream = -1;   // --audio-stream: the stream read, as ffprobe numbers them; -1: the default
    bool no_mmap = false;    // --no-mmap: the weights read into memory, not used from a mapping of the file
    // The sampling temperature of Whisper's first try, and whether a try
    // that looks wrong is run again hotter (see kDefaultFallback).
    float temperature = 0;
    bool temperature_given = false;
    bool fallback = kDefaultFallback;
    // --prompt: text that Whisper's decoding of each piece follows on from;
    // empty for none.
    std::string prompt;
    // --speakers: a diariser's model file (Sortformer) run over the same
    // audio, whose speakers label the transcript's segments; empty for none.
    std::string speakers;
    bool verbose = false;  // -v: the engine's own lines on standard error
    bool help = false;
    bool version = false;
};

extern const char kUsage[];
// --help: the usage line, then a line per option.
extern const char kHelp[];

// The options, or what is wrong with the arguments (argv[0] is the program).
std::expected<Options, std::string> parse_args(const std::vector<std::string>& args);

}  // namespace transcribe::cli
