// Bytes made printable, JSON strings, clock times and the four output forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cli/formats.hpp"
#include "cli/utf8.hpp"

namespace transcribe::cli {
namespace {

#define FFFD "\xEF\xBF\xBD"

TEST(CliUtf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC3", FFFD},                            // cut short at the end
        {"a\xE2\x82z", "a" FFFD FFFD "z"},         // cut short before a plain byte
        {"\xC0\xAF", FFFD FFFD},                   // overlong '/'
        {"\xE0\x80\xAF", FFFD FFFD FFFD},          // overlong, three bytes
        {"\xED\xA0\x80", FFFD FFFD FFFD},          // a surrogate
        {"\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD}, // past U+10FFFF
        {"\x80 \xFF", FFFD " " FFFD},              // lone continuation, never a lead
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.in), c.out) << c.in;
}

TEST(CliUtf8, JsonStringsParseBackToTheValidText) {
    const std::string cases[] = {
        "say \"hi\"", "back\\slash", "line\nfeed\ttab\r", std::string("nul\0and\x01\x1f", 9), "\xC3\xA9\xC3", "\x7f",
    };
    for (const std::string& c : cases) {
        const std::string lit = json_string(c);
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(lit)) << lit;
        EXPECT_EQ(parsed.get<std::string>(), valid_utf8(c)) << lit;
        for (const char ch : lit) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << lit;
    }
}

TEST(CliFormats, ClockTimes) {
    struct Case {
        double s;
        char mark;
        const char* text;
    };
    const Case cases[] = {
        {0, ',', "00:00:00,000"},     {1.5, '.', "00:00:01.500"},  {59.9996, ',', "00:01:00,000"},
        {3723.042, '.', "01:02:03.042"}, {-2, ',', "00:00:00,000"}, {360000.25, '.', "100:00:00.250"},
    };
    for (const Case& c : cases) EXPECT_EQ(clock_time(c.s, c.mark), c.text) << c.s;
}

FileResult sample() {
    FileResult r;
    r.file = "talk\xFF.wav";
    r.text = "Hello there. A <b> & c";
    r.language = "en";
    r.segments = {{0.0, 1.25, "Hello there."}, {1.25, 2.5, ""}, {2.5, 3.0004, "A <b> & c\n\nmore"}};
    r.audio_seconds = 3.2;
    r.timings = {12.5, 1.25, 30, 4};
    return r;
}

TEST(CliFormats, JsonHoldsEveryMemberWithTimesAsNumbers) {
    const std::string out = render(sample(), Format::json, false);
    ASSERT_EQ(out.back(), '\n');
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "one line per file";
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["file"], "talk" FFFD ".wav");
    EXPECT_EQ(j["text"], "Hello there. A <b> & c");
    EXPECT_EQ(j["language"], "en");
    ASSERT_EQ(j["segments"].size(), 3u);
    EXPECT_DOUBLE_EQ(j["segments"][0]["end"].get<double>(), 1.25);
    EXPECT_DOUBLE_EQ(j["segments"][2]["end"].get<double>(), 3.0);
    EXPECT_EQ(j["segments"][2]["text"], "A <b> & c\n\nmore");
    EXPECT_DOUBLE_EQ(j["audio_seconds"].get<double>(), 3.2);
    for (const char* k : {"load_ms", "mel_ms", "encode_ms", "decode_ms"}) EXPECT_TRUE(j["timings"][k].is_number()) << k;
    EXPECT_DOUBLE_EQ(j["timings"]["load_ms"].get<double>(), 12.5);

    FileResult none = sample();
    none.language.clear();
    EXPECT_TRUE(nlohmann::json::parse(render(none, Format::json, false))["language"].is_null());
}

TEST(CliFormats, SubtitlesNumberCuesAndSkipEmptyOnes) {
    EXPECT_EQ(render(sample(), Format::srt, false),
              "1\n00:00:00,000 --> 00:00:01,250\nHello there.\n\n"
              "2\n00:00:02,500 --> 00:00:03,000\nA <b> & c\nmore\n\n");
    EXPECT_EQ(render(sample(), Format::vtt, false),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.250\nHello there.\n\n"
              "00:00:02.500 --> 00:00:03.000\nA &lt;b&gt; &amp; c\nmore\n\n");
}

TEST(CliFormats, TextIsTheWordsOrOneStampedLineASegment) {
    EXPECT_EQ(render(sample(), Format::text, false), "Hello there. A <b> & c\n");
    EXPECT_EQ(render(sample(), Format::text, true),
              "[00:00:00.000 --> 00:00:01.250]  Hello there.\n"
              "[00:00:02.500 --> 00:00:03.000]  A <b> & c more\n");
}

}  // namespace
}  // namespace transcribe::cli
