// Audio files the tests write with libsndfile, and the damaged, truncated
// and impossible ones made from them or by hand.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace transcribe::cli::test {

// A folder of its own for each test, removed at the end.
struct TempDir {
    std::filesystem::path path;
    explicit TempDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / ("txcli_" + std::to_string(::getpid()) + "_" + name)) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& file) const { return (path / file).string(); }
};

struct SoundSpec {
    const char* name;
    int format;
    int rate;
    int channels;
};

constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// The kinds of file the program reads, at rates and channel counts that all need work.
inline const SoundSpec kSoundKinds[] = {
    {"wav44k_stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2},
    {"flac48k.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 48000, 1},
    {"ogg22k_stereo.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 22050, 2},
    {"mp3_44k_stereo.mp3", kMp3, 44100, 2},
    {"wav8k_float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 8000, 1},
    {"wav16k.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1},
};

// Channel c of frame i; the channels differ so that a mix-down shows.
inline float tone(size_t i, int c, int rate) {
    const double t = static_cast<double>(i) / rate;
    return static_cast<float>(c == 0 ? 0.4 * std::sin(2 * M_PI * 440 * t) : 0.2 * std::sin(2 * M_PI * 440 * t));
}

// A quarter-second beep of tone() at the start of each second, so that a
// stretch lost or shifted in time shows.
inline float beep(size_t i, int c, int rate) {
    return std::fmod(static_cast<double>(i) / rate, 1.0) < 0.25 ? tone(i, c, rate) : 0.0f;
}

// Writes `frames` frames of signal(i, c, rate); false when libsndfile refuses.
template <class Signal>
bool write_signal(const std::string& path, const SoundSpec& spec, size_t frames, Signal signal) {
    SF_INFO info{};
    info.samplerate = spec.rate;
    info.channels = spec.channels;
    info.format = spec.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    std::vector<float> buf(frames * static_cast<size_t>(spec.channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < spec.channels; ++c) buf[i * spec.channels + c] = signal(i, c, spec.rate);
    const bool ok = frames == 0 || sf_writef_float(f, buf.data(), static_cast<sf_count_t>(frames)) ==
                                       static_cast<sf_count_t>(frames);
    return sf_close(f) == 0 && ok;
}

inline bool write_sound(const std::string& path, const SoundSpec& spec, size_t frames) {
    return write_signal(path, spec, frames, tone);
}

inline bool write_beeps(const std::string& path, const SoundSpec& spec, size_t frames) {
    return write_signal(path, spec, frames, beep);
}

// One file of each container, mono, to be damaged and cut.
inline const SoundSpec kContainers[] = {
    {"tone.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1},
    {"tone.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1},
    {"tone.mp3", kMp3, 44100, 1},
    {"tone.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1},
};

inline std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline bool write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return static_cast<bool>(f.flush());
}

// `count` bytes of noise written over the middle of the file, as a bad
// sector or a broken download leaves it.
inline bool damage_middle(const std::string& path, size_t count = 4096, unsigned seed = 1) {
    std::string b = read_bytes(path);
    if (b.size() < count * 2) return false;
    std::mt19937 noise(seed);
    for (size_t i = 0, at = b.size() / 2; i < count; ++i) b[at + i] = static_cast<char>(noise() & 0xFF);
    return write_bytes(path, b);
}

// The file cut to `fraction` of its bytes.
inline bool truncate_to(const std::string& path, double fraction) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return false;
    std::filesystem::resize_file(path, static_cast<uintmax_t>(static_cast<double>(size) * fraction), ec);
    return !ec;
}

// An MP3 without its Xing/Info frame (the one that gives the frame count),
// as some encoders and most streams come: the first frame dropped.
inline bool drop_first_mpeg_frame(const std::string& path) {
    const std::string b = read_bytes(path);
    if (b.size() < 8) return false;
    const size_t next = b.find(b.substr(0, 2), 4);  // the next header of the same version and layer
    return next != std::string::npos && write_bytes(path, b.substr(next));
}

// A 16-bit PCM WAV written by hand, so that its header can say what no
// writer would: any rate and channel count, and a data size other than the
// bytes that follow (`claimed_bytes`, or the real size when negative).
struct OddWav {
    uint32_t rate = 16000;
    uint16_t channels = 1;
    size_t frames = 1600;
    int64_t claimed_bytes = -1;
};

inline bool write_odd_wav(const std::string& path, const OddWav& w) {
    const size_t data = w.frames * w.channels * 2;
    const auto claimed = static_cast<uint32_t>(w.claimed_bytes < 0 ? static_cast<int64_t>(data) : w.claimed_bytes);
    std::string b;
    const auto put = [&b](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    b += "RIFF";
    put(36 + uint64_t{claimed} > 0xFFFFFFFF ? 0xFFFFFFFF : 36 + uint64_t{claimed}, 4);
    b += "WAVEfmt ";
    put(16, 4);
    put(1, 2);
    put(w.channels, 2);
    put(w.rate, 4);
    put(uint64_t{w.rate} * w.channels * 2, 4);
    put(uint64_t{w.channels} * 2, 2);
    put(16, 2);
    b += "data";
    put(claimed, 4);
    for (size_t i = 0; i < w.frames; ++i)
        for (uint16_t c = 0; c < w.channels; ++c)
            put(static_cast<uint16_t>(static_cast<int16_t>(tone(i, c, std::max<int>(1, w.rate)) * 32767)), 2);
    return write_bytes(path, b);
}

}  // namespace transcribe::cli::test
