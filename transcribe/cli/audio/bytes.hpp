// The bytes of one audio input: a regular file read where it lies, or a
// stream (standard input, a pipe, a device) read as the demuxer asks for it,
// keeping only its last bytes, so that an endless pipe costs no memory. A
// stream whose demuxer must seek (an MP4's index may sit at its end) is held
// whole instead, up to a cap.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>

namespace transcribe::cli {

class AudioBytes {
public:
    // "-" is standard input. The error is one clause: "no such file", "is a
    // folder, not an audio file", "cannot be read: <the OS's reason>", ...
    static std::expected<AudioBytes, std::string> open(const std::string& path, double max_seconds);
    // Bytes already in memory, held whole.
    static AudioBytes of_memory(std::string bytes);

    AudioBytes(AudioBytes&& other) noexcept;
    AudioBytes& operator=(AudioBytes&&) = delete;
    ~AudioBytes();

    // A stream not yet read to its end: it reads forward only, and its size is unknown.
    bool streaming() const { return stream_ && !ended_; }
    // The size, or -1 while a stream goes on.
    int64_t size() const { return streaming() ? -1 : size_; }
    // Up to n bytes from pos: fewer at the end, after a failed read, or where
    // a stream has let the bytes go.
    size_t read(int64_t pos, void* dst, size_t n) const;
    std::string read(int64_t pos, size_t n) const;
    // From here on a stream keeps only its last bytes (an Ogg page's worth
    // and more) behind the furthest read.
    void keep_tail_only() const { keep_all_ = false; }
    // A stream read to its end and held whole, for a demuxer that seeks.
    std::expected<void, std::string> hold_whole();
    // The OS's reason when a read failed, or a stream passed its cap: no
    // decoder would tell either apart from the end of the file.
    const std::optional<std::string>& failure() const { return failure_; }

private:
    AudioBytes() = default;
    void pull() const;  // the next bytes of a stream, as many as one read gives
    void let_go() const;
    int fd_ = -1;
    bool owned_ = false;
    bool stream_ = false;
    int64_t base_ = 0;  // where the audio starts in fd_ (a file given as standard input may be read partly)
    double max_seconds_ = 0;
    int64_t cap_ = 0;   // the most bytes a stream may give
    bool held_ = false;  // a stream held whole, whose cap is memory's
    // Memory and stream bytes, in blocks of kBlock; blocks_[0] is block first_.
    mutable std::deque<std::string> blocks_;
    mutable int64_t first_ = 0;
    mutable int64_t size_ = 0;  // a stream's: the bytes read so far
    mutable int64_t furthest_ = 0;
    mutable bool ended_ = true;
    mutable bool keep_all_ = true;
    mutable std::optional<std::string> failure_;
};

// The most bytes a stream may give: max_seconds of 48 kHz stereo in 32-bit
// samples (the bulkiest common audio); never less than a probe needs.
int64_t stream_cap(double max_seconds);

// The most of a stream held whole in memory: max_seconds of 16 kHz mono
// floats, what the model is given of it, and never more than a quarter of
// the machine's memory.
int64_t held_cap(double max_seconds);

}  // namespace transcribe::cli
