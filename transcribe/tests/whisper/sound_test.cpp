// Where a window starts and where its segments sit, from the loudness of the
// input's 10 ms frames: shortly before the first sound, never inside a word.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "whisper/sound.hpp"

namespace transcribe::whisper {
namespace {

constexpr int32_t kHop = 160;  // 10 ms at 16 kHz

// Audio built from stretches of tone (amplitude a, 0 for silence), each ms long.
struct Stretch {
    int64_t ms;
    float a;
};
std::vector<float> audio(const std::vector<Stretch>& parts) {
    std::vector<float> pcm;
    for (const Stretch& p : parts)
        for (int64_t i = 0; i < p.ms * 16; ++i) pcm.push_back(p.a * std::sin(0.07f * static_cast<float>(pcm.size())));
    return pcm;
}

FrameLoudness loudness(const std::vector<float>& pcm) { return FrameLoudness(pcm.data(), pcm.size(), kHop); }

SegmentRecord seg(int64_t t0, int64_t t1) {
    SegmentRecord s;
    s.t0_ms = t0;
    s.t1_ms = t1;
    return s;
}

TEST(WhisperSound, AWindowStartsShortlyBeforeItsFirstSound) {
    // 12 s of digital silence, then speech: 0.3 s of it is kept before the sound.
    const auto pcm = audio({{12000, 0}, {2000, 0.3f}, {16000, 0}});
    EXPECT_EQ(window_start(loudness(pcm), 0, 3000), 1200 - kWindowLeadFrames);
    // From inside the silence, and with less quiet than the lead ahead: where it was.
    EXPECT_EQ(window_start(loudness(pcm), 500, 3000), 1200 - kWindowLeadFrames);
    EXPECT_EQ(window_start(loudness(pcm), 1190, 3000), 1190);
    // Sound right away, or none in the window at all: the window stays.
    EXPECT_EQ(window_start(loudness(audio({{3000, 0.3f}})), 0, 3000), 0);
    EXPECT_EQ(window_start(loudness(audio({{30000, 0}})), 0, 3000), 0);
    // The first sound is looked for inside the window only.
    EXPECT_EQ(window_start(loudness(pcm), 0, 1000), 0);
}

TEST(WhisperSound, ASoftOnsetAndANoiseFloor) {
    // A noise floor 50 dB under the speech is quiet; an onset 40 dB under its
    // loudest, running into the speech, is sound.
    const auto floor = audio({{8000, 0.001f}, {1000, 0.003f}, {2000, 0.3f}, {19000, 0.001f}});
    EXPECT_EQ(window_start(loudness(floor), 0, 3000), 800 - kWindowLeadFrames);
    // A floor close under the speech (20 dB) is taken for sound: nothing is skipped.
    EXPECT_EQ(window_start(loudness(audio({{8000, 0.03f}, {2000, 0.3f}, {20000, 0.03f}})), 0, 3000), 0);
}

TEST(WhisperSound, SegmentsNarrowToTheirSound) {
    // 3 s quiet, 1 s of sound, 1 s quiet: the segment the model timed from 0 to 5 s.
    const auto pcm = audio({{3000, 0}, {1000, 0.3f}, {1000, 0}});
    std::vector<SegmentRecord> s{seg(0, 5000)};
    fit_segments(loudness(pcm), s, 0, 0, 5000);
    EXPECT_EQ(s[0].t0_ms, 3000 - 10 * kSegmentLeadFrames);
    EXPECT_EQ(s[0].t1_ms, 4000 + 10 * kSegmentTailFrames);
    // A span that holds no sound keeps its times.
    std::vector<SegmentRecord> quiet{seg(0, 2500)};
    fit_segments(loudness(pcm), quiet, 0, 0, 5000);
    EXPECT_EQ(quiet[0].t0_ms, 0);
    EXPECT_EQ(quiet[0].t1_ms, 2500);
}

TEST(WhisperSound, AStartNeverPassesTheFirstSoundNorAnEndTheLast) {
    // A word that starts softly (40 dB under its loudest) and fades the same way.
    const auto pcm = audio({{2000, 0}, {200, 0.003f}, {800, 0.3f}, {200, 0.003f}, {1800, 0}});
    std::vector<SegmentRecord> s{seg(0, 5000)};
    fit_segments(loudness(pcm), s, 0, 0, 5000);
    EXPECT_LE(s[0].t0_ms, 2000);
    EXPECT_GE(s[0].t1_ms, 3200);
    EXPECT_GE(s[0].t0_ms, 2000 - 10 * kSegmentLeadFrames);
    EXPECT_LE(s[0].t1_ms, 3200 + 10 * kSegmentTailFrames);
}

TEST(WhisperSound, AnEdgeInsideSoundMovesIntoThePauseBesideIt) {
    // Two sentences, the pause between them at 2.0 to 2.5 s; the model put
    // the edge at 1.8 s, inside the first one's last word.
    const auto pcm = audio({{200, 0}, {1800, 0.3f}, {500, 0}, {1500, 0.3f}, {500, 0}});
    std::vector<SegmentRecord> s{seg(0, 1800), seg(1800, 4500)};
    fit_segments(loudness(pcm), s, 0, 0, 4500);
    EXPECT_EQ(s[0].t0_ms, 200 - 10 * kSegmentLeadFrames);
    EXPECT_GE(s[0].t1_ms, 2000);
    EXPECT_LE(s[1].t0_ms, 2500);
    EXPECT_LT(s[0].t1_ms, s[1].t0_ms);
    EXPECT_EQ(s[1].t1_ms, 4000 + 10 * kSegmentTailFrames);
    // Without a pause near it the edge stays where the model put it.
    const auto speech = audio({{200, 0}, {4000, 0.3f}, {300, 0}});
    std::vector<SegmentRecord> t{seg(0, 1800), seg(1800, 4500)};
    fit_segments(loudness(speech), t, 0, 0, 4500);
    EXPECT_EQ(t[0].t1_ms, 1800);
    EXPECT_EQ(t[1].t0_ms, 1800);
}

TEST(WhisperSound, AnEndCuttingThroughSoundRunsOnToItsEnd) {
    // The model ended the segment at 2.5 s; its sound goes on to 3.0 s, then quiet.
    const auto pcm = audio({{1000, 0}, {2000, 0.3f}, {2000, 0}});
    std::vector<SegmentRecord> s{seg(1000, 2500)};
    fit_segments(loudness(pcm), s, 0, 0, 5000);
    EXPECT_EQ(s[0].t1_ms, 3000 + 10 * kSegmentTailFrames);
    // Not when the sound runs on past where the window's decoding stops, or into the next segment.
    std::vector<SegmentRecord> cut{seg(1000, 2500)};
    fit_segments(loudness(pcm), cut, 0, 0, 2800);
    EXPECT_EQ(cut[0].t1_ms, 2500);
    std::vector<SegmentRecord> two{seg(1000, 2500), seg(2700, 4000)};
    fit_segments(loudness(pcm), two, 0, 0, 5000);
    EXPECT_EQ(two[0].t1_ms, 2500);
    EXPECT_EQ(two[1].t0_ms, 2700);
    // And a segment before the window's own keeps its times: it was fitted with its window.
    std::vector<SegmentRecord> earlier{seg(0, 900), seg(1000, 2500)};
    fit_segments(loudness(pcm), earlier, 1, 1000, 5000);
    EXPECT_EQ(earlier[0].t0_ms, 0);
    EXPECT_EQ(earlier[0].t1_ms, 900);
}

TEST(WhisperSound, ALateStartRunsBackToItsSound) {
    // The model started the segment at 1.5 s; its sound starts at 1.0 s, after a segment that ended at 0.5 s.
    const auto pcm = audio({{1000, 0}, {2000, 0.3f}, {2000, 0}});
    std::vector<SegmentRecord> s{seg(0, 500), seg(1500, 3000)};
    fit_segments(loudness(pcm), s, 1, 0, 5000);
    EXPECT_EQ(s[1].t0_ms, 1000 - 10 * kSegmentLeadFrames);
}

}  // namespace
}  // namespace transcribe::whisper
