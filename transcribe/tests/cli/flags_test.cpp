// The built program: what is refused before the model loads, what the
// engine's log shows, and how Whisper's temperatures reach the JSON.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "run_cli.hpp"
#include "support/parakeet_tiny.hpp"
#include "support/whisper_files.hpp"
#include "transcribe.h"

#include "cli/engine/model_header.hpp"

namespace transcribe::cli {
namespace {

namespace wt = transcribe::whisper::test;
namespace pt = transcribe::parakeet::test;
using test::json_lines;
using test::lines;
using test::Ran;
using test::run_cli;
using test::TempDir;

// Each window: <|0.00|> hello <|0.10|>, then the end.
const wt::Program kStamped{{{0, wt::kTs}, {1, wt::kHello}, {2, wt::kTs + 5}, {3, wt::kEot}}, 0};

// A file with a header and no tensors: any load of it fails.
bool write_header_only(const std::string& path, const char* arch, int translate) {
    // A negative `translate` leaves the key out, so that the answer must come from something other
    // than that key; 0 and 1 write it as false and true.
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", arch);
    if (translate >= 0) gguf_set_val_bool(g, "stt.capability.translate", translate == 1);
    const bool ok = gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    return ok;
}

// A tiny Parakeet that spells "hello world" with timed words.
bool write_parakeet(const std::string& path) {
    const pt::Spec spec;
    pt::WeightMap w = pt::make_weights(spec);
    pt::program(w, spec, {{-1, pt::kHello}, {pt::kHello, pt::kWorld}});
    return pt::write_gguf(path, spec, w);
}

// The paths are built from `dir`, so it must be declared before them.
class Flags : public ::testing::Test {
protected:
    TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string wav = dir / "a.wav";
    void SetUp() override {
        // Makes 0.6 s of a 440 Hz tone at half volume, as 16 kHz mono with 16 bits. It needs the
        // sox program, and a failure here stops the test before its body.
        const Ran made = test::run_program(dir, {"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav, "synth",
                                                 "0.6", "sine", "440", "vol", "0.5"});
        ASSERT_EQ(made.code, 0) << made.err;
    }
};

// Three models reach the same refusal by different ways: a family with no key in its header, a key
// that says false, and a complete model that could have been loaded.
TEST_F(Flags, TranslateIsRefusedBeforeTheLoadWhereTheModelCannot) {
    ASSERT_TRUE(write_header_only(dir / "parakeet.gguf", "parakeet", -1));
    ASSERT_TRUE(write_header_only(dir / "no.gguf", "whisper", 0));
    ASSERT_TRUE(wt::write_programmed_gguf(dir / "tiny.gguf", kStamped));  // English only: no translation
    const std::string refusal =
        "transcribe-cli: --translate: this model cannot translate; it writes what it hears in the language spoken";
    for (const std::string& model : {dir / "parakeet.gguf", dir / "no.gguf", dir / "tiny.gguf"}) {
        // The input is missing too: nothing is read before the refusal.
        const Ran r = run_cli(dir, {"-m", model, "--translate", wav, dir / "missing.wav"});
        EXPECT_EQ(r.code, 2) << model << ": " << r.err;
        EXPECT_EQ(r.out, "");
        // Equality with a list of one line shows that neither the absent input nor a failed load
        // was reported as well.
        EXPECT_EQ(lines(r.err), std::vector<std::string>{refusal}) << model;
    }
    // Without --translate, the header-only files go on to a load that fails.
    const Ran loaded = run_cli(dir, {"-m", dir / "parakeet.gguf", wav});
    // The same file without the flag ends with code 1 instead of 2, so it was the flag that was
    // refused above and not the file.
    EXPECT_EQ(loaded.code, 1) << loaded.err;
    // A header that says the model translates, or a family that does, is not refused.
    ASSERT_TRUE(write_header_only(dir / "yes.gguf", "whisper", 1));
    ASSERT_TRUE(write_header_only(dir / "canary.gguf", "canary", -1));
    // The first file is accepted for its key and the second for its family, since its header holds
    // no such key. Both then fail to load, having no tensors.
    for (const std::string& model : {dir / "yes.gguf", dir / "canary.gguf"}) {
        const Ran r = run_cli(dir, {"-m", model, "--translate", wav});
        EXPECT_EQ(r.code, 1) << model << ": the load's failure, not a refusal: " << r.err;
        EXPECT_EQ(r.err.find("--translate"), std::string::npos) << r.err;
    }
}

// What --translate and --to ask of a model that lists its targets and pairs,
// refused from the header before anything loads or is read.
TEST_F(Flags, TranslationTargetsAreCheckedAgainstTheHeader) {
    const std::string model = dir / "canary.gguf";
    gguf_context* g = gguf_init_empty();
    gguf_set_val_str(g, "general.architecture", "canary");
    // With detection ruled out, the source language has to come from -l, which is what the cases
    // without it run into.
    gguf_set_val_bool(g, "stt.capability.lang_detect", false);
    const char* codes[] = {"en", "de", "fr"};
    // Each pair reads source>target. English goes into de and fr, while de and fr go into en
    // alone, so de into fr is refused although fr is among the targets.
    const char* pairs[] = {"en>de", "de>en", "en>fr", "fr>en"};
    gguf_set_arr_str(g, "general.languages", codes, 3);
    gguf_set_arr_str(g, "stt.translation.target_languages", codes, 3);
    gguf_set_arr_str(g, "stt.translation.pairs", pairs, 4);
    ASSERT_TRUE(gguf_write_to_file(g, model.c_str(), false));
    gguf_free(g);
    ASSERT_TRUE(write_header_only(dir / "whisper.gguf", "whisper", 1));
    // The accepted cases also show that a language may be given by name or in capitals. The
    // refusals list what would work: for a target without a source, the sources that reach it; for
    // a source that does not fit, the targets it has.
    const struct {
        std::string model;
        std::vector<std::string> args;
        std::string refusal;  // empty: goes on to the load, which fails
    } cases[] = {
        {model, {"-l", "de", "--translate"}, ""},
        {model, {"-l", "en", "--to", "German"}, ""},
        {model, {"-l", "EN", "--to", "FR"}, ""},
        {model, {"--translate"},
         "--translate: this model cannot tell the language spoken; give it with -l (it translates into en from de, fr)"},
        {model, {"--to", "de"},
         "--to de: this model cannot tell the language spoken; give it with -l (it translates into de from en)"},
        {model, {"-l", "de", "--to", "fr"},
         "--to fr: this model does not translate de into fr; from de it translates into en"},
        {model, {"-l", "en", "--to", "xx"}, "--to xx: this model translates into one of en, de, fr"},
        {model, {"-l", "en", "--translate"}, "--translate: this model does not translate en into en; from en it "
                                             "translates into de, fr"},
        {dir / "whisper.gguf", {"--to", "en"}, ""},
        {dir / "whisper.gguf", {"--to", "de"}, "--to de: this model translates only into English (--translate)"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"-m", c.model};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Refused runs are given an input that does not exist, so a check made after opening the
        // input would report that file instead.
        args.push_back(c.refusal.empty() ? wav : dir / "missing.wav");
        const Ran r = run_cli(dir, args);
        // Labels a failure with the last and the first argument; `-l de --to fr` shows as "fr -l".
        const std::string what = c.args.back() + " " + c.args.front();
        if (c.refusal.empty()) {
            EXPECT_EQ(r.code, 1) << what << ": the load's failure, not a refusal: " << r.err;
            // The fragment "--t" is shared by --translate and --to, so one search rules out a
            // complaint about either.
            EXPECT_EQ(r.err.find("--t"), std::string::npos) << what << ": " << r.err;
        } else {
            EXPECT_EQ(r.code, 2) << what << ": " << r.err;
            EXPECT_EQ(lines(r.err), std::vector<std::string>{"transcribe-cli: " + c.refusal}) << what;
        }
    }
}

// The header's answer is the loaded model's, for the families the tests can write.
TEST_F(Flags, TheHeaderTellsWhatTheLoadedModelDoes) {
    ASSERT_TRUE(write_parakeet(dir / "parakeet.gguf"));
    ASSERT_TRUE(wt::write_programmed_gguf(dir / "english.gguf", kStamped));
    // Without its translate key the file leaves the question open, so the header reader and the
    // loader must each work out the answer, and the two must agree.
    ASSERT_TRUE(wt::write_programmed_gguf(dir / "translating.gguf", kStamped, [](gguf_context* g) {
        gguf_remove_key(g, "stt.capability.translate");
    }));
    // The backends are set up once, ahead of the loads in the loop.
    ASSERT_EQ(transcribe_init_backends(YORL_BIN_DIR), TRANSCRIBE_STATUS_OK);
    for (const std::string& path : {dir / "parakeet.gguf", dir / "english.gguf", dir / "translating.gguf"}) {
        const auto header = read_model_header(path);
        // Two things may be absent: the header as a whole and its answer on translation. Both must
        // be there before the value is read in the comparison below.
        ASSERT_TRUE(header && header->translates) << path;
        transcribe_model* model = nullptr;
        ASSERT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK) << path;
        transcribe_capabilities caps;
        // The struct is initialised before it is passed to the call that fills it.
        transcribe_capabilities_init(&caps);
        ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_STATUS_OK);
        EXPECT_EQ(*header->translates, caps.translate) << path;
        transcribe_model_free(model);
    }
    // A path with no file gives an empty result.
    EXPECT_FALSE(read_model_header(dir / "absent.gguf"));
}

