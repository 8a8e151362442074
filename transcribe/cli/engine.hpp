// One model and one session of the engine, through its C interface only.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/result.hpp"

struct transcribe_model;
struct transcribe_session;

namespace transcribe::cli {

// Called after each piece of a long file: seconds done, seconds in all.
using Progress = std::function<void(double done, double total)>;

class Engine {
public:
    // Loads the model; the error is the engine's status text and messages.
    static std::expected<Engine, std::string> open(const Options& options);
    Engine(Engine&& other) noexcept;
    Engine& operator=(Engine&&) = delete;
    ~Engine();

    int32_t sample_rate() const { return rate_; }

    // Runs the samples (mono at sample_rate()) piece by piece.
    std::expected<FileResult, std::string> transcribe(const std::string& file, const std::vector<float>& pcm,
                                                      const Progress& progress);

private:
    Engine() = default;
    const Options* options_ = nullptr;
    transcribe_model* model_ = nullptr;
    transcribe_session* session_ = nullptr;
    int32_t rate_ = 16000;
    bool detects_language_ = false;
    int64_t max_audio_ms_ = 0;
    double load_ms_ = 0;
};

}  // namespace transcribe::cli
