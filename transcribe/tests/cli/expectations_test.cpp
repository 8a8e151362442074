// The built program where a user's expectation meets a model's limits: a
// run cut at its cap keeps its text, a model that cannot tell the language
// is told it, the flags of other tools get pointers, names that are not
// UTF-8 are shown as `ls -b` shows them, and long files report once a minute.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "run_cli.hpp"
#include "support/canary_tiny.hpp"
#include "support/cohere_tiny.hpp"
#include "support/moonshine_streaming_tiny.hpp"
#include "support/moonshine_tiny.hpp"
#include "support/parakeet_tiny.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::cli {
namespace {

namespace fs = std::filesystem;
namespace wt = transcribe::whisper::test;
using test::json_lines;
using test::lines;
using test::Ran;
using test::run_cli;
using test::slurp;
using test::TempDir;

// Each 0.2 s window: <|0.00|> hello <|0.10|>.
const wt::Program kStamped{{{0, wt::kTs}, {1, wt::kHello}, {2, wt::kTs + 5}, {3, wt::kEot}}, 0};

// Compared word for word inside the expected stderr line below, so a change to the program's
// wording must be made here too.
constexpr char kTruncated[] = "output truncated: decode hit the context/generation cap before end-of-stream";

// A 440 Hz tone for `seconds`, then silence up to `total` seconds.
std::string tone_wav(const std::string& path, double seconds, double total = 0) {
    // The sample index alone sets the time, at 16000 samples a second. With `seconds` at 0.4,
    // samples 0 to 6399 carry the tone, and sample 6400, at t = 0.4, is the first silent one.
    const auto signal = [seconds](size_t i, int, int) {
        const double t = static_cast<double>(i) / 16000.0;
        return t < seconds ? static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t)) : 0.0f;
    };
    // The longer of the two lengths wins, so the default total of 0 gives a file that is tone
    // throughout: 0.6 s is 9600 samples. With 0.4 and 20 it is 320000 samples, of which 6400 are
    // tone.
    EXPECT_TRUE(test::write_signal(path, {"", test::Codec::pcm16, 16000, 1},
                                   static_cast<size_t>(std::max(seconds, total) * 16000), signal))
        << path;
    // Handing the path back lets a caller write the file and name it in one expression. A failed
    // write is recorded by the EXPECT above but does not stop the caller.
    return path;
}

// Decoders that never end: each stops at its position or context cap.
bool endless_moonshine(const std::string& path) {
    namespace mt = transcribe::moonshine::test;
    // Each pair names a token and the one that follows it. After the start token, hello leads to
    // world and world back to hello, so no step reaches an end token and the cap has to stop the
    // decoder.
    const auto s = mt::spelling_spec();
    return mt::write_gguf(path, s, mt::spelling_weights(s, {{mt::kBos, mt::kHello}, {mt::kHello, mt::kWorld},
                                                            {mt::kWorld, mt::kHello}}));
}

// The same closed loop of two words as in endless_moonshine, built with the streaming family's own
// spec and weights.
bool endless_streaming_moonshine(const std::string& path) {
    namespace mst = transcribe::moonshine_streaming::test;
    const mst::Spec s;
    return mst::write_gguf(path, s, mst::spelling_weights(s, {{mst::kBos, mst::kHello}, {mst::kHello, mst::kWorld},
                                                              {mst::kWorld, mst::kHello}}));
}

// This decoder is steered by position rather than by the token before. Positions 9 up to the last
// one below s.S all answer with the same token, so no position in that range offers an end.
bool endless_cohere(const std::string& path) {
    namespace ct = transcribe::cohere::test;
    const ct::Spec s;
    auto w = ct::make_weights(s);
    std::map<int, int32_t> next;
    for (int p = 9; p < s.S; ++p) next[p] = ct::kH;
    ct::follow_positions(w, s, next);
    return transcribe::moonshine::test::write_file(path, [&](gguf_context* g) { ct::set_keys(g, s); }, w);
}