TEST_F(Flags, AWhisperCliFlagIsPointedToOurs) {
    // The test writes no m.gguf, yet the message is about the option: arguments are judged before
    // the model is opened.
    const Ran r = run_cli(dir, {"-m", "m.gguf", "-otxt", wav});
    EXPECT_EQ(r.code, 2);
    const auto err = lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0], "transcribe-cli: unknown option -otxt (transcribe-cli writes text by default; -f text)");
    EXPECT_EQ(err[1].rfind("usage: ", 0), 0u) << err[1];
}

// The quiet run must leave stderr empty. The verbose one adds the engine's lines there, under a
// prefix of their own, and stdout must stay the same, so that a script reading the text is not
// disturbed by -v.
TEST_F(Flags, TheEnginesOwnLinesOnlyWithVerbose) {
    ASSERT_TRUE(write_parakeet(dir / "parakeet.gguf"));
    const Ran quiet = run_cli(dir, {"-m", dir / "parakeet.gguf", wav});
    EXPECT_EQ(quiet.code, 0) << quiet.err;
    EXPECT_EQ(quiet.out, "hello world\n");
    EXPECT_EQ(quiet.err, "");
    const Ran verbose = run_cli(dir, {"-m", dir / "parakeet.gguf", "-v", wav});
    EXPECT_EQ(verbose.code, 0) << verbose.err;
    EXPECT_EQ(verbose.out, quiet.out);
    EXPECT_NE(verbose.err.find("transcribe-cli: engine: decoder: "), std::string::npos) << verbose.err;
}

