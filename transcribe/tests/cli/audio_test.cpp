// Reading audio files of every kind, a block at a time, into mono samples at
// 16 kHz; refusing the impossible ones before reading them; saying when a
// file holds less than its header or container promised.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <thread>

#include "cli/audio/reader.hpp"
#include "sound_files.hpp"

namespace transcribe::cli {
namespace {

using test::kContainers;
using test::kSoundKinds;
using test::TempDir;

constexpr size_t kRate = 16000;

struct Read {
    std::vector<float> samples;
    std::optional<std::string> shortfall;
    std::string error;  // from open or read
    std::vector<std::string> notes;
};

Read read_all(const std::string& path, size_t want = size_t{1} << 16, double max_seconds = kDefaultMaxSeconds,
              int stream = kDefaultAudioStream) {
    Read r;
    auto source = AudioSource::open(path, kRate, max_seconds, stream);
    if (!source) {
        r.error = source.error();
        return r;
    }
    for (;;) {
        const size_t before = r.samples.size();
        auto got = source->read(want, r.samples);
        if (!got) {
            r.error = got.error();
            return r;
        }
        EXPECT_EQ(*got, r.samples.size() - before);
        EXPECT_LE(*got, want);
        if (*got == 0) break;
    }
    r.shortfall = source->shortfall();
    r.notes = source->take_notes();
    return r;
}

// Standard input fed from `bytes` through a real pipe while `fn` runs.
template <class Fn>
Read with_piped_stdin(const std::string& bytes, Fn fn) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    const int saved = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    std::thread writer([&bytes, out = p[1]] {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(out, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;  // the reader gave up
            done += static_cast<size_t>(n);
        }
        ::close(out);
    });
    Read r = fn();
    ::dup2(saved, 0);  // closes the pipe's reading end, so a writer still writing stops
    ::close(saved);
    writer.join();
    return r;
}

double rms(const std::vector<float>& pcm, size_t from, size_t to) {
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(pcm[i]) * pcm[i];
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Each second's beep where it should be: loud in its first fifth of a second, quiet in its second half.
void expect_beeps(const std::vector<float>& pcm, int first, int last) {
    for (int k = first; k <= last; ++k) {
        SCOPED_TRACE("second " + std::to_string(k));
        const size_t at = static_cast<size_t>(k) * kRate;
        ASSERT_LE(at + kRate, pcm.size());
        EXPECT_GT(rms(pcm, at + kRate / 20, at + kRate / 5), 0.2);
        EXPECT_LT(rms(pcm, at + kRate / 2, at + kRate * 9 / 10), 0.02);
    }
}

TEST(CliAudio, EveryKindComesOutAsTheMixedToneAt16k) {
    TempDir dir("kinds");
    for (const auto& spec : kSoundKinds) {
        SCOPED_TRACE(spec.name);
        const size_t frames = static_cast<size_t>(spec.rate) * 3 / 2;  // 1.5 s
        ASSERT_TRUE(test::write_sound(dir / spec.name, spec, frames));
        auto source = AudioSource::open(dir / spec.name, kRate, kDefaultMaxSeconds);
        ASSERT_TRUE(source) << source.error();
        // Opus decodes at 48 kHz whatever rate it was made from.
        EXPECT_EQ(source->source_rate(), spec.codec == test::Codec::opus ? 48000 : spec.rate);
        EXPECT_EQ(source->source_channels(), spec.channels);
        const Read audio = read_all(dir / spec.name);
        ASSERT_EQ(audio.error, "");
        EXPECT_EQ(audio.shortfall, std::nullopt);
        EXPECT_EQ(audio.notes, std::vector<std::string>{});
        // Lossy codecs pad or trim their first and last frames a little.
        if (test::lossless(spec.codec))
            EXPECT_EQ(audio.samples.size(), 24000u);
        else
            EXPECT_NEAR(static_cast<double>(audio.samples.size()), 24000.0, 320.0);
        // The mix of 0.4 and 0.2 (or the single 0.4) at 440 Hz, away from the ends;
        // lossy codecs may shift it in time a little, so compare energy, not samples.
        const double amp = spec.channels == 2 ? 0.3 : 0.4;
        EXPECT_NEAR(rms(audio.samples, 4000, 20000), amp / std::sqrt(2.0), 0.02 * amp);
        // And a lossless file keeps the tone's phase.
        if (test::lossless(spec.codec)) {
            double err = 0;
            for (size_t i = 4000; i < 20000; ++i) {
                const double t = static_cast<double>(i) / kRate;
                err = std::max(err, std::abs(audio.samples[i] - amp * std::sin(2 * M_PI * 440 * t)));
            }
            EXPECT_LT(err, 0.01);
        }
    }
}

TEST(CliAudio, LengthFollowsTheRateRatio) {
    TempDir dir("lengths");
    struct Case {
        int rate;
        size_t frames, expected;
    };
    const Case cases[] = {{44100, 44100, 16000}, {44100, 1, 0}, {48000, 4801, 1600}, {22050, 220500, 160000},
                          {11025, 7, 10},       {16000, 5, 5},  {96000, 96000 * 31, 16000 * 31}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames");
        const test::SoundSpec spec{"x.wav", test::Codec::pcm16, c.rate, 1};
        ASSERT_TRUE(test::write_sound(dir / "x.wav", spec, c.frames));
        const Read audio = read_all(dir / "x.wav");
        ASSERT_EQ(audio.error, "");
        EXPECT_NEAR(static_cast<double>(audio.samples.size()), static_cast<double>(c.expected), 1.0);
    }
}

TEST(CliAudio, SmallBlocksGiveTheSameSamplesAsLargeOnes) {
    TempDir dir("blocks");
    for (const auto& spec : kSoundKinds) {
        SCOPED_TRACE(spec.name);
        ASSERT_TRUE(test::write_sound(dir / spec.name, spec, static_cast<size_t>(spec.rate) * 5 / 2));
        const Read whole = read_all(dir / spec.name, size_t{1} << 22);
        ASSERT_EQ(whole.error, "");
        for (size_t want : {size_t{1}, size_t{37}, size_t{4096}, size_t{464000}}) {
            SCOPED_TRACE(want);
            const Read blocks = read_all(dir / spec.name, want);
            ASSERT_EQ(blocks.error, "");
            EXPECT_EQ(blocks.samples, whole.samples);
        }
    }
}

TEST(CliAudio, ImpossibleHeadersAreRefusedBeforeTheAudioIsRead) {
    TempDir dir("impossible");
    struct Case {
        const char* name;
        test::OddWav wav;
        double max_seconds;
        const char* error;
    };
    const Case cases[] = {
        // 240 KB that a 1 Hz rate would make 33 hours.
        {"one_hz", {1, 1, 120000}, kDefaultMaxSeconds, "the header gives a sample rate of 1 Hz, outside 1 to 768 kHz"},
        // FFmpeg's wav demuxer refuses this one itself, without saying why.
        {"zero_hz", {0, 1, 1600}, kDefaultMaxSeconds, "the header gives a sample rate of 0 Hz"},
        {"800k", {800000, 1, 1600}, kDefaultMaxSeconds,
         "the header gives a sample rate of 800000 Hz, outside 1 to 768 kHz"},
        {"no_channels", {16000, 0, 0, 3200}, kDefaultMaxSeconds, "the header gives 0 channels"},
        {"5000_channels", {16000, 5000, 2}, kDefaultMaxSeconds,
         "the header gives 5000 channels, more than the 512 FFmpeg decodes"},
        {"513_channels", {16000, 513, 2}, kDefaultMaxSeconds,
         "the header gives 513 channels, more than the 512 FFmpeg decodes"},
        // sox's mark for an unknown length is not 18.6 h of audio.
        {"too_long_with_a_mark_beside", {16000, 1, 32000, -1, 0x7FFFF000}, 1.0,
         "the header gives 2 s of audio, past the 1 s limit (--max-duration)"},
        {"too_long", {16000, 1, 32000}, 1.0, "the header gives 2 s of audio, past the 1 s limit (--max-duration)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test::write_odd_wav(dir / c.name, c.wav));
        const auto source = AudioSource::open(dir / c.name, kRate, c.max_seconds);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error(), c.error);
    }
    // A FLAC's STREAMINFO count is checked the same way.
    // A FLAC's STREAMINFO count and an M4A's index are checked the same way.
    for (const test::SoundSpec spec : {test::SoundSpec{"long.flac", test::Codec::flac, 48000, 1},
                                       test::SoundSpec{"long.m4a", test::Codec::aac, 16000, 1}}) {
        SCOPED_TRACE(spec.name);
        ASSERT_TRUE(test::write_sound(dir / spec.name, spec, static_cast<size_t>(spec.rate) * 90));
        const auto source = AudioSource::open(dir / spec.name, kRate, 60);
        ASSERT_FALSE(source);
        EXPECT_EQ(source.error(), "the header gives 1.5 min of audio, past the 1 min limit (--max-duration)");
    }
}

TEST(CliAudio, FiveHundredChannelsReadInBlocksOfSamples) {
    TempDir dir("channels");
    ASSERT_TRUE(test::write_odd_wav(dir / "many.wav", {16000, 512, 1600}));
    const Read audio = read_all(dir / "many.wav");
    ASSERT_EQ(audio.error, "");
    ASSERT_EQ(audio.samples.size(), 1600u);
    EXPECT_EQ(audio.shortfall, std::nullopt);
    // Channel 0 at 0.4, the other 511 at 0.2.
    const double amp = (0.4 + 511 * 0.2) / 512;
    for (size_t i = 0; i < 1600; i += 97)
        EXPECT_NEAR(audio.samples[i], amp * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate), 1e-3) << i;
}

// Sizes that streaming writers leave: the data runs to the end of the input.
TEST(CliAudio, AWavOfUnknownLengthIsReadToItsEndOrTheLimit) {
    TempDir dir("unknown_length");
    std::signal(SIGPIPE, SIG_IGN);  // the refused stream's writer finds its reader gone
    struct Case {
        const char* name;
        int64_t riff, data;
    };
    const Case cases[] = {{"sox_pipe", 0x7FFFF024, 0x7FFFF000}, {"zeros", 0, 0},
                          {"all_ones", 0xFFFFFFFF, 0xFFFFFFFF}, {"riff_ones", 0xFFFFFFFF, 0x7FFFF000 - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / c.name;
        ASSERT_TRUE(test::write_odd_wav(path, {16000, 1, 16000 * 5, c.data, c.riff}));
        const std::string bytes = test::read_bytes(path);
        for (const bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "on a pipe" : "from the file");
            const auto read = [&](double limit) {
                return piped ? with_piped_stdin(bytes, [&] { return read_all("-", size_t{1} << 16, limit); })
                             : read_all(path, size_t{1} << 16, limit);
            };
            const Read whole = read(kDefaultMaxSeconds);
            ASSERT_EQ(whole.error, "");
            EXPECT_EQ(whole.samples.size(), 5 * kRate);
            EXPECT_EQ(whole.shortfall, std::nullopt);
            EXPECT_EQ(read(2.0).error, "the audio runs past the 2 s limit (--max-duration)");
        }
        auto source = AudioSource::open(path, kRate, kDefaultMaxSeconds);
        ASSERT_TRUE(source);
        EXPECT_EQ(source->header_seconds(), 0.0);
    }
    // Any other size past the end is a cut file, as it always was; a marked
    // RIFF size beside a data size that holds is whole.
    ASSERT_TRUE(test::write_odd_wav(dir / "cut.wav", {16000, 1, 16000 * 2, 16000 * 2 * 10}));
    EXPECT_EQ(read_all(dir / "cut.wav").shortfall, "read 2.0 of 10.0 s (damaged or truncated)");
    ASSERT_TRUE(test::write_odd_wav(dir / "riff_zero.wav", {16000, 1, 16000 * 2, -1, 0}));
    const Read riff_zero = read_all(dir / "riff_zero.wav");
    EXPECT_EQ(riff_zero.samples.size(), 2 * kRate);
    EXPECT_EQ(riff_zero.shortfall, std::nullopt);
    EXPECT_EQ(read_all(dir / "riff_zero.wav", size_t{1} << 16, 1.0).error,
              "the header gives 2 s of audio, past the 1 s limit (--max-duration)");
}

std::string one_decimal(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

// "read S of T s (damaged or truncated)" with T as given; S back, or -1 when the line is otherwise.
double read_of(const std::optional<std::string>& line, double total) {
    double s = 0;
    if (!line || std::sscanf(line->c_str(), "read %lf", &s) != 1) return -1;
    return *line == "read " + one_decimal(s) + " of " + one_decimal(total) + " s (damaged or truncated)" ? s : -1;
}

bool beeps_file(const std::string& path, const test::SoundSpec& spec, int seconds) {
    return test::write_beeps(path, spec, static_cast<size_t>(spec.rate) * seconds);
}

TEST(CliAudio, DamagedFilesKeepTheirLengthAndSaySo) {
    TempDir dir("damaged");
    for (const auto& spec : kContainers) {
        SCOPED_TRACE(spec.name);
        // PCM noise is only noise: nothing in a WAV shows it.
        const bool tells = spec.codec != test::Codec::pcm16;
        const int seconds = spec.codec == test::Codec::pcm16 || spec.codec == test::Codec::flac ? 8 : 30;
        const std::string path = dir / spec.name;
        ASSERT_TRUE(beeps_file(path, spec, seconds));
        ASSERT_TRUE(test::damage_middle(path));
        const Read audio = read_all(path);
        ASSERT_EQ(audio.error, "");
        // The stretch lost comes out as silence, so the rest keeps its time.
        EXPECT_NEAR(static_cast<double>(audio.samples.size()) / kRate, seconds, 0.05);
        expect_beeps(audio.samples, seconds - 3, seconds - 1);
        if (!tells) {
            EXPECT_EQ(audio.shortfall, std::nullopt);
            continue;
        }
        if (spec.codec == test::Codec::mp3_bare) {
            // No frame count: the line cannot give the whole length.
            const std::string line = audio.shortfall.value_or("");
            EXPECT_EQ(line.rfind("read ", 0), 0u) << line;
            EXPECT_TRUE(line.ends_with(" s; a stretch that does not decode is left as silence (damaged or truncated)"))
                << line;
            continue;
        }
        const double s = read_of(audio.shortfall, seconds);
        EXPECT_GT(s, 0.6 * seconds) << audio.shortfall.value_or("nothing");
        EXPECT_LT(s, seconds);
    }
}

TEST(CliAudio, TruncatedFilesGiveWhatTheyHoldAndSaySo) {
    TempDir dir("truncated");
    for (const auto& spec : kContainers) {
        SCOPED_TRACE(spec.name);
        const bool ogg = spec.codec == test::Codec::vorbis || spec.codec == test::Codec::opus;
        const int seconds = ogg ? 30 : 10;  // enough for the cut to fall among the codec's pages
        const std::string path = dir / spec.name;
        ASSERT_TRUE(beeps_file(path, spec, seconds));
        ASSERT_TRUE(test::truncate_to(path, 0.55));
        const Read audio = read_all(path);
        ASSERT_EQ(audio.error, "");
        const double got = static_cast<double>(audio.samples.size()) / kRate;
        EXPECT_GT(got, 0.3 * seconds);
        EXPECT_LT(got, 0.7 * seconds);
        expect_beeps(audio.samples, 0, 2);
        if (spec.codec == test::Codec::mp3_bare) {
            // Neither a length nor the decoder tells: FFmpeg decodes a last frame cut short.
            EXPECT_EQ(audio.shortfall, std::nullopt);
        } else if (ogg) {
            // FFmpeg takes the length from the last whole page; no page marks the end.
            EXPECT_EQ(audio.shortfall,
                      "read " + one_decimal(got) + " s; the stream stops before its last page (damaged or truncated)");
        } else {
            EXPECT_NEAR(read_of(audio.shortfall, seconds), got, 0.15) << audio.shortfall.value_or("nothing");
        }
    }
    // An MP4 whose index was to come after the audio has nothing to read by.
    ASSERT_TRUE(test::write_sound(dir / "video.mp4", kSoundKinds[7], 48000 * 4));
    ASSERT_TRUE(test::truncate_to(dir / "video.mp4", 0.5));
    const Read video = read_all(dir / "video.mp4");
    EXPECT_EQ(video.error, "looks like QuickTime / MOV but cannot be read (invalid data found when processing input): "
                           "damaged or truncated");
}

TEST(CliAudio, WhatIsNotAudioSaysWhy) {
    TempDir dir("not_audio");
    std::filesystem::create_directories(dir.path / "folder.wav");
    test::write_bytes(dir / "notes.wav", "these are words, not sound\n");
    test::write_bytes(dir / "zero.wav", "");
    ASSERT_TRUE(test::write_silent_video(dir / "silent.mp4"));
    ASSERT_TRUE(test::run_quietly({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc=size=16x16", "-frames:v", "1", dir / "picture.png"}));
    // Lists that name other files or URLs: the reader reads the input it is given and nothing else.
    ASSERT_TRUE(test::write_sound(dir / "real.wav", kSoundKinds[5], 16000));
    test::write_bytes(dir / "list.ffconcat", "ffconcat version 1.0\nfile real.wav\n");
    test::write_bytes(dir / "list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nfile://" + dir / "real.wav" +
                                             "\n#EXT-X-ENDLIST\n");
    struct Case {
        const char* name;
        const char* error;  // the whole clause, or its start when it ends in "("
    };
    const Case cases[] = {
        {"folder.wav", "is a folder, not an audio file"},
        {"missing.wav", "no such file"},
        {"zero.wav", "is empty, not an audio file"},
        {"notes.wav", "is not an audio file FFmpeg reads ("},
        {"silent.mp4", "holds no audio stream (a video without sound?)"},
        {"picture.png", "is a picture (piped png sequence), not audio"},
        {"list.ffconcat", "is a list of other files or streams (Virtual concatenation script), not an audio file"},
        {"list.m3u8", "is a list of other files or streams (Apple HTTP Live Streaming), not an audio file"},
        {"no/such/dir.wav", "no such file"},
        {"notes.wav/x.wav", "cannot be read: not a directory"},
    };
    // From the folder, where the concat demuxer finds the file its list names.
    struct Back {
        std::filesystem::path cwd = std::filesystem::current_path();
        ~Back() { std::filesystem::current_path(cwd); }
    } back;
    std::filesystem::current_path(dir.path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto source = AudioSource::open(dir / c.name, kRate, kDefaultMaxSeconds);
        ASSERT_FALSE(source);
        const std::string want = c.error;
        if (want.ends_with("(")) {
            EXPECT_EQ(source.error().rfind(want, 0), 0u) << source.error();
            EXPECT_GT(source.error().size(), want.size() + 3) << source.error();  // with FFmpeg's reason
        } else {
            EXPECT_EQ(source.error(), want);
        }
    }
    // A WAV with no frames is empty audio, not an error.
    ASSERT_TRUE(test::write_sound(dir / "empty.wav", kSoundKinds[0], 0));
    const Read empty = read_all(dir / "empty.wav");
    EXPECT_EQ(empty.error, "");
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(empty.shortfall, std::nullopt);
}

TEST(CliAudio, StandardInputReadsLikeTheFile) {
    TempDir dir("stdin");
    std::signal(SIGPIPE, SIG_IGN);  // the refused stream's writer finds its reader gone
    for (const auto& spec : kSoundKinds) {
        SCOPED_TRACE(spec.name);
        const std::string path = dir / spec.name;
        ASSERT_TRUE(test::write_sound(path, spec, static_cast<size_t>(spec.rate) * 2));
        const Read file = read_all(path);
        ASSERT_EQ(file.error, "");
        const Read piped = with_piped_stdin(test::read_bytes(path), [] { return read_all("-"); });
        ASSERT_EQ(piped.error, "");
        EXPECT_EQ(piped.samples, file.samples);
        EXPECT_EQ(piped.shortfall, std::nullopt);
        // A file given as standard input is read where it lies.
        const int fd = ::open(path.c_str(), O_RDONLY);
        const int saved = ::dup(0);
        ::dup2(fd, 0);
        ::close(fd);
        const Read redirected = read_all("-");
        ::dup2(saved, 0);
        ::close(saved);
        EXPECT_EQ(redirected.samples, file.samples);
    }
    // A cut FLAC on a pipe says so as it would from the file.
    const test::SoundSpec flac{"", test::Codec::flac, 16000, 1};
    ASSERT_TRUE(test::write_sound(dir / "cut.flac", flac, 16000 * 8));
    ASSERT_TRUE(test::truncate_to(dir / "cut.flac", 0.5));
    const Read cut = with_piped_stdin(test::read_bytes(dir / "cut.flac"), [] { return read_all("-"); });
    EXPECT_EQ(cut.shortfall, read_all(dir / "cut.flac").shortfall);
    EXPECT_GT(read_of(cut.shortfall, 8), 3.0);
}

// A stream is read as it comes, never held, unless its container must seek.
TEST(CliAudio, AStreamIsReadAsItComes) {
    TempDir dir("endless");
    std::signal(SIGPIPE, SIG_IGN);  // the writer finds its reader gone
    // An MP4 with its index at its end, past 4 MB of picture.
    ASSERT_TRUE(test::ffmpeg({"-f", "lavfi", "-t", "2", "-i", "testsrc=size=640x480:rate=25,noise=alls=100:allf=t",
                              "-f", "lavfi", "-t", "2", "-i", "sine=frequency=440", "-c:v", "mpeg4", "-q:v", "1",
                              "-c:a", "aac", dir / "big.mp4"}));
    ASSERT_GT(std::filesystem::file_size(dir / "big.mp4"), 5'000'000u);
    struct Case {
        const char* name;
        std::string bytes;
        double max_seconds;
        const char* error;  // the whole clause, or its start when it ends in "("
    };
    const Case cases[] = {
        // /dev/zero, say: refused once the probe has seen it.
        {"zeros", std::string(64 << 20, '\0'), kDefaultMaxSeconds, "is not an audio file FFmpeg reads ("},
        // A WAV of no stated length that goes on and on.
        {"endless wav", test::wav_header(false, 16000, 1, 0, 0, 0) + std::string(64 << 20, '\0'), 10.0,
         "the audio runs past the 10 s limit (--max-duration)"},
        {"mp4 held whole", test::read_bytes(dir / "big.mp4"), 1.0,
         "the stream passes 4 MB, the most held in memory; give it as a file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Read r = with_piped_stdin(c.bytes, [&] { return read_all("-", 4096, c.max_seconds); });
        const std::string want = c.error;
        if (want.ends_with("("))
            EXPECT_EQ(r.error.rfind(want, 0), 0u) << r.error;
        else
            EXPECT_EQ(r.error, want);
    }
    // Within its cap the MP4 reads as from the file.
    const Read piped = with_piped_stdin(test::read_bytes(dir / "big.mp4"), [] { return read_all("-"); });
    ASSERT_EQ(piped.error, "");
    EXPECT_EQ(piped.samples, read_all(dir / "big.mp4").samples);
}

// Only the containers and codecs of audio and of videos are opened, not
// every format FFmpeg knows.
TEST(CliAudio, OtherFormatsAreRefusedByName) {
    TempDir dir("refused");
    ASSERT_TRUE(test::write_sound(dir / "tone.wav", kSoundKinds[5], 16000));
    ASSERT_TRUE(test::ffmpeg({"-i", dir / "tone.wav", "-f", "au", dir / "tone.au"}));
    ASSERT_TRUE(test::ffmpeg({"-i", dir / "tone.wav", "-c:a", "wavpack", dir / "wavpack.mkv"}));
    // A ProTracker module: one sample, one pattern that plays it.
    std::string mod = std::string("tone") + std::string(16, '\0');
    mod += "beep" + std::string(18, '\0') + std::string("\x07\xd0\x00\x40\x00\x00\x00\x01", 8);
    for (int i = 0; i < 30; ++i) mod += std::string(22, '\0') + std::string("\0\0\0\0\0\0\0\x01", 8);
    mod += std::string("\x01\x7f", 2) + std::string(128, '\0') + "M.K.";
    std::string pattern(1024, '\0');
    for (int row = 0; row < 64; row += 8) pattern.replace(static_cast<size_t>(row) * 16, 4, "\x10\xd6\x00\x00", 4);
    mod += pattern;
    for (int i = 0; i < 4000; ++i) mod += static_cast<char>(60 * std::sin(i * 0.3));
    test::write_bytes(dir / "song.mod", mod);
    const std::string reads = std::string(", not a kind of file transcribe-cli reads (WAV, AIFF, CAF, FLAC, Ogg, MP3, "
                                          "AAC, M4A, MP4, MOV, 3GP, MKV, WebM, WMA, WMV, AMR, AVI and MPEG-TS)");
    const std::pair<const char*, std::string> cases[] = {
        {"song.mod", "looks like Tracker formats (libopenmpt)" + reads},
        {"tone.au", "looks like Sun AU" + reads},
        {"wavpack.mkv", "holds audio in wavpack, which transcribe-cli does not decode"},
    };
    for (const auto& [name, error] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_all(dir / name).error, error);
    }
}

// The audio's own length is what it is held to, not the container's.
TEST(CliAudio, APictureThatRunsPastTheSoundLeavesTheSoundWhole) {
    TempDir dir("picture");
    const test::SoundSpec spec{"", test::Codec::pcm16, 48000, 1};
    ASSERT_TRUE(test::write_sound(dir / "sound.wav", spec, 48000 * 3));
    struct Case {
        const char* name;
        const char* picture_seconds;
        std::vector<std::string> codecs;
    };
    const Case cases[] = {
        {"long.mkv", "7", {"-c:v", "mpeg4", "-c:a", "flac"}},
        {"long.webm", "7", {"-c:v", "libvpx", "-c:a", "libopus"}},
        {"just_past.webm", "3.1", {"-c:v", "libvpx", "-c:a", "libopus"}},
        {"long.mp4", "7", {"-c:v", "mpeg4", "-c:a", "aac"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-f", "lavfi", "-t", c.picture_seconds, "-i", "testsrc=size=64x48:rate=10",
                                      "-i", dir / "sound.wav"};
        args.insert(args.end(), c.codecs.begin(), c.codecs.end());
        args.push_back(dir / c.name);
        ASSERT_TRUE(test::ffmpeg(args));
        const Read r = read_all(dir / c.name);
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.shortfall, std::nullopt);
        EXPECT_NEAR(static_cast<double>(r.samples.size()) / kRate, 3.0, 0.03);
    }
    // Cut short, the sound still says so: by Matroska's own length of the track.
    ASSERT_TRUE(test::truncate_to(dir / "long.mkv", 0.5));
    const Read cut = read_all(dir / "long.mkv");
    ASSERT_EQ(cut.error, "");
    EXPECT_GT(read_of(cut.shortfall, 3.0), 0.5) << cut.shortfall.value_or("nothing");
}

// Of several audio streams, the one flagged default, as FFmpeg's own program
// takes it; --audio-stream picks another.
TEST(CliAudio, TheDefaultAudioStreamIsReadAndTheOthersNamed) {
    TempDir dir("streams");
    ASSERT_TRUE(test::write_sound(dir / "two_s.wav", kSoundKinds[5], 16000 * 2));
    ASSERT_TRUE(test::write_sound(dir / "three_s.wav", kSoundKinds[5], 16000 * 3));
    const auto two_tracks = [&](const std::string& name, const std::string& first, const std::string& second) {
        return test::ffmpeg({"-i", dir / "two_s.wav", "-i", dir / "three_s.wav", "-map", "0:a", "-map", "1:a", "-c:a",
                             "flac", "-metadata:s:a:0", "language=fre", "-metadata:s:a:1", "language=eng",
                             "-disposition:a:0", first, "-disposition:a:1", second, dir / name});
    };
    ASSERT_TRUE(two_tracks("second_default.mkv", "0", "default"));
    ASSERT_TRUE(two_tracks("none_default.mkv", "0", "0"));
    ASSERT_TRUE(test::write_sound(dir / "video.mp4", kSoundKinds[7], 48000));
    struct Case {
        const char* name;
        int stream;
        double seconds;  // 0 where it is refused
        std::string said;  // the note, or the error
    };
    const Case cases[] = {
        {"second_default.mkv", kDefaultAudioStream, 3,
         "holds 2 audio streams: reading stream 1 (eng), the default, not 0 (fre) (--audio-stream N picks one)"},
        {"none_default.mkv", kDefaultAudioStream, 2,
         "holds 2 audio streams: reading stream 0 (fre), the first, not 1 (eng) (--audio-stream N picks one)"},
        {"second_default.mkv", 0, 2, ""},
        {"second_default.mkv", 1, 3, ""},
        {"second_default.mkv", 2, 0, "--audio-stream 2: there is no stream 2 (its audio streams: 0, 1)"},
        {"video.mp4", 0, 0, "--audio-stream 0: stream 0 is video, not audio (its audio streams: 1)"},
        {"video.mp4", 1, 1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " stream " + std::to_string(c.stream));
        const Read r = read_all(dir / c.name, size_t{1} << 16, kDefaultMaxSeconds, c.stream);
        if (c.seconds == 0) {
            EXPECT_EQ(r.error, c.said);
            continue;
        }
        ASSERT_EQ(r.error, "");
        EXPECT_EQ(r.shortfall, std::nullopt);
        EXPECT_NEAR(static_cast<double>(r.samples.size()) / kRate, c.seconds, 0.03);
        EXPECT_EQ(r.notes, c.said.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.said});
    }
}

// Float samples that are no sound are damage, and a float file written at
// 16-bit scale is read at that scale.
TEST(CliAudio, FloatSamplesOutOfScale) {
    TempDir dir("floats");
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    using Signal = std::function<float(size_t, int, int)>;
    struct Case {
        const char* name;
        Signal signal;
        double amp;  // the tone's, as read
        std::optional<std::string> shortfall;
        std::string note;  // its start
    };
    const Case cases[] = {
        {"nan", [&](size_t i, int c, int r) { return i == 16000 ? nan : test::tone(i, c, r); }, 0.4,
         "read 3.0 s; 1 sample NaN, infinite or past any scale, at 1.00 s, left as silence (damaged)", ""},
        {"infinities",
         [&](size_t i, int c, int r) {
             return i == 16000 ? inf : i == 32000 ? -inf : i == 32001 ? 1e30f : test::tone(i, c, r);
         },
         0.4, "read 3.0 s; 3 samples NaN, infinite or past any scale, the first at 1.00 s, left as silence (damaged)",
         ""},
        {"sixteen_bit_scale", [](size_t i, int c, int r) { return std::round(test::tone(i, c, r) * 32767); }, 0.4,
         std::nullopt, "its float samples reach 13107, far past full scale (1.0): read at 16-bit scale"},
        // Silence first, and the quietest whole numbers, tell nothing.
        {"sixteen_bit_after_silence",
         [](size_t i, int c, int r) {
             return i < 8000 ? (i % 100 == 0 ? 1.0f : 0.0f) : std::round(test::tone(i, c, r) * 32767);
         },
         0.4, std::nullopt, "its float samples reach 13107, far past full scale (1.0): read at 16-bit scale"},
        // Hot, but at full scale 1.0.
        {"hot", [](size_t i, int c, int r) { return 3.75f * test::tone(i, c, r); }, 1.5, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".wav");
        ASSERT_TRUE(test::write_bytes(path, test::wav_bytes(true, 16000, 1, 16000 * 3, c.signal)));
        const Read r = read_all(path);
        ASSERT_EQ(r.error, "");
        ASSERT_EQ(r.samples.size(), 3 * kRate);
        EXPECT_EQ(r.shortfall, c.shortfall);
        ASSERT_EQ(r.notes.size(), c.note.empty() ? 0u : 1u);
        if (!c.note.empty()) {
            EXPECT_EQ(r.notes[0].rfind(c.note, 0), 0u) << r.notes[0];
        }
        EXPECT_NEAR(rms(r.samples, kRate, 3 * kRate), c.amp / std::sqrt(2.0), 0.01 * c.amp);
        for (const float v : r.samples) ASSERT_TRUE(std::isfinite(v));
    }
}

}  // namespace
}  // namespace transcribe::cli
