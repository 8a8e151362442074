// Long audio cut into pieces at its pauses.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cli/engine/chunks.hpp"

namespace transcribe::cli {
namespace {

constexpr int kRate = 16000;

// Loud noise with 0.4 s pauses starting at the given seconds.
std::vector<float> talk(double seconds, const std::vector<double>& pauses) {
    std::vector<float> pcm(static_cast<size_t>(seconds * kRate));
    uint32_t s = 1;
    for (float& v : pcm) {
        s = s * 1664525u + 1013904223u;
        v = 0.5f * (static_cast<float>(s >> 8) / (1 << 23) - 1.0f);
    }
    for (double p : pauses)
        for (size_t i = static_cast<size_t>(p * kRate); i < static_cast<size_t>((p + 0.4) * kRate) && i < pcm.size(); ++i)
            pcm[i] *= 0.001f;
    return pcm;
}

void expect_cover(const std::vector<Span>& spans, size_t n, size_t max_len) {
    ASSERT_FALSE(spans.empty());
    EXPECT_EQ(spans.front().begin, 0u);
    EXPECT_EQ(spans.back().end, n);
    for (size_t i = 0; i < spans.size(); ++i) {
        EXPECT_LT(spans[i].begin, spans[i].end);
        EXPECT_LE(spans[i].end - spans[i].begin, max_len);
        if (i > 0) {
            EXPECT_EQ(spans[i].begin, spans[i - 1].end);
        }
    }
}

TEST(CliChunks, CutsFallInsidePauses) {
    const std::vector<double> pauses{10.0, 24.0, 41.5, 47.0, 70.2};
    const auto pcm = talk(80.0, pauses);
    const ChunkRule rule = rule_for(kRate, 0);
    const auto spans = split_quiet(pcm.data(), pcm.size(), rule);
    expect_cover(spans, pcm.size(), rule.max_len);
    // From 0: pauses in [20, 29] s -> 24; from ~24.2: [44.2, 53.2] -> 47; from ~47.2: [67.2, 76.2] -> 70.2.
    ASSERT_EQ(spans.size(), 4u);
    const double expected[] = {24.0, 47.0, 70.2};
    for (size_t i = 0; i < 3; ++i) {
        const double cut = static_cast<double>(spans[i].end) / kRate;
        EXPECT_GT(cut, expected[i]) << i;
        EXPECT_LT(cut, expected[i] + 0.4) << i;
    }
}

// A model that times nothing is run a phrase at a time: each cut falls just
// before the speech after a pause, none before the shortest phrase.
TEST(CliChunks, PhrasesEndAtTheirPauses) {
    const ChunkRule rule = rule_for(kRate, 0);
    const size_t phrase = 2 * kRate;
    const struct {
        const char* what;
        double seconds;
        std::vector<double> pauses;  // 0.4 s each
        bool more;
        double cut;  // seconds; -1: as first_cut
    } cases[] = {
        {"the first pause that ends past the shortest phrase", 12, {1.0, 3.0, 6.0}, true, 3.2},
        {"a pause of the last samples held", 12, {11.6}, false, 12},
        {"a pause less than a phrase before the end", 5, {3.2}, false, 5},
        {"the same with more to come", 5, {3.2}, true, 3.4},
        {"no pause: to the end of the input", 8, {}, false, 8},
        {"no pause, more to come: as first_cut", 40, {}, true, -1},
        {"no pause in the longest piece: as first_cut", 40, {35.0}, true, -1},
    };
    for (const auto& c : cases) {
        const auto pcm = talk(c.seconds, c.pauses);
        const size_t cut = first_phrase_cut(pcm.data(), pcm.size(), c.more, rule, phrase);
        if (c.cut < 0) {
            EXPECT_EQ(cut, first_cut(pcm.data(), pcm.size(), rule)) << c.what;
        } else {
            EXPECT_NEAR(static_cast<double>(cut) / kRate, c.cut, 0.011) << c.what;
        }
    }
    // Silence led in: the piece of silence ends just before the speech.
    auto pcm = talk(10, {});
    for (size_t i = 0; i < 3 * kRate; ++i) pcm[i] = 0;
    EXPECT_NEAR(static_cast<double>(first_phrase_cut(pcm.data(), pcm.size(), true, rule, phrase)) / kRate, 2.78, 0.011);
}

TEST(CliChunks, ShortOrPauselessAudio) {
    const ChunkRule rule = rule_for(kRate, 0);
    const auto short_pcm = talk(29.0, {});
    EXPECT_EQ(split_quiet(short_pcm.data(), short_pcm.size(), rule).size(), 1u);
    // No pause at all: pieces still keep to the limit and cover everything.
    const auto loud = talk(95.0, {});
    expect_cover(split_quiet(loud.data(), loud.size(), rule), loud.size(), rule.max_len);
    // Digital silence everywhere: cuts at the latest quiet stretch, not at the piece's start.
    const std::vector<float> silence(static_cast<size_t>(61 * kRate), 0.0f);
    const auto spans = split_quiet(silence.data(), silence.size(), rule);
    expect_cover(spans, silence.size(), rule.max_len);
    EXPECT_GT(spans.front().end, static_cast<size_t>(28 * kRate));
}

TEST(CliChunks, AModelsShorterLimitBoundsThePieces) {
    struct Case {
        int64_t max_audio_ms;
        size_t max_len;
    };
    const Case cases[] = {{0, 29 * kRate}, {60000, 29 * kRate}, {25000, 25 * kRate}, {1500, 1500 * kRate / 1000}};
    const auto pcm = talk(70.0, {5.0, 22.0, 47.0});
    for (const Case& c : cases) {
        const ChunkRule rule = rule_for(kRate, c.max_audio_ms);
        EXPECT_EQ(rule.max_len, c.max_len) << c.max_audio_ms;
        expect_cover(split_quiet(pcm.data(), pcm.size(), rule), pcm.size(), c.max_len);
    }
}

}  // namespace
}  // namespace transcribe::cli
