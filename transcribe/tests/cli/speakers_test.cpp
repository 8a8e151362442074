// Speakers: a Sortformer diariser given as the model prints who speaks when,
// and given with --speakers beside a transcribing model labels the
// transcript's segments. Run through the built program on tiny models, and
// held to the engine's own speaker segments through its C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/output/formats.hpp"
#include "cli/text/speakers.hpp"
#include "run_cli.hpp"
#include "support/sortformer_tiny.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace transcribe::cli {
namespace {

namespace st = transcribe::sortformer::test;
namespace wt = transcribe::whisper::test;
using test::json_lines;
using test::lines;
using test::Ran;
using test::run_cli;
using test::TempDir;

// Each 0.2 s window: <|0.00|> hello <|0.18|>, so that a segment spans most
// of its window and one of them straddles a change of speaker.
const wt::Program kLong{{{0, wt::kTs}, {1, wt::kHello}, {2, wt::kTs + 9}, {3, wt::kEot}}, 0};

constexpr size_t kRate = 16000;
constexpr size_t kSamples = 2 * kRate;  // 2 s: ten windows of the Whisper model

float talk(size_t i) { return static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * static_cast<double>(i) / kRate)); }

// The engine's speaker segments for the same samples the program reads.
std::vector<SpeakerTurn> engine_turns(const std::string& model_path) {
    static const bool started = transcribe_init_backends(YORL_BIN_DIR) == TRANSCRIBE_STATUS_OK;
    EXPECT_TRUE(started);
    std::vector<float> pcm(kSamples);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = talk(i);
    transcribe_model* model = nullptr;
    transcribe_session* session = nullptr;
    std::vector<SpeakerTurn> turns;
    EXPECT_EQ(transcribe_model_load_file(model_path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    if (model != nullptr && transcribe_session_init(model, nullptr, &session) == TRANSCRIBE_STATUS_OK &&
        transcribe_run(session, pcm.data(), static_cast<int32_t>(pcm.size()), nullptr) == TRANSCRIBE_STATUS_OK) {
        for (int32_t i = 0; i < transcribe_n_speaker_segments(session); ++i) {
            transcribe_speaker_segment seg;
            transcribe_speaker_segment_init(&seg);
            EXPECT_EQ(transcribe_get_speaker_segment(session, i, &seg), TRANSCRIBE_STATUS_OK);
            turns.push_back({seg.t0_ms / 1000.0, seg.t1_ms / 1000.0, seg.speaker});
        }
    }
    transcribe_session_free(session);
    transcribe_model_free(model);
    return turns;
}

std::string turns_shown(const std::vector<SpeakerTurn>& turns) {
    std::string o;
    for (const auto& t : turns) o += "[" + std::to_string(t.start) + " " + std::to_string(t.end) + " s" +
                                     std::to_string(t.speaker) + "]";
    return o;
}

std::string stamp(double s) { return clock_time(s, '.'); }

class Speakers : public ::testing::Test {
protected:
    TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string wav = dir / "talk.wav";
    std::string whisper = dir / "whisper.gguf";
    // Speaker 1 for 0.96 s, then speaker 2; or from 1.28 s with a longer
    // cache; or speaker 1 alone, who falls silent from 0.96 s to 1.28 s; or
    // with speaker 3 heard throughout.
    std::string turns = dir / "turns.gguf";
    std::string later = dir / "later.gguf";
    std::string alone = dir / "alone.gguf";
    std::string overlapping = dir / "overlapping.gguf";
    void SetUp() override {
        ASSERT_TRUE(test::write_signal(wav, {"", test::Codec::float32, kRate, 1}, kSamples,
                                       [](size_t i, int, int) { return talk(i); }));
        ASSERT_TRUE(wt::write_programmed_gguf(whisper, kLong));
        st::Spec longer;
        longer.spkcache_len = 12;
        ASSERT_TRUE(st::write_turn_taking_gguf(turns));
        ASSERT_TRUE(st::write_turn_taking_gguf(later, longer));
        ASSERT_TRUE(st::write_turn_taking_gguf(alone, {}, {{2, false}}));
        ASSERT_TRUE(st::write_turn_taking_gguf(overlapping, {}, {{3, true}}));
    }
};

// What the fixtures are made to give, so that a change in the diariser shows
// here rather than as odd labels further down.
TEST_F(Speakers, TheTinyDiarisersTakeTheirTurns) {
    const std::map<std::string, std::string> expected{
        {turns, "[0.000000 0.960000 s1][0.960000 2.000000 s2]"},
        {later, "[0.000000 1.280000 s1][1.280000 2.000000 s2]"},
        {alone, "[0.000000 0.960000 s1][1.280000 2.000000 s1]"},
        {overlapping, "[0.000000 0.960000 s1][0.960000 2.000000 s2][0.000000 2.000000 s3]"},
    };
    for (const auto& [file, shown] : expected) EXPECT_EQ(turns_shown(engine_turns(file)), shown) << file;
}

// A diariser as the model: its segments in every format, each held to the
// engine's own, the turns in order of their start.
TEST_F(Speakers, ADiariserPrintsItsSegmentsInEveryFormat) {
    struct Form {
        const char* format;
        std::function<std::string(const std::vector<SpeakerTurn>&)> expected;
    };
    const auto cue = [](const SpeakerTurn& t, char mark) {
        return clock_time(t.start, mark) + " --> " + clock_time(t.end, mark) + "\n";
    };
    const Form forms[] = {
        {"text",
         [](const std::vector<SpeakerTurn>& ts) {
             std::string o;
             for (const auto& t : ts) o += "[" + stamp(t.start) + " --> " + stamp(t.end) + "]  speaker " +
                                           std::to_string(t.speaker) + "\n";
             return o;
         }},
        {"srt",
         [&](const std::vector<SpeakerTurn>& ts) {
             std::string o;
             for (size_t i = 0; i < ts.size(); ++i)
                 o += std::to_string(i + 1) + "\n" + cue(ts[i], ',') + "Speaker " + std::to_string(ts[i].speaker) +
                      "\n\n";
             return o;
         }},
        {"vtt",
         [&](const std::vector<SpeakerTurn>& ts) {
             std::string o = "WEBVTT\n\n";
             for (const auto& t : ts)
                 o += cue(t, '.') + "<v Speaker " + std::to_string(t.speaker) + ">Speaker " +
                      std::to_string(t.speaker) + "\n\n";
             return o;
         }},
    };
    for (const std::string& model : {turns, later, alone}) {
        const auto heard = in_order(engine_turns(model));
        ASSERT_FALSE(heard.empty());
        for (const Form& f : forms) {
            SCOPED_TRACE(model + " -f " + f.format);
            const Ran r = run_cli(dir, {"-m", model, "-f", f.format, wav});
            ASSERT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, f.expected(heard));
        }
        SCOPED_TRACE(model + " -f json");
        const Ran r = run_cli(dir, {"-m", model, "-f", "json", wav});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto j = json_lines(r.out).at(0);
        EXPECT_EQ(j["file"], wav);
        EXPECT_EQ(j["text"], "");
        EXPECT_DOUBLE_EQ(j["audio_seconds"].get<double>(), 2.0);
        ASSERT_EQ(j["segments"].size(), heard.size()) << r.out;
        for (size_t i = 0; i < heard.size(); ++i) {
            const auto& s = j["segments"][i];
            EXPECT_EQ(s.size(), 3u) << s;
            EXPECT_DOUBLE_EQ(s["start"].get<double>(), heard[i].start);
            EXPECT_DOUBLE_EQ(s["end"].get<double>(), heard[i].end);
            EXPECT_EQ(s["speaker"], heard[i].speaker);
        }
    }
}

// Voices heard at once share a cue, a line each, so that the cues a player
// shows never overlap; the text and JSON keep each turn whole.
TEST_F(Speakers, OverlappingSpeechSharesItsCues) {
    const std::map<std::string, std::string> expected{
        {"srt",
         "1\n00:00:00,000 --> 00:00:00,960\nSpeaker 1\nSpeaker 3\n\n"
         "2\n00:00:00,960 --> 00:00:02,000\nSpeaker 2\nSpeaker 3\n\n"},
        {"vtt",
         "WEBVTT\n\n00:00:00.000 --> 00:00:00.960\n<v Speaker 1>Speaker 1\n<v Speaker 3>Speaker 3\n\n"
         "00:00:00.960 --> 00:00:02.000\n<v Speaker 2>Speaker 2\n<v Speaker 3>Speaker 3\n\n"},
        {"text",
         "[00:00:00.000 --> 00:00:00.960]  speaker 1\n[00:00:00.000 --> 00:00:02.000]  speaker 3\n"
         "[00:00:00.960 --> 00:00:02.000]  speaker 2\n"},
    };
    for (const auto& [format, out] : expected) {
        SCOPED_TRACE(format);
        const Ran r = run_cli(dir, {"-m", overlapping, "-f", format, wav});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, out);
    }
}