TEST_F(Flags, TemperaturesReachWhisperAndTheJsonSaysWhichFellBack) {
    const std::string model = dir / "unsure.gguf";
    ASSERT_TRUE(wt::write_unsure_gguf(model));
    struct Case {
        std::vector<std::string> flags;
        bool fell_back;
        double first;  // the lowest temperature a segment was decoded at
    };
    // With fallback on, no segment may stay at 0, so the lowest temperature is at least 0.2. With
    // --no-fallback each is decoded once, at 0 or at the temperature given.
    const Case cases[] = {{{}, true, 0.2}, {{"--no-fallback"}, false, 0}, {{"--no-fallback", "--temperature", "0.6"}, false, 0.6}};
    for (const Case& c : cases) {
        std::vector<std::string> args{"-m", model, "-f", "json", wav};
        // The flags follow the input file here, so this also relies on options being accepted
        // after it.
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const Ran r = run_cli(dir, args);
        ASSERT_EQ(r.code, 0) << r.err;
        const auto j = json_lines(r.out);
        ASSERT_EQ(j.size(), 1u);
        ASSERT_FALSE(j[0]["segments"].empty()) << r.out;
        int fallbacks = 0;
        // Starts above the temperatures expected here, so the first segment replaces it. The check
        // for empty segments above makes sure there is one.
        double lowest = 2;
        for (const auto& s : j[0]["segments"]) {
            ASSERT_TRUE(s.contains("temperature") && s.contains("fallbacks")) << s;
            fallbacks += s["fallbacks"].get<int>();
            lowest = std::min(lowest, s["temperature"].get<double>());
        }
        EXPECT_EQ(fallbacks > 0, c.fell_back) << r.out;
        // A fallback may climb more than one step, so there the value is a lower bound. Without
        // one the temperature is known, and the tolerance allows for rounding on its way into the
        // JSON.
        if (c.fell_back) EXPECT_GE(lowest, c.first) << r.out;
        else EXPECT_NEAR(lowest, c.first, 1e-6) << r.out;
    }
    // A model that does not sample takes no temperature; --no-fallback it already keeps.
    ASSERT_TRUE(write_parakeet(dir / "parakeet.gguf"));
    // The two flags part ways on such a model: a temperature would have no effect and is refused
    // with code 2, while --no-fallback asks for what it does anyway and leaves the text as it was.
    const Ran refused = run_cli(dir, {"-m", dir / "parakeet.gguf", "--temperature", "0.5", wav});
    EXPECT_EQ(refused.code, 2);
    EXPECT_EQ(refused.err, "transcribe-cli: --temperature: this model does not sample; it always writes its likeliest "
                           "words\n");
    const Ran kept = run_cli(dir, {"-m", dir / "parakeet.gguf", "--no-fallback", wav});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.out, "hello world\n");
}

}  // namespace
}  // namespace transcribe::cli
