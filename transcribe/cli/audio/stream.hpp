// An open audio file as the program reads it: the reader itself lives in a
// module of its own (module.cpp), loaded while the model loads, so
// that FFmpeg's hundred-odd libraries are not linked in before main.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::cli {

// What AudioSource does, behind a vtable the module fills.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual std::expected<size_t, std::string> read(size_t want, std::vector<float>& out) = 0;
    virtual double header_seconds() const = 0;
    virtual std::optional<std::string> shortfall() const = 0;
    virtual std::vector<std::string> take_notes() = 0;
};

// AudioSource::open's checks and errors, the source behind an AudioStream.
using OpenAudio = std::expected<std::unique_ptr<AudioStream>, std::string> (*)(const std::string& path, int32_t rate,
                                                                                double max_seconds, int stream);

// The module's one export: a function taking nothing and giving its OpenAudio.
inline constexpr char kOpenAudioExport[] = "transcribe_cli_audio_opener";

}  // namespace transcribe::cli
