// Segments of a model that times its words are its sentences, cut from the
// word times whichever piece of the audio the words came from.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/subtitles/cuts.hpp"
#include "cli/output/formats.hpp"

namespace transcribe::cli {
namespace {

// A piece's segment whose words spell its text, as the engine leaves it.
Segment piece(double start, double end, const std::vector<Word>& words) {
    // The text is joined from the words, so the two agree until a test changes one of them.
    Segment s{start, end, "", words};
    for (const Word& w : s.words) s.text += w.text;
    return s;
}

std::vector<std::string> texts(const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    for (const Segment& s : segments) out.push_back(s.text);
    return out;
}

TEST(CliSegments, SentencesFromTheWordsAcrossPieces) {
    // Two pieces; the second sentence runs on into the second piece.
    const std::vector<Segment> pieces{
        piece(0, 4, {{1.0, 1.4, "Good", -1}, {1.5, 2.0, " morning.", 0.9}, {3.0, 3.3, " The", -1},
                     {3.4, 3.9, " train", -1}}),
        piece(4, 32, {{4.2, 4.6, "leaves", -1}, {4.7, 5.0, " at", -1}, {5.1, 5.6, " noon!\"", -1},
                      {6.0, 6.5, " (Yes?)", -1}, {7.0, 7.5, " Then", -1}, {9.5, 10.0, " silence", -1}}),
    };
    // The words "leaves" and " The train" come from different pieces with only 0.3 s between them,
    // so they join, and a space is put in because "leaves" brings none. "Then" has no closing
    // mark; the 2.0 s from 7.5 to 9.5 ends it.
    const std::vector<Segment> s = sentence_segments(pieces);
    ASSERT_EQ(texts(s), (std::vector<std::string>{"Good morning.", "The train leaves at noon!\"", "(Yes?)", "Then",
                                                  "silence"}))
        << "cut after . ! ? (closing quotes and brackets too) and at a pause of 1.5 s";
    // The first word's start, not the piece's start of 0.
    EXPECT_DOUBLE_EQ(s[0].start, 1.0);
    EXPECT_DOUBLE_EQ(s[0].end, 2.0);
    // This sentence starts in the first piece and ends in the second, so its times must come from
    // both.
    EXPECT_DOUBLE_EQ(s[1].start, 3.0);
    EXPECT_DOUBLE_EQ(s[1].end, 5.6);
    EXPECT_DOUBLE_EQ(s[3].start, 7.0);
    EXPECT_DOUBLE_EQ(s[3].end, 7.5);
    // Trimming " The" or adding the space before "leaves" must change the words as well as the
    // text, or this join would differ.
    for (const Segment& seg : s) {
        std::string joined;
        for (const Word& w : seg.words) joined += w.text;
        EXPECT_EQ(joined, seg.text) << "the words spell their segment";
        EXPECT_LE(seg.start, seg.words.front().start);
        EXPECT_GE(seg.end, seg.words.back().end);
    }
    // A word's probability must survive the regrouping.
    EXPECT_DOUBLE_EQ(s[0].words[1].probability, 0.9);
}

TEST(CliSegments, SegmentsWithoutSpellingWordsStayWhole) {
    // Two sentences but no word times to cut by, so it comes back as one segment.
    const Segment whisper{0, 7.5, "Hello there. How are you?", {}, Tries{0.2, 1}};
    Segment misspelt = piece(7.5, 12, {{8, 9, "One.", -1}, {9.5, 10, " Two.", -1}});
    misspelt.text = "One. Two. Three.";  // a word the model did not time
    // The misspelt segment's words join to "One. Two.", which lacks "Three."; cutting by them
    // would lose text, so it is kept whole between two others that must also keep their places.
    const std::vector<Segment> s = sentence_segments({whisper, misspelt, piece(12, 14, {{12, 13, "Last.", -1}})});
    ASSERT_EQ(texts(s), (std::vector<std::string>{"Hello there. How are you?", "One. Two. Three.", "Last."}));
    // The decoding record goes along with a segment that is passed through uncut.
    ASSERT_TRUE(s[0].tries);
    EXPECT_EQ(s[0].tries->fallbacks, 1);
    // The segment's own 7.5 to 12, not the 8 to 10 its words cover.
    EXPECT_DOUBLE_EQ(s[1].start, 7.5);
    EXPECT_DOUBLE_EQ(s[1].end, 12);
    EXPECT_TRUE(sentence_segments({}).empty());
}

TEST(CliSegments, JsonAndStampedTextShowTheSentences) {
    FileResult r;
    r.file = "talk.wav";
    r.text = "Good morning. The train leaves.";
    r.audio_seconds = 30;
    // One piece of 28 s, so any times below that differ from 0 and 28 come from the words.
    r.segments = sentence_segments({piece(0, 28, {{1.0, 1.4, "Good", -1}, {1.5, 2.0, " morning.", -1},
                                                  {3.0, 3.3, " The", -1}, {3.4, 3.9, " train", -1},
                                                  {4.0, 4.6, " leaves.", -1}})});
    EXPECT_EQ(render(r, Format::text, {true, false, 0}),
              "[00:00:01.000 --> 00:00:02.000]  Good morning.\n[00:00:03.000 --> 00:00:04.600]  The train leaves.\n");
    // The second flag is on here instead of the first, and the segments then carry their words.
    const auto j = nlohmann::json::parse(render(r, Format::json, {false, true, 0}));
    ASSERT_EQ(j["segments"].size(), 2u);
    EXPECT_EQ(j["segments"][1]["text"], "The train leaves.");
    EXPECT_DOUBLE_EQ(j["segments"][1]["start"].get<double>(), 3.0);
    EXPECT_EQ(j["segments"][1]["words"].size(), 3u);
    // piece() sets no Tries, so the key must be absent, not zero.
    EXPECT_FALSE(j["segments"][1].contains("temperature")) << "a model that does not sample says nothing of it";
}

TEST(CliSegments, JsonSaysWhichSegmentsFellBack) {
    FileResult r;
    r.text = "a b";
    // The first segment has a Tries holding zeros, which differs from having none: its 0 and 0.0
    // must still be written out.
    r.segments = {{0, 1, "a", {}, Tries{0, 0}}, {1, 2, "b", {}, Tries{0.4, 2}}};
    const auto j = nlohmann::json::parse(render(r, Format::json));
    EXPECT_EQ(j["segments"][0]["fallbacks"], 0);
    EXPECT_DOUBLE_EQ(j["segments"][0]["temperature"].get<double>(), 0.0);
    EXPECT_EQ(j["segments"][1]["fallbacks"], 2);
    EXPECT_DOUBLE_EQ(j["segments"][1]["temperature"].get<double>(), 0.4);
}

}  // namespace
}  // namespace transcribe::cli
