// Audio files the tests make: WAV written here, every other container by
// the ffmpeg program from such a WAV; and the damaged, truncated and
// impossible ones made from them or by hand.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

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

// What a file holds; the container is the file name's extension, as ffmpeg picks it.
enum class Codec {
    pcm16,      // WAV
    float32,    // WAV
    flac,       // .flac, or FLAC in .mkv
    vorbis,     // .ogg
    opus,       // .opus, .webm
    mp3,        // with the Xing frame that gives its length
    mp3_bare,   // no Xing frame and no tags, as many streams come
    aac,        // .m4a, its index ahead of the audio
    aac_video,  // .mp4 with a picture, its index at the end as ffmpeg writes it
    wma,        // .wma
    aiff,       // .aiff, big-endian PCM
    caf,        // .caf, PCM
};

struct SoundSpec {
    const char* name;
    Codec codec;
    int rate;
    int channels;
};

inline bool lossless(Codec c) {
    return c == Codec::pcm16 || c == Codec::float32 || c == Codec::flac || c == Codec::aiff || c == Codec::caf;
}

// The kinds of file the program reads, at rates and channel counts that all need work.
inline const SoundSpec kSoundKinds[] = {
    {"wav44k_stereo.wav", Codec::pcm16, 44100, 2},
    {"flac48k.flac", Codec::flac, 48000, 1},
    {"ogg22k_stereo.ogg", Codec::vorbis, 22050, 2},
    {"mp3_44k_stereo.mp3", Codec::mp3, 44100, 2},
    {"wav8k_float.wav", Codec::float32, 8000, 1},
    {"wav16k.wav", Codec::pcm16, 16000, 1},
    {"m4a44k_stereo.m4a", Codec::aac, 44100, 2},
    {"video48k.mp4", Codec::aac_video, 48000, 1},
    {"flac_in_mkv22k_stereo.mkv", Codec::flac, 22050, 2},
    {"webm48k_stereo.webm", Codec::opus, 48000, 2},
    // Matroska keeps the rate it was recorded at; the Opus decoder gives 48 kHz.
    {"webm22k.webm", Codec::opus, 22050, 1},
    {"opus48k.opus", Codec::opus, 48000, 1},
    {"wma44k.wma", Codec::wma, 44100, 1},
    {"aiff22k_stereo.aiff", Codec::aiff, 22050, 2},
    {"caf44k.caf", Codec::caf, 44100, 1},
};

// Runs a program with its output thrown away; true when it exits 0.
inline bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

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

inline bool write_bytes(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << bytes;
    return static_cast<bool>(f.flush());
}

inline std::string read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void put_le(std::string& b, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A canonical WAV header for `data_bytes` of samples; the sizes may say
// otherwise (riff_size, data_size) where a test needs them to.
inline std::string wav_header(bool is_float, uint32_t rate, uint16_t channels, uint64_t data_bytes,
                              int64_t riff_size = -1, int64_t data_size = -1) {
    const uint16_t bytes = is_float ? 4 : 2;
    const uint64_t data = data_size < 0 ? data_bytes : static_cast<uint64_t>(data_size);
    const uint64_t riff = riff_size < 0 ? std::min<uint64_t>(36 + data, 0xFFFFFFFF) : static_cast<uint64_t>(riff_size);
    std::string b = "RIFF";
    put_le(b, riff, 4);
    b += "WAVEfmt ";
    put_le(b, 16, 4);
    put_le(b, is_float ? 3 : 1, 2);
    put_le(b, channels, 2);
    put_le(b, rate, 4);
    put_le(b, uint64_t{rate} * channels * bytes, 4);
    put_le(b, uint64_t{channels} * bytes, 2);
    put_le(b, bytes * 8u, 2);
    b += "data";
    put_le(b, std::min<uint64_t>(data, 0xFFFFFFFF), 4);
    return b;
}

template <class Signal>
std::string wav_bytes(bool is_float, int rate, int channels, size_t frames, Signal signal) {
    std::string b = wav_header(is_float, static_cast<uint32_t>(rate), static_cast<uint16_t>(channels),
                               uint64_t{frames} * static_cast<uint64_t>(channels) * (is_float ? 4 : 2));
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            const float v = signal(i, c, rate);
            if (is_float) {
                uint32_t u = 0;
                std::memcpy(&u, &v, 4);
                put_le(b, u, 4);
            } else {
                const auto s = static_cast<int16_t>(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767));
                put_le(b, static_cast<uint16_t>(s), 2);
            }
        }
    return b;
}