// A tiny Canary that says of itself what a converted one says: it cannot
// tell the language spoken, of the two it takes.
bool canary_that_needs_a_language(const std::string& path) {
    namespace cn = transcribe::canary::test;
    const cn::Spec s;
    return transcribe::moonshine::test::write_file(
        path,
        [&](gguf_context* g) {
            // The family's usual keys go in first, so that the two values set after them are the
            // ones the file ends up with.
            cn::set_keys(g, s);
            gguf_set_val_bool(g, "stt.capability.lang_detect", false);
            wt::set_str_array(g, "general.languages", {"en", "de"});
        },
        cn::spelling(s));
}

// A header and no tensors: any load of it fails, so a refusal shows the
// check came before the load.
bool header_only(const std::string& path, int detects, const std::vector<std::string>& languages) {
    // `detects` has three states: 1 writes true, 0 writes false, and a negative value leaves the
    // key out, which a reader must tell apart from false. An empty language list likewise writes
    // no key at all.
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "canary");
    if (detects >= 0) gguf_set_val_bool(g, "stt.capability.lang_detect", detects == 1);
    if (!languages.empty()) wt::set_str_array(g, "general.languages", languages);
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    // The context is freed after the write, whether or not that worked, and the saved result is
    // what the caller asserts on.
    gguf_free(g);
    return ok;
}

// The chain runs from the start (-1) to hello and from hello to world. No pair leads on from
// world, unlike the loops above.
bool write_parakeet(const std::string& path) {
    namespace pt = transcribe::parakeet::test;
    const pt::Spec spec;
    pt::WeightMap w = pt::make_weights(spec);
    pt::program(w, spec, {{-1, pt::kHello}, {pt::kHello, pt::kWorld}});
    return pt::write_gguf(path, spec, w);
}

// `dir` has to stay the first member: members are initialised in the order of their declaration,
// and the two paths after it are built from it.
class Expectations : public ::testing::Test {
protected:
    TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string whisper = dir / "whisper.gguf";
    std::string talk = dir / "talk.wav";
    // A fatal failure here keeps the test body from running, so no test starts without its model.
    // The 0.6 s of tone make three windows of 0.2 s, which is why a plain run prints "hello hello
    // hello".
    void SetUp() override {
        ASSERT_TRUE(wt::write_programmed_gguf(whisper, kStamped));
        tone_wav(talk, 0.6);
    }
};

// Runs each of three endless models in each of four formats, twelve runs, and asks the same of
// all: exit code 1, one line on stderr, and the text on stdout in the shape of its format.
TEST_F(Expectations, ARunCutAtItsCapKeepsItsTextInEveryFormat) {
    struct Model {
        const char* label;
        std::function<bool(const std::string&)> write;
        const char* word;  // what its endless decoder keeps saying
    };
    const Model models[] = {
        {"moonshine", endless_moonshine, "hello world hello world"},
        {"streaming moonshine", endless_streaming_moonshine, "hello world hello world"},
        {"cohere", endless_cohere, "h h h h"},
    };
    struct Format {
        const char* flag;
        std::function<void(const std::string& out, const char* word)> check;
    };
    // How many words fit under a cap differs between models, so the checks compare the beginning
    // and not the whole text. `rfind(word, 0)` can match at position 0 alone, which makes it a
    // test for a prefix.
    const Format formats[] = {
        {"text", [](const std::string& out, const char* word) { EXPECT_EQ(out.rfind(word, 0), 0u) << out; }},
        {"json",
         [](const std::string& out, const char* word) {
             // `at(0)` throws when nothing was printed, so an empty output fails the test instead
             // of being read past its end.
             const auto j = json_lines(out).at(0);
             EXPECT_EQ(j["truncated"], true) << out;
             EXPECT_EQ(j["text"].get<std::string>().rfind(word, 0), 0u) << out;
             EXPECT_FALSE(j["segments"].empty()) << out;
         }},
        {"srt",
         [](const std::string& out, const char* word) {
             // SRT opens with the cue number and puts a comma before the milliseconds, where VTT
             // below has a header line and a dot. The cue's end time is left out of the
             // comparison.
             EXPECT_EQ(out.rfind("1\n00:00:00,000 --> ", 0), 0u) << out;
             EXPECT_NE(out.find(word), std::string::npos) << out;
         }},
        {"vtt",
         [](const std::string& out, const char* word) {
             EXPECT_EQ(out.rfind("WEBVTT\n\n00:00:00.000 --> ", 0), 0u) << out;
             EXPECT_NE(out.find(word), std::string::npos) << out;
         }},
    };
    for (const Model& m : models) {
        const std::string path = dir / (std::string(m.label) + ".gguf");
        ASSERT_TRUE(m.write(path)) << m.label;
        for (const Format& f : formats) {
            SCOPED_TRACE(std::string(m.label) + " -f " + f.flag);
            const Ran r = run_cli(dir, {"-m", path, "-f", f.flag, talk});
            // The code is 1 although text was written: the result is incomplete. Code 2 in these
            // tests stands for a request refused up front.
            EXPECT_EQ(r.code, 1) << r.err;
            // Comparing the whole list of lines also proves that the warning comes once and alone.
            // The span is the whole file, since 0.6 s of audio is decoded as one piece.
            EXPECT_EQ(lines(r.err), std::vector<std::string>{"transcribe-cli: " + talk + ": " + kTruncated +
                                                             " in the piece at 0.0-0.6 s; the text decoded up to "
                                                             "the cap is kept"});
            f.check(r.out, m.word);
        }
    }
    // A run that ends by itself says so too.
    const Ran whole = run_cli(dir, {"-m", whisper, "-f", "json", talk});
    // The field has to be there and be false. If it were left out, the lookup would give null,
    // which is not equal to false.
    EXPECT_EQ(whole.code, 0) << whole.err;
    EXPECT_EQ(json_lines(whole.out).at(0)["truncated"], false);
}

