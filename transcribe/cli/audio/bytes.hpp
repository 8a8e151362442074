// The bytes of one audio input: a regular file read where it lies, or a
// stream (standard input, a pipe) read whole into memory, since demuxers
// seek (an MP4's index may sit at its end) and a pipe cannot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace transcribe::cli {

class AudioBytes {
public:
    // "-" is standard input. The error is one clause: "no such file", "is a
    // folder, not an audio file", "cannot be read: <the OS's reason>", ...
    static std::expected<AudioBytes, std::string> open(const std::string& path, double max_seconds);
    // Bytes already in memory, read as a stream's would be.
    static AudioBytes of_memory(std::string bytes);

    AudioBytes(AudioBytes&& other) noexcept;
    AudioBytes& operator=(AudioBytes&&) = delete;
    ~AudioBytes();

    int64_t size() const { return size_; }
    // Up to n bytes from pos: fewer at the end or after a failed read.
    size_t read(int64_t pos, void* dst, size_t n) const;
    std::string read(int64_t pos, size_t n) const;
    // The OS's reason when a read failed, which no decoder would tell apart
    // from the end of the file.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    AudioBytes() = default;
    int fd_ = -1;
    bool owned_ = false;
    int64_t base_ = 0;  // where the audio starts in fd_ (a file given as standard input may be read partly)
    int64_t size_ = 0;
    std::string memory_;  // a stream's bytes, when fd_ is -1
    mutable std::optional<std::string> failure_;
};

// The most of a stream held in memory: max_seconds of 48 kHz stereo in
// 32-bit samples (the bulkiest common audio), and never more than a quarter
// of the machine's memory.
int64_t stream_cap(double max_seconds);

}  // namespace transcribe::cli
