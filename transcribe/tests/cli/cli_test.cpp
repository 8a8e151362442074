// The built program, run as a user runs it, on a tiny Whisper model that
// says "hello" for every 0.2 s window it hears, whatever it hears.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_cli.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::cli {
namespace {

namespace wt = transcribe::whisper::test;
using test::TempDir;

using test::json_lines;
using test::lines;
using test::Ran;
using test::run_cli;
using test::slurp;

// Each window: <|0.00|> hello <|0.10|>, then the end.
const wt::Program kStamped{{{0, wt::kTs}, {1, wt::kHello}, {2, wt::kTs + 5}, {3, wt::kEot}}, 0};

// Gives each test its own folder and a model that lists no languages. `sound` adds 16-bit files
// whose length decides the transcript: one "hello" for each 0.2 s.
class Cli : public ::testing::Test {
protected:
    // Declared before model, whose initialiser uses it.
    TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string model = dir / "tiny.gguf";
    void SetUp() override { ASSERT_TRUE(wt::write_programmed_gguf(model, kStamped)); }
    std::string sound(const std::string& name, double seconds, int rate = 16000, int channels = 1) {
        const test::SoundSpec spec{"", test::Codec::pcm16, rate, channels};
        // The length is in frames, seconds times rate, whatever the number of channels. EXPECT,
        // since a function returning a string cannot use ASSERT.
        EXPECT_TRUE(test::write_sound(dir / name, spec, static_cast<size_t>(seconds * rate)));
        return dir / name;
    }
};

// Feeds one file of each kind to a single run and matches results to kinds by position, so output
// must keep the order of the arguments.
TEST_F(Cli, EveryKindOfFileGivesItsWordsAndLength) {
    std::vector<std::string> args{"-m", model, "-f", "json", "-t", "1"};
    for (const auto& spec : test::kSoundKinds) {
        // Multiplying before dividing keeps the count whole: 16000 * 6 / 5 is 19200 frames, six
        // windows of 0.2 s.
        ASSERT_TRUE(test::write_sound(dir / spec.name, spec, static_cast<size_t>(spec.rate) * 6 / 5));  // 1.2 s
        args.push_back(dir / spec.name);
    }
    const Ran r = run_cli(dir, args);
    ASSERT_EQ(r.code, 0) << r.err;
    const auto results = json_lines(r.out);
    ASSERT_EQ(results.size(), std::size(test::kSoundKinds));
    for (size_t i = 0; i < results.size(); ++i) {
        const auto& j = results[i];
        SCOPED_TRACE(test::kSoundKinds[i].name);
        EXPECT_EQ(j["file"], dir / test::kSoundKinds[i].name);
        // Lossy codecs pad or trim their first and last frames a little (WMA's decoder 46 ms).
        EXPECT_NEAR(j["audio_seconds"].get<double>(), 1.2, test::lossless(test::kSoundKinds[i].codec) ? 0.0011 : 0.05);
        // The few milliseconds a lossy codec adds at the ends must not produce a seventh word.
        EXPECT_EQ(j["text"], "hello hello hello hello hello hello");
        // The model lists no languages, so there is none to report.
        EXPECT_TRUE(j["language"].is_null());
        ASSERT_EQ(j["segments"].size(), 6u);
        double last = 0;
        for (size_t s = 0; s < 6; ++s) {
            const auto& seg = j["segments"][s];
            EXPECT_EQ(seg["text"], "hello");
            // Segment s starts with its window and ends 0.1 s later: the fourth, s = 3, runs from
            // 0.6 to 0.7 s.
            EXPECT_NEAR(seg["start"].get<double>(), 0.2 * static_cast<double>(s), 1e-9);
            EXPECT_NEAR(seg["end"].get<double>(), 0.2 * static_cast<double>(s) + 0.1, 1e-9);
            EXPECT_GE(seg["start"].get<double>(), last);
            last = seg["end"].get<double>();
        }
        for (const char* k : {"load_ms", "mel_ms", "encode_ms", "decode_ms"}) {
            ASSERT_TRUE(j["timings"][k].is_number()) << k;
            EXPECT_GE(j["timings"][k].get<double>(), 0.0) << k;
        }
        // The other stages may round to zero, but the encoder has certainly run for a file that
        // gave words.
        EXPECT_GT(j["timings"]["encode_ms"].get<double>(), 0.0);
    }
    EXPECT_EQ(r.err, "");
}

// One 0.4 s sound in each output form, compared byte for byte. Plain text joins the segments with
// spaces; SRT numbers its cues and puts a comma before the milliseconds, where VTT has a header
// and a dot.
TEST_F(Cli, TextSubtitlesAndStamps) {
    const std::string wav = sound("two.wav", 0.4);
    struct Case {
        std::vector<std::string> extra;
        const char* out;
    };
    const Case cases[] = {
        {{}, "hello hello\n"},
        {{"--timestamps"}, "[00:00:00.000 --> 00:00:00.100]  hello\n[00:00:00.200 --> 00:00:00.300]  hello\n"},
        {{"-f", "srt"}, "1\n00:00:00,000 --> 00:00:00,100\nhello\n\n2\n00:00:00,200 --> 00:00:00,300\nhello\n\n"},
        {{"-f", "vtt"}, "WEBVTT\n\n00:00:00.000 --> 00:00:00.100\nhello\n\n00:00:00.200 --> 00:00:00.300\nhello\n\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-m", model, wav};
        // The extra options come after the file name, so this also shows that options may follow
        // inputs.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Ran r = run_cli(dir, args);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
}

TEST_F(Cli, ABadFileFailsAloneAndTheRestStillRun) {
    const std::string good = sound("good.wav", 0.2);
    std::ofstream(dir / "notes.txt") << "not sound at all\n";
    // The good file stands between the two bad ones, so it is reached only if the first failure
    // does not end the run.
    const Ran r = run_cli(dir, {"-m", model, "-f", "json", dir / "notes.txt", good, dir / "missing.wav"});
    EXPECT_NE(r.code, 0);
    const auto err = lines(r.err);
    // One line for each failed file, in the order given; fatal because both are indexed below.
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_NE(err[0].find(dir / "notes.txt"), std::string::npos) << err[0];
    EXPECT_NE(err[0].find("is not an audio file"), std::string::npos) << err[0];
    EXPECT_NE(err[1].find("no such file"), std::string::npos) << err[1];
    EXPECT_NE(err[1].find(dir / "missing.wav"), std::string::npos) << err[1];
    const auto results = json_lines(r.out);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["file"], good);
    EXPECT_EQ(results[0]["text"], "hello");
}

// A model that is damaged and one that does not exist both end with code 1, unlike the 2 of a bad
// command line.
TEST_F(Cli, AModelThatDoesNotLoad) {
    const std::string wav = sound("a.wav", 0.2);
    std::ofstream(dir / "junk.gguf") << "GGUF but not really";
    for (const std::string& m : {dir / "junk.gguf", dir / "absent.gguf"}) {
        const Ran r = run_cli(dir, {"-m", m, wav});
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, "");
        const auto err = lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("transcribe-cli: " + m + ": ", 0), 0u) << err[0];
        // More than five characters must follow the prefix, so an empty reason does not pass.
        EXPECT_GT(err[0].size(), ("transcribe-cli: " + m + ": ").size() + 5) << err[0];
    }
}

