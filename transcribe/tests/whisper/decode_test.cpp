// Decoding rules on hand-made logits rows and token lists.
#include "whisper/decode.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <limits>
#include <vector>

namespace transcribe::whisper {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// A toy layout: text 0..9, eot 10, no-timestamps 11, timestamps 12..19.
constexpr int32_t kV = 20, kEot = 10, kNoTs = 11, kTs = 12;

std::vector<float> flat() { return std::vector<float>(kV, 0.0f); }

std::vector<int32_t> allowed(const std::vector<float>& l) {
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < kV; ++i)
        if (l[i] != -kInf) ids.push_back(i);
    return ids;
}

TEST(TimestampRules, WhatMayFollow) {
    struct Case {
        const char* name;
        std::vector<int32_t> seq;
        int32_t max_initial;
        std::vector<int32_t> want;
    };
    const Case cases[] = {
        {"first token: early timestamps only", {}, 2, {12, 13, 14}},
        {"first token without a limit", {}, -1, {12, 13, 14, 15, 16, 17, 18, 19}},
        {"after an opening timestamp: text or eot", {12}, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"after text and a timestamp: a later timestamp or eot", {12, 3, 15}, -1, {10, 15, 16, 17, 18, 19}},
        {"after a closed pair: text only", {12, 3, 15, 15}, -1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = flat();
        l[kTs] = -5.0f;  // keep the timestamp mass below the text so step 6 stays out of the way
        for (int32_t i = kTs; i < kV; ++i) l[i] = -5.0f;
        apply_timestamp_rules(l.data(), c.seq.data(), c.seq.data() + c.seq.size(), true, kNoTs, kTs, kV, kEot, c.max_initial);
        EXPECT_EQ(allowed(l), c.want);
    }
    auto l = flat();
    const std::vector<int32_t> seq{12};
    apply_timestamp_rules(l.data(), seq.data(), seq.data() + 1, false, kNoTs, kTs, kV, kEot, 2);
    EXPECT_EQ(l, flat());  // off: nothing changes, not even the no-timestamps id

    // Timestamp mass above the best text logit forces a timestamp.
    l = flat();
    for (int32_t i = kTs; i < kV; ++i) l[i] = 1.0f;
    const std::vector<int32_t> text_seq{12, 3};
    apply_timestamp_rules(l.data(), text_seq.data(), text_seq.data() + 2, true, kNoTs, kTs, kV, kEot, -1);
    EXPECT_EQ(allowed(l), (std::vector<int32_t>{13, 14, 15, 16, 17, 18, 19}));
}

TEST(TokenChoice, GreedySamplingAndLogProbabilities) {
    std::vector<float> l{1.0f, 3.0f, 3.0f, -kInf, 0.5f};
    float lp = 0.0f;
    EXPECT_EQ(pick_greedy(l.data(), 5, lp), 1);  // ties keep the lower id
    const double lse = std::log(std::exp(1.0) + 2 * std::exp(3.0) + std::exp(0.5));
    EXPECT_NEAR(lp, 3.0 - lse, 1e-6);
    EXPECT_NEAR(token_logprob(l.data(), 5, 1, 1.0f), 3.0 - lse, 1e-6);
    EXPECT_EQ(token_logprob(l.data(), 5, 9, 1.0f), -kInf);
    EXPECT_NEAR(token_logprob(l.data(), 5, 4, 2.0f),
                1.0 - std::log(std::exp(2.0) + 2 * std::exp(6.0) + std::exp(1.0)), 1e-5);

    std::mt19937 a(42), b(42), c(42);
    std::vector<double> scratch;
    std::vector<int32_t> picks_a, picks_b;
    for (int i = 0; i < 20; ++i) {
        picks_a.push_back(sample_token(l.data(), 5, a, &scratch, 1.0f));
        picks_b.push_back(sample_token(l.data(), 5, b, nullptr, 1.0f));
    }
    EXPECT_EQ(picks_a, picks_b);
    for (int32_t p : picks_a) EXPECT_NE(p, 3);  // a hidden id is never drawn
    EXPECT_EQ(sample_token(l.data(), 5, c, nullptr, 0.0f), 1);
    EXPECT_EQ(c(), std::mt19937(42)());  // greedy draws nothing

    std::vector<float> dead(4, -kInf);
    EXPECT_EQ(sample_token(dead.data(), 4, a, nullptr, 0.7f), 0);
    EXPECT_EQ(pick_greedy(dead.data(), 4, lp), 0);
    EXPECT_EQ(lp, -kInf);
    EXPECT_EQ(no_speech_prob(dead.data(), 4, 1), 0.0f);
    std::vector<float> ns{0.0f, std::log(3.0f), 0.0f};
    EXPECT_NEAR(no_speech_prob(ns.data(), 3, 1), 0.6f, 1e-6);
}

// A vocabulary-sized row takes the vectorised passes: their blocks, their tail,
// hidden ids in both, and values far below the top.
TEST(TokenChoice, GreedyLogProbabilityOverAWholeVocabulary) {
    constexpr int32_t kV = 51865;
    std::vector<float> l(kV);
    for (int32_t i = 0; i < kV; ++i) l[i] = static_cast<float>((i * 7919) % 1000) * 0.03f - 20.0f;
    for (int32_t i = 0; i < kV; i += 97) l[i] = -kInf;
    l[kV - 2] = -kInf;
    l[12345] = 15.0f;
    l[50] = -200.0f;
    double sum = 0.0;
    for (const float v : l)
        if (std::isfinite(v)) sum += std::exp(static_cast<double>(v) - 15.0);
    float lp = 0.0f;
    EXPECT_EQ(pick_greedy(l.data(), kV, lp), 12345);
    EXPECT_NEAR(lp, -std::log(sum), 1e-6);
    for (const int32_t n : {kV, 70, 64}) {  // past the blocks, and blocks alone
        std::vector<float> dead(static_cast<size_t>(n), -kInf);
        EXPECT_EQ(pick_greedy(dead.data(), n, lp), 0);
        EXPECT_EQ(lp, -kInf);
    }
}

// The greedy pick is the first largest value, NaNs passed over, wherever it
// falls in the lanes' blocks; its log probability is over the finite values.
TEST(TokenChoice, GreedyPickOverBlocksNaNsAndInfinities) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        int32_t n;
        std::vector<std::pair<int32_t, float>> set;
        int32_t want;
    };
    const std::vector<Case> cases{
        {200, {{0, nan}, {150, 9.0f}}, 0},               // a NaN first keeps 0
        {200, {{3, nan}, {150, 9.0f}}, 150},             // other NaNs are passed over
        {200, {{199, 9.0f}}, 199},                       // past the last whole block
        {200, {{70, 9.0f}, {130, 9.0f}}, 70},            // ties keep the lower id
        {200, {{64, 9.0f}}, 64},                         // a block's first value
        {200, {{10, -kInf}, {100, kInf}, {101, 9.0f}}, 100},
    };
    for (const Case& c : cases) {
        std::vector<float> l(static_cast<size_t>(c.n));
        for (int32_t i = 0; i < c.n; ++i) l[i] = static_cast<float>(i % 17) * 0.25f - 3.0f;
        for (const auto& [i, v] : c.set) l[i] = v;
        float lp = 0.0f;
        EXPECT_EQ(pick_greedy(l.data(), c.n, lp), c.want) << c.want;
        if (std::isinf(l[c.want])) {
            EXPECT_EQ(lp, kInf);
        }
    }
}