// A refusal takes three things together: a header that says false, more than one language to
// choose from, and no language given, be it by leaving out -l or by `-l auto`. The cases change
// one of these at a time.
TEST_F(Expectations, AModelThatCannotTellTheLanguageIsToldIt) {
    struct Case {
        const char* label;
        int detects;  // the header's stt.capability.lang_detect: 0, 1, or -1 for none
        std::vector<std::string> languages, args;
        bool refused;
    };
    const Case cases[] = {
        {"no -l", 0, {"en", "de", "fr"}, {}, true},
        {"-l auto", 0, {"en", "de", "fr"}, {"-l", "auto"}, true},
        {"-l de", 0, {"en", "de", "fr"}, {"-l", "de"}, false},
        {"-l by name", 0, {"en", "de", "fr"}, {"-l", "German"}, false},
        {"one language needs no telling", 0, {"en"}, {}, false},
        {"a model that detects", 1, {"en", "de"}, {}, false},
        {"a header that does not say", -1, {"en", "de"}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string model = dir / "header.gguf";
        ASSERT_TRUE(header_only(model, c.detects, c.languages));
        std::vector<std::string> args{"-m", model};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // A refused run gets an input that does not exist. If the input were opened first, stderr
        // would speak of that file and not of -l. The other runs get real audio, so that the model
        // is what fails.
        args.push_back(c.refused ? dir / "missing.wav" : talk);
        const Ran r = run_cli(dir, args);
        if (c.refused) {
            EXPECT_EQ(r.code, 2) << r.err;
            // The languages are listed in the header's order. The text is fixed to en, de, fr, so
            // a further refused case needs that same list or an expectation of its own.
            EXPECT_EQ(lines(r.err), std::vector<std::string>{"transcribe-cli: -l auto: this model cannot tell the "
                                                             "language spoken; give -l with one of en, de, fr"});
        } else {
            // The header has no tensors, so even an accepted request ends with code 1. That, with
            // no mention of -l on stderr, is how acceptance is recognised.
            EXPECT_EQ(r.code, 1) << "the load's failure, not a refusal: " << r.err;
            EXPECT_EQ(r.err.find("-l"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.out, "");
    }
    // A tiny Canary that loads: refused without -l, heard with it.
    const std::string canary = dir / "canary.gguf";
    // The files above can show that a request is let through, but not that the language is then
    // used. This model loads, so the run with `-l de` can be followed as far as the JSON.
    ASSERT_TRUE(canary_that_needs_a_language(canary));
    const Ran refused = run_cli(dir, {"-m", canary, "-f", "json", talk});
    EXPECT_EQ(refused.code, 2);
    EXPECT_NE(refused.err.find("give -l with one of en, de"), std::string::npos) << refused.err;
    const Ran told = run_cli(dir, {"-m", canary, "-f", "json", "-l", "de", talk});
    EXPECT_EQ(told.code, 0) << told.err;
    const auto j = json_lines(told.out).at(0);
    EXPECT_EQ(j["language"], "de");
    EXPECT_FALSE(j["text"].get<std::string>().empty()) << told.out;
}

// The programmed Whisper with the byte pieces and merges that spell " hello"
// (its token 10), so that a prompt can be encoded.
bool whisper_that_spells(const std::string& path) {
    return wt::write_programmed_gguf(path, kStamped, [](gguf_context* g) {
        std::vector<std::string> vocab;
        // The strings are copied into `vocab` because the array they are read from is replaced
        // further down.
        const int64_t key = gguf_find_key(g, "tokenizer.ggml.tokens");
        for (size_t i = 0; i < gguf_get_arr_n(g, key); ++i) vocab.emplace_back(gguf_get_arr_str(g, key, i));
        const char* pieces[] = {"\xC4\xA0", "h", "e", "l", "o", "\xC4\xA0h", "\xC4\xA0he", "\xC4\xA0hel", "\xC4\xA0hell"};
        // Nine entries, ids 20 to 28, are overwritten in place. The vocabulary keeps its size and
        // its other ids, among them those kStamped refers to, but it must hold at least 29
        // entries.
        for (size_t i = 0; i < std::size(pieces); ++i) vocab[20 + i] = pieces[i];
        wt::set_str_array(g, "tokenizer.ggml.tokens", vocab);
        // Each merge takes up the result of the one before it: the space piece and h, then e, l, l
        // and o. The first four results are the pieces at 25 to 28, and the fifth is token 10
        // itself.
        wt::set_str_array(g, "tokenizer.ggml.merges",
                          {"\xC4\xA0 h", "\xC4\xA0h e", "\xC4\xA0he l", "\xC4\xA0hel l", "\xC4\xA0hell o"});
    });
}

TEST_F(Expectations, APromptReachesWhisperAndOtherModelsRefuseIt) {
    const std::string parakeet = dir / "parakeet.gguf";
    ASSERT_TRUE(write_parakeet(parakeet));
    // Overwrites the model written by SetUp at the same path with one whose tokenizer can encode
    // "hello".
    ASSERT_TRUE(whisper_that_spells(whisper));
    // The output without a prompt is the yardstick for the first case, so the test stops if this
    // run fails.
    const Ran plain = run_cli(dir, {"-m", whisper, talk});
    ASSERT_EQ(plain.code, 0) << plain.err;
    struct Case {
        const char* label;
        std::string model, prompt;
        int code;
        const char* err;  // what stderr holds; "" for nothing
    };
    const Case cases[] = {
        {"Whisper takes a prompt", whisper, "hello", 0, ""},
        // The engine refuses a prompt that names a special token: the text got there.
        {"Whisper reads it", whisper, "<|endoftext|>", 1, "initial_prompt"},
        {"Parakeet takes none", parakeet, "Hello", 2,
         "transcribe-cli: --prompt: this model takes no prompt; it writes what it hears (Whisper models take one)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ran r = run_cli(dir, {"-m", c.model, "--prompt", c.prompt, talk});
        EXPECT_EQ(r.code, c.code) << r.err;
        // Stderr is judged in three ways: whole for a refusal, empty for a success, and by a
        // fragment when the engine itself gives the reason.
        if (c.code == 2) {
            EXPECT_EQ(r.err, c.err);
        } else if (*c.err == '\0') {
            EXPECT_EQ(r.err, "");
            // The programmed decoder follows its positions, which the prompt moves on.
            EXPECT_NE(r.out, plain.out);
        } else {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
}

TEST_F(Expectations, StandardInputGivenTwiceIsRefusedUpFront) {
    // The model and the audio are both good, so the repeated `-` is the one thing left to object
    // to.
    const Ran r = run_cli(dir, {"-m", whisper, "-", "-"}, talk);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    const auto err = lines(r.err);
    // The size is asserted before the lines are indexed. Here the usage line follows the message,
    // whereas the language refusal above prints its message alone.
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "transcribe-cli: - (standard input) is given more than once: it can be read only once");
    EXPECT_EQ(err[1].rfind("usage: ", 0), 0u);
}

TEST_F(Expectations, NamesThatAreNotUtf8AreShownAsLsShowsThem) {
    // The byte E9 on its own is not valid UTF-8. It is shown as a back slash and its value in
    // octal: 233 = 3*64 + 5*8 + 1 gives 351.
    const std::string latin1 = dir / "caf\xE9.wav", shown = dir / "caf\\351.wav";
    fs::copy_file(talk, latin1);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    // A newline in a name is shown as \n, which keeps the message on one line, and a back slash is
    // doubled, so that a name holding one cannot be taken for an escape. In the expected strings
    // `/` binds tighter than `+`, so each path is joined before the text around it.
    const Case cases[] = {
        {"the text's header", {"-m", whisper, latin1, talk}, 0,
         "==> " + shown + " <==\nhello hello hello\n\n==> " + talk + " <==\nhello hello hello\n", ""},
        {"a file that is missing", {"-m", whisper, dir / "gone\xE9\n.wav"}, 1, "",
         "transcribe-cli: " + dir / "gone\\351\\n.wav" + ": "},
        {"an output folder that is missing", {"-m", whisper, "-O", dir / "no\xE9", latin1}, 2, "",
         "transcribe-cli: " + dir / "no\\351" + ": no such folder\n"},
        {"a back slash", {"-m", whisper, dir / "a\\b.wav"}, 1, "", "transcribe-cli: " + dir / "a\\\\b.wav" + ": "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ran r = run_cli(dir, c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Compares the beginning, because the messages that end in a colon go on with a reason
        // that is not pinned here.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
        // These three bytes are U+FFFD, the replacement character. It would hide which byte the
        // name really holds.
        EXPECT_EQ(r.err.find("\xEF\xBF\xBD"), std::string::npos) << r.err;
    }
}

TEST_F(Expectations, ALongFileReportsOnceAMinuteOfAudio) {
    struct Case {
        double seconds;
        size_t lines;  // a line after each minute of audio, and one at the end
    };
    // For 150 s there are lines after the first and second minute and one at the end, three in
    // all; 400 s gives six and one. At 35 s only the closing line is left, and at 20 s not even
    // that.
    const Case cases[] = {{20, 0}, {35, 1}, {59, 1}, {150, 3}, {400, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        // Speech at the start, then silence, which is not run but still counts.
        const std::string wav = tone_wav(dir / "long.wav", 0.4, c.seconds);
        const Ran r = run_cli(dir, {"-m", whisper, wav});
        EXPECT_EQ(r.code, 0) << r.err;
        const auto err = lines(r.err);
        ASSERT_EQ(err.size(), c.lines) << r.err;
        const std::string head = "transcribe-cli: " + wav + ": ";
        char total[32];
        std::snprintf(total, sizeof total, " of %.1f s (", c.seconds);
        // The number of the minute mark the next line has to reach, starting with 60 s.
        double minute = 1;
        for (size_t i = 0; i < err.size(); ++i) {
            ASSERT_EQ(err[i].rfind(head, 0), 0u) << err[i];
            // `stod` reads the number at the front and stops at the space after it. It throws if
            // the line has no number there.
            const double done = std::stod(err[i].substr(head.size()));
            EXPECT_NE(err[i].find(total), std::string::npos) << err[i];
            // Each line but the last falls in the first minute after the last one shown.
            if (i + 1 < err.size()) {
                // If the first line says 65.0, it lies in 60 to 120, and floor(65 / 60) + 1 makes
                // the next mark 2, so the next line must lie in 120 to 180. A skipped minute or
                // two lines within one minute would fail.
                EXPECT_GE(done, 60 * minute) << err[i];
                EXPECT_LT(done, 60 * (minute + 1)) << err[i];
                minute = std::floor(done / 60) + 1;
            }
        }
        // The 20 s case has no lines, and `back()` must not be called on an empty list.
        if (!err.empty()) {
            char last[64];
            std::snprintf(last, sizeof last, "%.1f of %.1f s (100%%)", c.seconds, c.seconds);
            EXPECT_EQ(err.back(), head + last);
        }
    }
}

}  // namespace
}  // namespace transcribe::cli
