// Reading audio files of every kind into mono samples at 16 kHz.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "cli/audio.hpp"
#include "sound_files.hpp"

namespace transcribe::cli {
namespace {

using test::kSoundKinds;
using test::TempDir;

TEST(CliAudio, EveryKindComesOutAsTheMixedToneAt16k) {
    TempDir dir("kinds");
    for (const auto& spec : kSoundKinds) {
        SCOPED_TRACE(spec.name);
        const size_t frames = static_cast<size_t>(spec.rate) * 3 / 2;  // 1.5 s
        ASSERT_TRUE(test::write_sound(dir / spec.name, spec, frames));
        const auto audio = read_audio(dir / spec.name, 16000);
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_EQ(audio->source_rate, spec.rate);
        EXPECT_EQ(audio->source_channels, spec.channels);
        EXPECT_EQ(audio->samples.size(), 24000u);
        // The mix of 0.4 and 0.2 (or the single 0.4) at 440 Hz, away from the ends;
        // lossy codecs may shift it in time a little, so compare energy, not samples.
        const double amp = spec.channels == 2 ? 0.3 : 0.4;
        double sum = 0;
        for (size_t i = 4000; i < 20000; ++i) sum += double(audio->samples[i]) * audio->samples[i];
        const double rms = std::sqrt(sum / 16000);
        EXPECT_NEAR(rms, amp / std::sqrt(2.0), 0.02 * amp);
        // And a lossless file keeps the tone's phase.
        if (spec.format != (SF_FORMAT_OGG | SF_FORMAT_VORBIS) && spec.format != test::kMp3) {
            double err = 0;
            for (size_t i = 4000; i < 20000; ++i) {
                const double t = static_cast<double>(i) / 16000;
                err = std::max(err, std::abs(audio->samples[i] - amp * std::sin(2 * M_PI * 440 * t)));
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
        const test::SoundSpec spec{"x.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, 1};
        ASSERT_TRUE(test::write_sound(dir / "x.wav", spec, c.frames));
        const auto audio = read_audio(dir / "x.wav", 16000);
        ASSERT_TRUE(audio) << audio.error();
        EXPECT_NEAR(static_cast<double>(audio->samples.size()), static_cast<double>(c.expected), 1.0);
    }
}

TEST(CliAudio, EmptyAndNonAudioFiles) {
    TempDir dir("odd");
    ASSERT_TRUE(test::write_sound(dir / "empty.wav", kSoundKinds[0], 0));
    const auto empty = read_audio(dir / "empty.wav", 16000);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->samples.empty());

    std::ofstream(dir / "notes.wav") << "these are words, not sound\n";
    std::ofstream(dir / "zero.wav");
    for (const char* name : {"notes.wav", "zero.wav", "missing.wav"}) {
        const auto bad = read_audio(dir / name, 16000);
        ASSERT_FALSE(bad) << name;
        EXPECT_EQ(bad.error().rfind("cannot read audio: ", 0), 0u) << bad.error();
        EXPECT_GT(bad.error().size(), std::string("cannot read audio: ").size()) << bad.error();
    }
}

}  // namespace
}  // namespace transcribe::cli
