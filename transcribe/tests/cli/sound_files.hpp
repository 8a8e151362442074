// Audio files the tests write with libsndfile.
#pragma once

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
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

// Writes `frames` frames of tone(); false when libsndfile refuses.
inline bool write_sound(const std::string& path, const SoundSpec& spec, size_t frames) {
    SF_INFO info{};
    info.samplerate = spec.rate;
    info.channels = spec.channels;
    info.format = spec.format;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    std::vector<float> buf(frames * static_cast<size_t>(spec.channels));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < spec.channels; ++c) buf[i * spec.channels + c] = tone(i, c, spec.rate);
    const bool ok = frames == 0 || sf_writef_float(f, buf.data(), static_cast<sf_count_t>(frames)) ==
                                       static_cast<sf_count_t>(frames);
    return sf_close(f) == 0 && ok;
}

}  // namespace transcribe::cli::test