// Neither a file without samples nor one of pure silence is an error: both give code 0 and a
// result with no segments.
TEST_F(Cli, EmptyAudioAndSilenceGiveNoWords) {
    ASSERT_TRUE(test::write_sound(dir / "empty.wav", test::kSoundKinds[0], 0));
    const std::string quiet = dir / "quiet.wav";
    // 3200 frames fill exactly one window, for which the model would say "hello" if it were asked.
    ASSERT_TRUE(
        test::write_signal(quiet, {"", test::Codec::pcm16, 16000, 1}, 3200, [](size_t, int, int) { return 0.0f; }));
    const Ran r = run_cli(dir, {"-m", model, "-f", "json", dir / "empty.wav", quiet});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto results = json_lines(r.out);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0]["text"], "");
    EXPECT_EQ(results[0]["segments"].size(), 0u);
    EXPECT_EQ(results[0]["audio_seconds"], 0.0);
    EXPECT_EQ(results[1]["text"], "");
    EXPECT_EQ(results[1]["segments"].size(), 0u);

    const Ran plain = run_cli(dir, {"-m", model, dir / "empty.wav"});
    EXPECT_EQ(plain.code, 0) << plain.err;
    // An empty transcript still ends its line in plain text.
    EXPECT_EQ(plain.out, "\n");
}

