// Bytes made printable, JSON strings, clock times and the four output forms.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "cli/subtitles/cuts.hpp"
#include "cli/subtitles/cues.hpp"
#include "cli/output/formats.hpp"
#include "cli/args/languages.hpp"
#include "cli/text/utf8.hpp"

namespace transcribe::cli {
namespace {

// A macro rather than a constant, so that it joins neighbouring literals: "a" FFFD "z" becomes one
// string. The closing quote also ends the hex escape, which would otherwise take in a following
// letter such as the b of "\xBDb".
#define FFFD "\xEF\xBF\xBD"

// The replacement is counted per rejected byte, not per broken sequence: E2 82 cut short before z
// gives two marks, and the four bytes past U+10FFFF give four. Well-formed text of two, three and
// four byte characters must come back unchanged.
TEST(CliUtf8, InvalidBytesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    // The last case gives its length because a string built from a bare literal would stop at the
    // zero byte and test only "a".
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

// As `ls -b` shows a name: what is not UTF-8 in octal, controls escaped, a back slash doubled.
TEST(CliUtf8, NamesAreShownAsLsShowsThem) {
    // Bytes with a short escape use it (\t, \n, \r); other control bytes and invalid bytes take
    // three octal digits, so E9 is 3*64 + 5*8 + 1 and shows as \351. A plain space stays as it is.
    // The zero-byte case needs its length of 7, or the name would end after "nul".
    const std::pair<std::string, std::string> cases[] = {
        {"caf\xC3\xA9.wav", "caf\xC3\xA9.wav"},
        {"caf\xE9.wav", "caf\\351.wav"},
        {"a\tb\nc\r", "a\\tb\\nc\\r"},
        {std::string("nul\0\x01\x1b\x7f", 7), "nul\\000\\001\\033\\177"},
        {"back\\slash", "back\\\\slash"},
        {"\xED\xA0\x80", "\\355\\240\\200"},  // a surrogate is no UTF-8
        {"my file.wav", "my file.wav"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(shown_name(in), out) << in;
}

// The round trip goes through valid_utf8 because JSON text must be UTF-8: the case ending in a
// lone C3 parses back with a replacement character in its place, not with the byte itself.
TEST(CliUtf8, JsonStringsParseBackToTheValidText) {
    const std::string cases[] = {
        "say \"hi\"", "back\\slash", "line\nfeed\ttab\r", std::string("nul\0and\x01\x1f", 9), "\xC3\xA9\xC3", "\x7f",
    };
    for (const std::string& c : cases) {
        const std::string lit = json_string(c);
        nlohmann::json parsed;
        ASSERT_NO_THROW(parsed = nlohmann::json::parse(lit)) << lit;
        EXPECT_EQ(parsed.get<std::string>(), valid_utf8(c)) << lit;
        // Parsing alone would let whitespace around the literal pass, so each byte is checked too.
        // The cast matters where char is signed: bytes from 0x80 up would be negative and fail the
        // comparison.
        for (const char ch : lit) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << lit;
    }
}

TEST(CliFormats, ClockTimes) {
    struct Case {
        double s;
        char mark;
        const char* text;
    };
    // Rounding to the millisecond comes before the split into fields: 59.9996 s is 60000 ms and
    // carries into the minute, instead of showing 60 seconds. 3723.042 is 1 h, 2 min and 3.042 s.
    // Negative times clamp to zero, and hours grow past two digits, as 360000.25 shows.
    const Case cases[] = {
        {0, ',', "00:00:00,000"},     {1.5, '.', "00:00:01.500"},  {59.9996, ',', "00:01:00,000"},
        {3723.042, '.', "01:02:03.042"}, {-2, ',', "00:00:00,000"}, {360000.25, '.', "100:00:00.250"},
    };
    for (const Case& c : cases) EXPECT_EQ(clock_time(c.s, c.mark), c.text) << c.s;
}

// One result shared by the format tests, built to be awkward: a file name with an invalid byte,
// characters that are markup in WebVTT, and times that need rounding.
FileResult sample() {
    FileResult r;
    r.file = "talk\xFF.wav";
    r.text = "Hello there. A <b> & c";
    r.language = "en";
    // The empty middle segment must leave no cue, the end at 3.0004 must round to 3.000, and the
    // blank line inside the last text would end a subtitle cue early if it were written as it
    // stands.
    r.segments = {{0.0, 1.25, "Hello there."}, {1.25, 2.5, ""}, {2.5, 3.0004, "A <b> & c\n\nmore"}};
    r.audio_seconds = 3.2;
    r.timings = {12.5, 1.25, 30, 4};
    return r;
}

TEST(CliFormats, JsonHoldsEveryMemberWithTimesAsNumbers) {
    const std::string out = render(sample(), Format::json);
    ASSERT_EQ(out.back(), '\n');
    // The first newline must also be the last character, which proves that the line breaks inside
    // the segment text were escaped and that a reader can take the output line by line.
    ASSERT_EQ(out.find('\n'), out.size() - 1) << "one line per file";
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j["file"], "talk" FFFD ".wav");
    EXPECT_EQ(j["text"], "Hello there. A <b> & c");
    EXPECT_EQ(j["language"], "en");
    ASSERT_EQ(j["segments"].size(), 3u);
    EXPECT_DOUBLE_EQ(j["segments"][0]["end"].get<double>(), 1.25);
    // 3.0004 went in, so the times in JSON are rounded to the millisecond as well.
    EXPECT_DOUBLE_EQ(j["segments"][2]["end"].get<double>(), 3.0);
    EXPECT_EQ(j["segments"][2]["text"], "A <b> & c\n\nmore");
    EXPECT_DOUBLE_EQ(j["audio_seconds"].get<double>(), 3.2);
    for (const char* k : {"load_ms", "mel_ms", "encode_ms", "decode_ms"}) EXPECT_TRUE(j["timings"][k].is_number()) << k;
    EXPECT_DOUBLE_EQ(j["timings"]["load_ms"].get<double>(), 12.5);

    FileResult none = sample();
    // An unknown language is written as null, so a reader can tell it from a real code without
    // testing for an empty string.
    none.language.clear();
    EXPECT_TRUE(nlohmann::json::parse(render(none, Format::json))["language"].is_null());
}

TEST(CliFormats, SubtitlesNumberCuesAndSkipEmptyOnes) {
    // Numbers count the cues written, not the segments: the third segment becomes cue 2. The
    // double line break in its text shrinks to one, since a blank line separates cues, while <b>
    // stays as it is.
    EXPECT_EQ(render(sample(), Format::srt),
              "1\n00:00:00,000 --> 00:00:01,250\nHello there.\n\n"
              "2\n00:00:02,500 --> 00:00:03,000\nA <b> & c\nmore\n\n");
    // WebVTT reads & and < as the start of markup, so these are escaped here, and > with them,
    // though not in SRT. Cues carry no number, and the clock uses a point instead of a comma.
    EXPECT_EQ(render(sample(), Format::vtt),
              "WEBVTT\n\n00:00:00.000 --> 00:00:01.250\nHello there.\n\n"
              "00:00:02.500 --> 00:00:03.000\nA &lt;b&gt; &amp; c\nmore\n\n");
}

TEST(CliFormats, TextIsTheWordsOrOneStampedLineASegment) {
    EXPECT_EQ(render(sample(), Format::text), "Hello there. A <b> & c\n");
    // With stamps the output comes from the segments instead of the whole text. Line breaks inside
    // a segment turn into one space, which keeps each segment on its own line.
    EXPECT_EQ(render(sample(), Format::text, {true}),
              "[00:00:00.000 --> 00:00:01.250]  Hello there.\n"
              "[00:00:02.500 --> 00:00:03.000]  A <b> & c more\n");
}

TEST(CliCues, EveryCueLastsAndTheyFollowEachOther) {
    struct Case {
        const char* label;
        std::vector<Segment> in;
        double audio;
        std::vector<Cue> out;
    };
    // Traces of the harder cases: "b" at 1.2 has 3.8 s before "c" but takes only one second, to
    // 2200. With 3 s of audio, the segment from 9 to 10 clamps to no length at 3000 and joins "b".
    // Words at the very end have nothing after them, so the cue grows backwards to 2000. 0.0004
    // and 0.0006 round to 0 and 1 ms, which leaves "a" one millisecond.
    const Case cases[] = {
        {"sound times stay", {{0, 1, "a"}, {1.5, 2, "b"}}, 3, {{0, 1000, "a"}, {1500, 2000, "b"}}},
        {"no length: the gap after it, at most a second",
         {{1, 1, "a"}, {1.2, 1.2, "b"}, {5, 6, "c"}},
         7,
         {{1000, 1200, "a"}, {1200, 2200, "b"}, {5000, 6000, "c"}}},
        {"no length and no gap: joins the cue before", {{0, 2, "a"}, {2, 2, "b"}, {2, 3, "c"}}, 3,
         {{0, 2000, "a b"}, {2000, 3000, "c"}}},
        {"no length first, no gap: the next takes it", {{0, 0, "a"}, {0, 1, "b"}}, 1, {{0, 1000, "a b"}}},
        {"overlaps start where the last ended", {{0, 2, "a"}, {1, 3, "b"}}, 4, {{0, 2000, "a"}, {2000, 3000, "b"}}},
        {"kept inside the audio", {{0, 2, "a"}, {2.5, 9, "b"}, {9, 10, "c"}}, 3, {{0, 2000, "a"}, {2500, 3000, "b c"}}},
        {"only words, at the very end", {{3, 3, "a"}}, 3, {{2000, 3000, "a"}}},
        {"rounded to the millisecond first", {{0.0004, 0.0004, "a"}, {0.0006, 0.5, "b"}}, 1,
         {{0, 1, "a"}, {1, 500, "b"}}},
        {"empty text is no cue", {{0, 1, ""}}, 1, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = playable_cues(c.in, c.audio);
        // The sizes must agree before the loop, because it reads both lists with the same index.
        ASSERT_EQ(got.size(), c.out.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start_ms, c.out[i].start_ms) << i;
            EXPECT_EQ(got[i].end_ms, c.out[i].end_ms) << i;
            EXPECT_EQ(got[i].text, c.out[i].text) << i;
            EXPECT_GT(got[i].end_ms, got[i].start_ms) << i;
            if (i > 0) {
                // Touching is allowed: a cue may start in the millisecond in which the one before
                // it ends.
                EXPECT_GE(got[i].start_ms, got[i - 1].end_ms) << i;
            }
        }
    }
}

TEST(CliLanguages, CodesInAnyCaseAndEnglishNames) {
    const std::vector<std::string> codes{"en", "de", "haw", "yue"};
    const std::pair<const char*, const char*> picks[] = {
        {"en", "en"}, {"EN", "en"}, {"English", "en"}, {"GERMAN", "de"}, {"Hawaiian", "haw"}, {"cantonese", "yue"},
    };
    for (const auto& [asked, code] : picks) {
        const auto got = pick_language(asked, codes);
        ASSERT_TRUE(got) << asked << ": " << got.error();
        EXPECT_EQ(*got, code);
    }
    // Only whole names and codes match: "e" is a mere prefix, "englishh" has a letter too many,
    // and "french" is a real language that this list of codes lacks. The message repeats the input
    // as typed and lists the codes in the order given.
    for (const char* asked : {"xx", "french", "e", "englishh"}) {
        const auto got = pick_language(asked, codes);
        ASSERT_FALSE(got) << asked;
        EXPECT_EQ(got.error(), std::string("unsupported language '") + asked +
                                   "': this model takes auto or one of en, de, haw, yue");
    }
}

// Words `texts` from `start`, each `each` seconds long, `pause` apart, with
// longer pauses after the word indices in `after`.
Segment spoken(const std::vector<std::string>& texts, double start = 0, double each = 0.3, double pause = 0.05,
               const std::vector<std::pair<size_t, double>>& after = {}) {
    Segment s;
    double t = start;
    for (size_t i = 0; i < texts.size(); ++i) {
        // Each word but the first carries its own leading space, so the segment text is the plain
        // concatenation of its words.
        s.words.push_back({t, t + each, (i == 0 ? "" : " ") + texts[i], 0.9});
        s.text += s.words.back().text;
        t += each + pause;
        // The extra pause adds to the usual one: {1, 0.4} with the default 0.05 leaves 0.45 s
        // between the second word and the third.
        for (const auto& [k, extra] : after)
            if (k == i) t += extra;
    }
    s.start = start;
    // The end includes the pause after the last word: three words at the defaults end at 1.05 s,
    // while the last of them stops at 1.0.
    s.end = t;
    return s;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// Splits at any whitespace, line breaks included, so words compare equal however a cue was
// wrapped.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string w; ss >> w;) out.push_back(w);
    return out;
}

// Every cue within the rule, and the cues' words those spoken, in order.
void expect_playable(const std::vector<Segment>& cues, const std::vector<std::string>& words, const CueRule& rule) {
    std::vector<std::string> heard;
    for (const Segment& c : cues) {
        // The small margin absorbs rounding in the summed word times.
        EXPECT_LE(c.end - c.start, rule.seconds + 1e-9) << c.text;
        const auto lines = split_lines(c.text);
        EXPECT_LE(lines.size(), rule.lines) << c.text;
        // A line may exceed the limit only when it is a single word, since words are not broken
        // up.
        for (const auto& l : lines) EXPECT_TRUE(l.size() <= rule.line_chars || split(l).size() == 1) << c.text;
        for (const auto& w : split(c.text)) heard.push_back(w);
    }
    // Comparing the whole list catches words lost, doubled or moved between cues.
    EXPECT_EQ(heard, words);
}

TEST(CliCueCuts, CuesFitAndCutAtSentencesThenPausesThenCommas) {
    const CueRule rule;
    const std::vector<std::string> thirty = split(
        "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen seventeen "
        "eighteen nineteen twenty twentyone twentytwo twentythree twentyfour twentyfive twentysix twentyseven "
        "twentyeight twentynine thirty");
    // Thirty words at 0.35 s each run for about 10.5 s without a mark or a longer pause, so the
    // cuts must come from the limits alone.
    expect_playable(cut_cues({spoken(thirty)}, rule), thirty, rule);

    struct Case {
        const char* label;
        Segment said;
        const char* first_cue;
    };
    const auto words = split("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi");
    // Works on a copy of the words, so a mark added for one case does not leak into the next.
    auto with = [&](size_t k, const char* mark) {
        auto w = words;
        w[k] += mark;
        return w;
    };
    // Each case pits a stronger cut against weaker ones. In the second, the comma after gamma
    // loses to the pauses, and of those the 0.8 s after zeta (index 5) beats the 0.4 s after beta
    // (index 1). The last shows that a sentence end does not force a cut when everything fits.
    const Case cases[] = {
        {"a sentence end before a pause and a comma", spoken(with(3, "."), 0, 0.3, 0.05, {{6, 0.6}}),
         "alpha beta gamma delta."},
        {"then the longest pause", spoken(with(2, ","), 0, 0.3, 0.05, {{1, 0.4}, {5, 0.8}}),
         "alpha beta gamma, delta epsilon zeta"},
        {"then the last comma", spoken(with(4, ","), 0, 0.3, 0.05), "alpha beta gamma delta epsilon,"},
        {"a long pause ends a cue that would fit", spoken(words, 0, 0.1, 0.01, {{1, 2.0}}), "alpha beta"},
        {"all that fits is one cue", spoken(split("Yes. And no.")), "Yes. And no."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto cues = cut_cues({c.said}, rule);
        ASSERT_FALSE(cues.empty());
        EXPECT_EQ(cues[0].text, c.first_cue);
        expect_playable(cues, split(c.said.text), rule);
    }
}

TEST(CliCueCuts, SegmentsWithoutWordTimesAreSpreadForMaxLen) {
    // The empty word list forces the times to be spread over the segment's own four seconds. Its
    // text is 52 characters, and two lines of 20 with a space between them hold 41, so at least
    // three cues are needed.
    const Segment whisper{10.0, 14.0, "the rain came down over the hills and the river rose", {}};
    const CueRule rule = cue_rule(20);
    EXPECT_EQ(rule.lines, 1u);
    const auto cues = cut_cues({whisper}, rule);
    expect_playable(cues, split(whisper.text), rule);
    ASSERT_GT(cues.size(), 2u);
    EXPECT_DOUBLE_EQ(cues.front().start, 10.0);
    EXPECT_NEAR(cues.back().end, 14.0, 1e-9);
    for (size_t i = 1; i < cues.size(); ++i) EXPECT_GE(cues[i].start, cues[i - 1].end);
    // A word longer than a line is a cue of its own.
    const std::string longest(50, 'x');
    // The neighbours "a" and "b" must not be merged into the long word's cue, hence exactly three.
    const auto alone = cut_cues({spoken({"a", longest, "b"})}, CueRule{});
    ASSERT_EQ(alone.size(), 3u);
    EXPECT_EQ(alone[1].text, longest);
}

}  // namespace
}  // namespace transcribe::cli