TEST(CompressionRatio, PackedIdsThroughZlib) {
    EXPECT_EQ(compression_ratio({}, 51865), 0.0f);
    const std::vector<int32_t> same(100, 50300);
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 100; ++i) {
        bytes.push_back(50300 & 0xFF);
        bytes.push_back((50300 >> 8) & 0xFF);
    }
    uLongf len = compressBound(200);
    std::vector<unsigned char> out(len);
    ASSERT_EQ(compress2(out.data(), &len, bytes.data(), 200, Z_DEFAULT_COMPRESSION), Z_OK);
    EXPECT_FLOAT_EQ(compression_ratio(same, 51865), 200.0f / static_cast<float>(len));
    EXPECT_GT(compression_ratio(same, 51865), 2.4f);
    EXPECT_LT(compression_ratio({5, 900, 77, 12345, 4}, 51865), 2.4f);
}

// Pieces are the ids' own digits, so decoded text shows which ids were kept.
Tokenizer digit_tokenizer() {
    Tokenizer t;
    std::vector<std::string> pieces;
    for (int i = 0; i < 60; ++i) pieces.push_back(" w" + std::to_string(i));
    EXPECT_EQ(t.set_vocab(pieces, -1, -1, -1, -1), TRANSCRIBE_STATUS_OK);
    return t;
}

TEST(SplitSegments, PairsSingleEndingsAndBareWindows) {
    const Tokenizer tok = digit_tokenizer();
    const int32_t ts = 100, te = 200;  // T_k = 100 + k
    SegmentSplit s;
    split_segments(s, {100, 1, 2, 150, 150, 3, 199}, tok, 5000, 3000, true, ts, te);
    // T0 a b T50 T50 c T99 ends on a single timestamp: two segments, whole window advance.
    ASSERT_EQ(s.segments.size(), 2u);
    EXPECT_EQ(s.segments[0].t0_ms, 5000);
    EXPECT_EQ(s.segments[0].t1_ms, 6000);
    EXPECT_EQ(s.segments[0].text, "w1 w2");
    EXPECT_EQ(s.segments[1].t0_ms, 6000);
    EXPECT_EQ(s.segments[1].t1_ms, 5000 + 99 * 20);
    EXPECT_EQ(s.segments[1].text, "w3");
    EXPECT_EQ(s.seek_advance, 3000);
    EXPECT_EQ(s.slices.size(), 2u);

    split_segments(s, {100, 1, 150, 150, 2}, tok, 0, 3000, true, ts, te);
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 1000);
    EXPECT_EQ(s.segments[0].text, "w1");
    EXPECT_EQ(s.seek_advance, 100);
    ASSERT_EQ(s.slices.size(), 1u);
    EXPECT_EQ(s.slices[0], (std::vector<int32_t>{100, 1, 150, 150}));

    split_segments(s, {100, 4, 5}, tok, 0, 3000, true, ts, te);  // no pair, no later timestamp
    ASSERT_EQ(s.segments.size(), 1u);
    EXPECT_EQ(s.segments[0].t1_ms, 1500 * 20);
    EXPECT_EQ(s.seek_advance, 3000);

    split_segments(s, {1, 2}, tok, 0, 3000, false, ts, te);  // no segments asked for: slices only
    EXPECT_TRUE(s.segments.empty());
    EXPECT_EQ(s.slices.size(), 1u);

    split_segments(s, {}, tok, 0, 40, true, ts, te);
    EXPECT_TRUE(s.segments.empty() && s.slices.empty());
    EXPECT_EQ(s.seek_advance, 40);

    std::string raw;
    render_raw_text(raw, tok, {100, 1, 2, 150}, ts);
    EXPECT_EQ(raw, "<|0.00|> w1 w2<|1.00|>");
}

}  // namespace
}  // namespace transcribe::whisper
