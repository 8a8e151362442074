// Loads the audio reader's module on a thread of its own, so that the
// dynamic linker's work for FFmpeg's libraries overlaps the model's load.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "cli/audio/stream.hpp"

namespace transcribe::cli {

class AudioLoader {
public:
    AudioLoader() = default;
    AudioLoader(const AudioLoader&) = delete;
    AudioLoader& operator=(const AudioLoader&) = delete;
    ~AudioLoader();  // waits for a load still running

    // Starts loading. Call it after the engine's backends have started:
    // ggml loads its backend modules through the same dynamic linker, which
    // loads one library at a time.
    void start();

    // AudioSource::open's result, once the module has loaded (started here
    // when start() was not called); the error says why a module that did not
    // load could not.
    // `stream`: the audio stream asked for, or -1 for the default.
    std::expected<std::unique_ptr<AudioStream>, std::string> open(const std::string& path, int32_t rate,
                                                                  double max_seconds, int stream = -1);

private:
    void load();
    void wait();
    std::thread loading_;
    bool started_ = false;
    OpenAudio open_ = nullptr;
    std::string failure_;
};

}  // namespace transcribe::cli