// ffmpeg's arguments that make a file of the codec from a WAV.
inline std::vector<std::string> encoder_args(Codec c) {
    switch (c) {
        case Codec::flac: return {"-c:a", "flac"};
        case Codec::vorbis: return {"-c:a", "libvorbis"};
        case Codec::opus: return {"-c:a", "libopus"};
        // Below 256 kb/s lame takes 5 % off the tone.
        case Codec::mp3: return {"-c:a", "libmp3lame", "-b:a", "256k"};
        case Codec::mp3_bare:
            return {"-c:a", "libmp3lame", "-b:a", "256k",
                    "-write_xing", "0", "-id3v2_version", "0", "-write_id3v1", "0"};
        case Codec::aac: return {"-c:a", "aac", "-movflags", "+faststart"};
        case Codec::aac_video: return {"-c:a", "aac", "-c:v", "mpeg4"};
        case Codec::wma: return {"-c:a", "wmav2"};
        case Codec::aiff: return {"-c:a", "pcm_s16be"};
        case Codec::caf: return {"-c:a", "pcm_s16le"};
        default: return {};
    }
}

// Writes `frames` frames of signal(i, c, rate); false when the writer fails.
template <class Signal>
bool write_signal(const std::string& path, const SoundSpec& spec, size_t frames, Signal signal) {
    if (spec.codec == Codec::pcm16 || spec.codec == Codec::float32)
        return write_bytes(path, wav_bytes(spec.codec == Codec::float32, spec.rate, spec.channels, frames, signal));
    const std::string source = path + ".source.wav";
    if (!write_bytes(source, wav_bytes(true, spec.rate, spec.channels, frames, signal))) return false;
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (spec.codec == Codec::aac_video)
        argv.insert(argv.end(), {"-f", "lavfi", "-t", std::to_string(static_cast<double>(frames) / spec.rate), "-i",
                                 "testsrc=size=64x48:rate=10"});
    argv.push_back("-i");
    argv.push_back(source);
    for (const auto& a : encoder_args(spec.codec)) argv.push_back(a);
    argv.push_back(path);
    const bool ok = run_quietly(argv);
    std::filesystem::remove(source);
    return ok;
}

inline bool write_sound(const std::string& path, const SoundSpec& spec, size_t frames) {
    return write_signal(path, spec, frames, tone);
}

inline bool write_beeps(const std::string& path, const SoundSpec& spec, size_t frames) {
    return write_signal(path, spec, frames, beep);
}

// The ffmpeg program, quietly: true when it made its file.
inline bool ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_quietly(argv);
}

// A second of moving picture and no sound.
inline bool write_silent_video(const std::string& path) {
    return run_quietly({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                        "-t", "1", "-c:v", "mpeg4", path});
}

// One file of each container, mono, to be damaged and cut.
inline const SoundSpec kContainers[] = {
    {"tone.wav", Codec::pcm16, 16000, 1},   {"tone.flac", Codec::flac, 16000, 1},
    {"tone.mp3", Codec::mp3, 44100, 1},     {"tone.ogg", Codec::vorbis, 44100, 1},
    {"tone.m4a", Codec::aac, 44100, 1},     {"tone.opus", Codec::opus, 48000, 1},
    {"bare.mp3", Codec::mp3_bare, 44100, 1},
};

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

// A 16-bit PCM WAV written by hand, so that its header can say what no
// writer would: any rate and channel count, and a data size other than the
// bytes that follow (`claimed_bytes`, or the real size when negative; the
// RIFF size likewise).
struct OddWav {
    uint32_t rate = 16000;
    uint16_t channels = 1;
    size_t frames = 1600;
    int64_t claimed_bytes = -1;
    int64_t riff_bytes = -1;
};

inline bool write_odd_wav(const std::string& path, const OddWav& w) {
    const uint64_t data = uint64_t{w.frames} * w.channels * 2;
    std::string b = wav_header(false, w.rate, w.channels, data, w.riff_bytes, w.claimed_bytes);
    for (size_t i = 0; i < w.frames; ++i)
        for (uint16_t c = 0; c < w.channels; ++c)
            put_le(b, static_cast<uint16_t>(static_cast<int16_t>(tone(i, c, std::max<int>(1, w.rate)) * 32767)), 2);
    return write_bytes(path, b);
}

}  // namespace transcribe::cli::test