// --speakers: each segment takes the speaker heard most within it. The
// Whisper segments are [0.2 k, 0.2 k + 0.18]: with the change at 0.96 s the
// fifth ends in speaker 2's turn but is mostly speaker 1's; at 1.28 s the
// seventh starts in speaker 1's but is mostly speaker 2's; with speaker 1
// alone, the sixth falls in the silence between two turns.
TEST_F(Speakers, EachSegmentTakesTheSpeakerHeardMostInIt) {
    struct Case {
        std::string diariser;
        std::vector<int> labels;  // 0: none
    };
    const Case cases[] = {
        {turns, {1, 1, 1, 1, 1, 2, 2, 2, 2, 2}},
        {later, {1, 1, 1, 1, 1, 1, 2, 2, 2, 2}},
        {alone, {1, 1, 1, 1, 1, 0, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.diariser);
        const Ran r = run_cli(dir, {"-m", whisper, "--speakers", c.diariser, "-f", "json", wav});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto j = json_lines(r.out).at(0);
        ASSERT_EQ(j["segments"].size(), c.labels.size()) << r.out;
        for (size_t k = 0; k < c.labels.size(); ++k) {
            const auto& s = j["segments"][k];
            SCOPED_TRACE(s.dump());
            EXPECT_NEAR(s["start"].get<double>(), 0.2 * static_cast<double>(k), 1e-9);
            EXPECT_NEAR(s["end"].get<double>(), 0.2 * static_cast<double>(k) + 0.18, 1e-9);
            EXPECT_EQ(s["text"], "hello");
            if (c.labels[k] == 0)
                EXPECT_TRUE(s["speaker"].is_null());
            else
                EXPECT_EQ(s["speaker"], c.labels[k]);
            // The rule itself, over the engine's own turns.
            EXPECT_EQ(speaker_of(s["start"], s["end"], engine_turns(c.diariser)), c.labels[k]);
        }
    }
    // Without --speakers, no segment has a speaker.
    const Ran plain = run_cli(dir, {"-m", whisper, "-f", "json", wav});
    ASSERT_EQ(plain.code, 0) << plain.err;
    for (const auto& s : json_lines(plain.out).at(0)["segments"]) EXPECT_FALSE(s.contains("speaker")) << s;
}

// The labels in each format: the segments' own and, with no speaker heard,
// none.
TEST_F(Speakers, TheLabelsInEveryFormat) {
    struct Form {
        std::vector<std::string> flags;
        std::function<std::string(double start, double end, int speaker)> line;  // a segment's
        const char* head;
        bool joined;  // the text format without stamps: a line a speaker's run
    };
    const Form forms[] = {
        {{"--timestamps"},
         [](double a, double b, int k) {
             return "[" + stamp(a) + " --> " + stamp(b) + "]  " +
                    (k > 0 ? "[speaker " + std::to_string(k) + "] " : "") + "hello\n";
         },
         "", false},
        {{"-f", "srt"},
         [n = 0](double a, double b, int k) mutable {
             return std::to_string(++n) + "\n" + clock_time(a, ',') + " --> " + clock_time(b, ',') + "\n" +
                    (k > 0 ? "Speaker " + std::to_string(k) + ": " : "") + "hello\n\n";
         },
         "", false},
        {{"-f", "vtt"},
         [](double a, double b, int k) {
             return clock_time(a, '.') + " --> " + clock_time(b, '.') + "\n" +
                    (k > 0 ? "<v Speaker " + std::to_string(k) + ">" : "") + "hello\n\n";
         },
         "WEBVTT\n\n", false},
        {{}, {}, "", true},
    };
    const std::vector<int> labels{1, 1, 1, 1, 1, 0, 1, 1, 1, 1};
    for (const Form& f : forms) {
        SCOPED_TRACE(f.flags.empty() ? "text" : f.flags.back());
        std::vector<std::string> args{"-m", whisper, "--speakers", alone, wav};
        args.insert(args.end(), f.flags.begin(), f.flags.end());
        const Ran r = run_cli(dir, args);
        ASSERT_EQ(r.code, 0) << r.err;
        std::string expected = f.head;
        if (f.joined) {
            expected = "[speaker 1] hello hello hello hello hello\nhello\n[speaker 1] hello hello hello hello\n";
        } else {
            Form copy = f;
            for (size_t k = 0; k < labels.size(); ++k)
                expected += copy.line(0.2 * static_cast<double>(k), 0.2 * static_cast<double>(k) + 0.18, labels[k]);
        }
        EXPECT_EQ(r.out, expected);
    }
}

// Each bad use gets one line and exit 2, before any audio is read.
TEST_F(Speakers, BadUsesAreRefused) {
    const std::string junk = dir / "junk.gguf";
    std::ofstream(junk) << "GGUF but not really";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {"a transcribing model as the diariser", {"-m", whisper, "--speakers", whisper, wav},
         "not a speaker diariser but a whisper model"},
        {"a diariser beside a diariser", {"-m", turns, "--speakers", turns, wav}, "is itself a diariser"},
        {"a missing diariser", {"-m", whisper, "--speakers", dir / "absent.gguf", wav}, "absent.gguf: no such file"},
        {"a diariser that is no model file", {"-m", whisper, "--speakers", junk, wav}, "not a model file"},
        {"the output onto the diariser", {"-m", whisper, "--speakers", turns, "-o", turns, wav}, "is the model"},
        {"words from a diariser", {"-m", turns, "--words", wav}, "not words"},
        {"a translation from a diariser", {"-m", turns, "--to", "de", wav}, "--to: this model is a speaker diariser"},
        {"a language for a diariser", {"-m", turns, "-l", "en", wav}, "-l: this model is a speaker diariser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ran r = run_cli(dir, c.args);
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_EQ(r.err.rfind("transcribe-cli: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// The rule on its own: most overlap wins, a tie goes to the lower number, a
// moment goes to the turn holding it, and no overlap gives no speaker.
TEST(SpeakerOf, MostOverlapWins) {
    const std::vector<SpeakerTurn> turns{{0.0, 1.0, 2}, {1.0, 2.0, 1}, {1.5, 3.0, 3}, {4.0, 5.0, 2}, {5.5, 6.0, 2}};
    struct Case {
        double start, end;
        int speaker;
    };
    const Case cases[] = {
        {0.2, 0.8, 2},   // inside one turn
        {0.7, 1.4, 1},   // starts in 2's, mostly 1's
        {0.4, 1.2, 2},   // ends in 1's, mostly 2's
        {0.5, 1.5, 1},   // a tie of 2 and 1: the lower number
        {1.6, 2.9, 3},   // 1 and 3 at once, 3 longer
        {3.9, 6.0, 2},   // two turns of one speaker add up
        {3.0, 4.0, 0},   // touching a turn is no overlap
        {6.5, 7.0, 0},   // after every turn
        {1.0, 1.0, 1},   // a moment: the turn that starts there
        {3.5, 3.5, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(speaker_of(c.start, c.end, turns), c.speaker) << c.start << "-" << c.end;
    EXPECT_EQ(speaker_of(0.0, 1.0, {}), 0);
}

}  // namespace
}  // namespace transcribe::cli
