#include "cli/audio/loader.hpp"

#include <dlfcn.h>

#include <system_error>

namespace transcribe::cli {

AudioLoader::~AudioLoader() {
    if (loading_.joinable()) loading_.join();
}

void AudioLoader::start() {
    if (started_) return;
    started_ = true;
    try {
        loading_ = std::thread([this] { load(); });
    } catch (const std::system_error&) {
        load();  // no thread to spare: load it here
    }
}

void AudioLoader::load() {
    // Found beside the program, through its run path; never unloaded, as
    // the streams it opens run its code until the program ends.
    void* module = ::dlopen(TRANSCRIBE_CLI_AUDIO_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        failure_ = std::string("the audio reader did not load (") + (why != nullptr ? why : "?") + ")";
        return;
    }
    using Opener = OpenAudio (*)();
    const auto opener = reinterpret_cast<Opener>(::dlsym(module, kOpenAudioExport));
    if (opener == nullptr) {
        failure_ = std::string("the audio reader ") + TRANSCRIBE_CLI_AUDIO_MODULE + " has no " + kOpenAudioExport;
        return;
    }
    open_ = opener();
}

void AudioLoader::wait() {
    start();
    if (loading_.joinable()) loading_.join();
}

std::expected<std::unique_ptr<AudioStream>, std::string> AudioLoader::open(const std::string& path, int32_t rate,
                                                                           double max_seconds, int stream) {
    wait();
    if (open_ == nullptr) return std::unexpected(failure_);
    return open_(path, rate, max_seconds, stream);
}

}  // namespace transcribe::cli