// 35 s make 175 windows. The last starts at 34.8 s and ends at 34.9 s, so times must keep rising
// across the whole file and pass 34 without going beyond 35.
TEST_F(Cli, LongInputShowsProgressAndKeepsItsTimes) {
    const std::string wav = sound("long.wav", 35.0);
    const Ran r = run_cli(dir, {"-m", model, "-f", "json", "-t", "1", wav});
    ASSERT_EQ(r.code, 0) << r.err;
    // Under a minute of audio: one line, at its end.
    EXPECT_EQ(lines(r.err), std::vector<std::string>{"transcribe-cli: " + wav + ": 35.0 of 35.0 s (100%)"});
    const auto j = json_lines(r.out).at(0);
    const auto& segs = j["segments"];
    ASSERT_FALSE(segs.empty());
    double last = 0;
    for (const auto& s : segs) {
        // Would fail if times started again from zero partway through the file.
        EXPECT_GE(s["start"].get<double>(), last);
        EXPECT_LE(s["end"].get<double>(), 35.0);
        last = s["end"].get<double>();
    }
    EXPECT_GT(last, 34.0);
    // A short file says nothing on the way.
    const Ran quiet = run_cli(dir, {"-m", model, sound("short.wav", 1.0)});
    EXPECT_EQ(quiet.err, "");
}

// The output file changes only when there is something to write. With some good inputs it is
// replaced by their results, even though the exit code is still 1.
TEST_F(Cli, OutputFileIsReplacedWholeOrLeftAlone) {
    const std::string wav = sound("a.wav", 0.2), out = dir / "out.txt";
    std::ofstream(out) << "earlier\n";
    std::ofstream(dir / "bad.wav") << "no";
    // Nothing to show: the earlier file stays.
    Ran r = run_cli(dir, {"-m", model, "-o", out, dir / "bad.wav"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(slurp(out), "earlier\n");
    r = run_cli(dir, {"-m", model, "-o", out, wav, dir / "bad.wav", wav});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // The same input given twice is transcribed twice, and the bad file between them leaves no
    // heading.
    EXPECT_EQ(slurp(out), "==> " + wav + " <==\nhello\n\n==> " + wav + " <==\nhello\n");
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) {
        (void)e;
        ++entries;
    }
    // The count includes the two files that hold the program's stdout and stderr, so another file
    // made by this test before here changes the number.
    EXPECT_EQ(entries, 6u) << "tiny.gguf a.wav out.txt bad.wav stdout stderr, no temporary left";
    // A folder that cannot take the file: refused before any work, nothing else made.
    r = run_cli(dir, {"-m", model, "-o", dir / "no/such/dir/out.txt", wav});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("no/such/dir/out.txt"), std::string::npos) << r.err;
}

TEST_F(Cli, BadArgumentsGetTheUsageLine) {
    // In turn: nothing at all, no input, an unknown format, an unknown option, and an option
    // without its value. a.wav does not exist, yet the complaint has to be about the arguments.
    const std::vector<std::vector<std::string>> cases{
        {}, {"-m", model}, {"-m", model, "a.wav", "-f", "xml"}, {"-m", model, "a.wav", "--bogus"}, {"a.wav", "-t"},
    };
    for (const auto& args : cases) {
        const Ran r = run_cli(dir, args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        const auto err = lines(r.err);
        // First what is wrong, then the usage line. Asked for with --help, the usage goes to
        // stdout instead, with code 0.
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[1].rfind("usage: transcribe-cli -m MODEL.gguf FILE...", 0), 0u) << err[1];
    }
    const Ran help = run_cli(dir, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: transcribe-cli", 0), 0u);
}

}  // namespace
}  // namespace transcribe::cli
