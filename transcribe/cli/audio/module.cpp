// The audio reader as a module the program loads at run time (loader.cpp).
#include "cli/audio/reader.hpp"
#include "cli/audio/stream.hpp"

namespace transcribe::cli {
namespace {

// Owns the source and forwards each call to it, so the program needs only the AudioStream
// interface.
class Opened final : public AudioStream {
public:
    explicit Opened(AudioSource source) : source_(std::move(source)) {}
    std::expected<size_t, std::string> read(size_t want, std::vector<float>& out) override {
        return source_.read(want, out);
    }
    double header_seconds() const override { return source_.header_seconds(); }
    std::optional<std::string> shortfall() const override { return source_.shortfall(); }
    std::vector<std::string> take_notes() override { return source_.take_notes(); }

private:
    AudioSource source_;
};

std::expected<std::unique_ptr<AudioStream>, std::string> open_audio(const std::string& path, int32_t rate,
                                                                    double max_seconds, int stream) {
    auto source = AudioSource::open(path, rate, max_seconds, stream);
    // The error text passes through unchanged, for the caller to word around.
    if (!source) return std::unexpected(std::move(source.error()));
    return std::make_unique<Opened>(std::move(*source));
}

}  // namespace
}  // namespace transcribe::cli

// C linkage keeps the name unmangled and default visibility keeps it exported, since the loader
// finds it with dlsym. The name must match kOpenAudioExport. It returns a function pointer, which
// the loader stores and calls for each open.
extern "C" __attribute__((visibility("default"))) transcribe::cli::OpenAudio transcribe_cli_audio_opener() {
    return &transcribe::cli::open_audio;
}
