// Audio files in, mono samples at the model's rate out, a block at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace transcribe::cli {

class AudioBytes;

// The longest input taken unless --max-duration says otherwise.
constexpr double kDefaultMaxSeconds = 12 * 3600.0;

// The audio stream read unless --audio-stream names one: the default.
constexpr int kDefaultAudioStream = -1;

// One open audio file (or standard input, "-"), read in blocks as they are
// asked for: memory follows what the caller holds, not the file's length.
class AudioSource {
public:
    // Opens and checks the file before any sample is read: its rate, its
    // channel count and, where the header or container gives it, its length
    // against max_seconds. The containers and codecs of audio and of videos
    // (ffmpeg.hpp's lists); of several audio streams, stream `stream` as
    // ffprobe numbers them, or the one flagged default (else the first). The
    // error is one clause naming the problem ("no such file", "is a folder,
    // not an audio file", "the header gives a sample rate of 0 Hz", ...),
    // without the file's name.
    static std::expected<AudioSource, std::string> open(const std::string& path, int32_t rate, double max_seconds,
                                                        int stream = kDefaultAudioStream);
    // The same for bytes already read, as from a pipe.
    static std::expected<AudioSource, std::string> of_stream_bytes(std::string bytes, int32_t rate,
                                                                    double max_seconds);

    AudioSource(AudioSource&&) noexcept;
    AudioSource& operator=(AudioSource&&) noexcept;
    ~AudioSource();

    // Appends up to `want` samples (mono, at the rate asked for) to `out` and
    // returns how many; 0 only at the end. Damaged stretches the decoder
    // drops come out as silence, so that later times stay in place. Fails
    // when the audio runs past max_seconds, or on an error nothing skips.
    std::expected<size_t, std::string> read(size_t want, std::vector<float>& out);

    int32_t source_rate() const;
    int32_t source_channels() const;
    // The length the header or the container gives, in seconds; 0 when unknown.
    double header_seconds() const;

    // After the end: "read S of T s (damaged or truncated)" when the header
    // or the container promised more than was decoded, else nothing.
    std::optional<std::string> shortfall() const;

    // What a user should know of a file read well (the other audio streams,
    // a float file at 16-bit scale), each once: those found so far.
    std::vector<std::string> take_notes();

    struct State;

private:
    static std::expected<AudioSource, std::string> from_bytes(AudioBytes bytes, int32_t rate, double max_seconds,
                                                              int stream);
    explicit AudioSource(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The whole file at once, for the benches: a damaged or truncated file is an
// error here.
std::expected<std::vector<float>, std::string> read_whole(const std::string& path, int32_t rate);

}  // namespace transcribe::cli
