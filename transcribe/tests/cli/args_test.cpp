// The command line: what it accepts and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args/args.hpp"

namespace transcribe::cli {
namespace {

// These tests pass argument lists to parse_args and examine the result, which holds either the
// parsed options or an error text. line puts the program name in front, as in a real argv; the
// parser does not count it among the audio files. Accepted lines are checked field by field, and
// refused ones come from tables that pair the arguments with a fragment of the error or with its
// full text. File names are plain text here, since the tests create no files.
std::vector<std::string> line(std::initializer_list<const char*> words) {
    std::vector<std::string> v{"transcribe-cli"};
    for (const char* w : words) v.emplace_back(w);
    return v;
}

TEST(CliArgs, EveryOption) {
    // Audio files stand between the options to show that position does not matter and that their
    // order is kept. After "--" a word is a file even when it starts with a dash, as -c.mp3 does.
    const auto o = parse_args(line({"-m", "m.gguf", "a.wav", "-l", "de", "--translate", "-t", "4", "--timestamps", "-f",
                                    "vtt", "-o", "out.vtt", "b.flac", "--", "-c.mp3"}));
    ASSERT_TRUE(o) << o.error();
    EXPECT_EQ(o->model, "m.gguf");
    EXPECT_EQ(o->files, (std::vector<std::string>{"a.wav", "b.flac", "-c.mp3"}));
    EXPECT_EQ(o->language, "de");
    EXPECT_TRUE(o->translate);
    EXPECT_EQ(o->threads, 4);
    EXPECT_TRUE(o->timestamps);
    EXPECT_EQ(o->format, Format::vtt);
    EXPECT_EQ(o->out, "out.vtt");
    // 4294967295 is the largest 32-bit seed; one more is refused in Refusals. A duration of 1.5h
    // is 1.5 * 3600 = 5400 seconds.
    const auto more = parse_args(line({"-m", "m.gguf", "a.wav", "-O", "subs", "--seed", "4294967295", "--max-duration",
                                       "1.5h", "--to", "de"}));
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(more->target, "de");
    EXPECT_EQ(more->speakers, "");
    const auto speakers = parse_args(line({"-m", "m.gguf", "a.wav", "--speakers", "diar.gguf"}));
    ASSERT_TRUE(speakers) << speakers.error();
    EXPECT_EQ(speakers->speakers, "diar.gguf");
    EXPECT_TRUE(more->translate) << "--to translates";
    EXPECT_EQ(more->out_dir, "subs");
    EXPECT_EQ(more->seed, 4294967295u);
    EXPECT_DOUBLE_EQ(more->max_seconds, 5400.0);
    // No -f is given, so --words moves the format away from the text default. An explicit -f srt
    // beside it is refused in Refusals.
    const auto words = parse_args(line({"-m", "m.gguf", "a.wav", "--words", "--max-len", "30"}));
    ASSERT_TRUE(words) << words.error();
    EXPECT_TRUE(words->words);
    EXPECT_EQ(words->format, Format::json) << "--words alone asks for JSON";
    EXPECT_EQ(words->max_len, 30);
}

TEST(CliArgs, Durations) {
    // A bare number and the suffix s both count seconds, m multiplies by 60 and h by 3600: 45m
    // gives 2700.
    const std::pair<const char*, double> cases[] = {{"90", 90}, {"90s", 90}, {"45m", 2700}, {"3h", 10800}, {"0.5", 0.5}};
    for (const auto& [text, seconds] : cases) {
        const auto o = parse_args(line({"-m", "m.gguf", "a.wav", "--max-duration", text}));
        ASSERT_TRUE(o) << text << ": " << o.error();
        EXPECT_DOUBLE_EQ(o->max_seconds, seconds) << text;
    }
}

TEST(CliArgs, Defaults) {
    const auto o = parse_args(line({"-m", "m.gguf", "a.wav", "-l", "auto"}));
    ASSERT_TRUE(o) << o.error();
    // "auto" is stored as an empty string, so later code has one value for a language that is not
    // fixed.
    EXPECT_EQ(o->language, "");
    EXPECT_FALSE(o->translate);
    // Zero can stand for "not given" here because -t 0 is refused on the command line; the same
    // holds for the maximum duration below.
    EXPECT_EQ(o->threads, 0);
    EXPECT_EQ(o->format, Format::text);
    EXPECT_EQ(o->out, "");
    // The default is compared by its constant, so its value may change freely as long as it is not
    // 0.
    EXPECT_EQ(o->seed, kDefaultSeed);
    EXPECT_NE(o->seed, 0u) << "0 would draw a new seed on every run";
    EXPECT_EQ(o->max_seconds, 0.0);
}

TEST(CliArgs, Refusals) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The model is asked for before the audio file: an empty line reports only the model. "4x" and
    // "0.2x" show that a number must fill the whole word, and 99999999999 does not fit a 32-bit
    // integer. "nan" needs its own rows because comparisons with it are false, so a test for "too
    // small or too large" alone would accept it.
    const Case cases[] = {
        {line({}), "no model"},
        {line({"a.wav"}), "no model"},
        {line({"-m", "m.gguf"}), "no audio file"},
        {line({"a.wav", "-m"}), "-m needs a value"},
        {line({"-m", "m.gguf", "a.wav", "-f", "xml"}), "not xml"},
        {line({"-m", "m.gguf", "a.wav", "-t", "0"}), "thread count"},
        {line({"-m", "m.gguf", "a.wav", "-t", "4x"}), "thread count"},
        {line({"-m", "m.gguf", "a.wav", "-t", "99999999999"}), "thread count"},
        {line({"-m", "m.gguf", "a.wav", "-l", ""}), "-l needs"},
        {line({"-m", "m.gguf", "a.wav", "--to", ""}), "--to needs"},
        {line({"-m", "m.gguf", "a.wav", "--bogus"}), "unknown option --bogus"},
        {line({"-m", "m.gguf", "a.wav", "-o", ""}), "-o needs"},
        {line({"-m", "m.gguf", "a.wav", "--speakers", ""}), "--speakers needs"},
        {line({"-m", "m.gguf", "a.wav", "--speakers"}), "--speakers needs a value"},
        {line({"-m", "m.gguf", "a.wav", "--seed", "-1"}), "--seed takes"},
        {line({"-m", "m.gguf", "a.wav", "--seed", "4294967296"}), "--seed takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "0"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "3d"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "h"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "nan"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "-o", "x.txt", "-O", "subs"}), "cannot be given together"},
        {line({"-m", "m.gguf", "a.wav", "--words", "-f", "srt"}), "--words goes with -f json"},
        {line({"-m", "m.gguf", "a.wav", "--max-len", "0"}), "--max-len takes"},
        {line({"-m", "m.gguf", "a.wav", "--temperature", "1.5"}), "--temperature takes a number from 0 to 1"},
        {line({"-m", "m.gguf", "a.wav", "--temperature", "-0.1"}), "--temperature takes"},
        {line({"-m", "m.gguf", "a.wav", "--temperature", "nan"}), "--temperature takes"},
        {line({"-m", "m.gguf", "a.wav", "--temperature", "0.2x"}), "--temperature takes"},
        {line({"-m", "m.gguf", "--temperature"}), "--temperature needs a value"},
    };
    // ASSERT ends the test if a line is accepted, since there would be no error text to read. The
    // fragment may stand anywhere in the message, so the wording around it can change.
    for (const Case& c : cases) {
        const auto o = parse_args(c.args);
        ASSERT_FALSE(o) << c.says;
        EXPECT_NE(o.error().find(c.says), std::string::npos) << o.error();
    }
}

TEST(CliArgs, DecodingAndVerbosity) {
    // Here -v is used and in the next list --verbose; both must set the same field.
    const auto o = parse_args(line({"-m", "m.gguf", "a.wav", "--no-fallback", "--temperature", "0.4", "-v"}));
    ASSERT_TRUE(o) << o.error();
    EXPECT_FALSE(o->fallback);
    // 0.4 has no exact binary form, so the comparison allows for rounding.
    EXPECT_FLOAT_EQ(o->temperature, 0.4f);
    // The value alone cannot show whether the option was used, which is why this flag is kept
    // beside it.
    EXPECT_TRUE(o->temperature_given);
    EXPECT_TRUE(o->verbose);
    const auto plain = parse_args(line({"-m", "m.gguf", "a.wav", "--verbose", "--temperature", "0"}));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(plain->fallback, kDefaultFallback);
    EXPECT_TRUE(plain->temperature_given) << "0 given is still given: a model that cannot sample refuses it";
    EXPECT_TRUE(plain->verbose);
    const auto none = parse_args(line({"-m", "m.gguf", "a.wav"}));
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(none->temperature_given);
    EXPECT_FALSE(none->verbose);
}

// A whisper-cli user's flags are told what they are called here.
TEST(CliArgs, WhisperCliFlagsPointToOurs) {
    // The right column is a fragment that the hint must contain; the first row holds the complete
    // message.
    const std::pair<const char*, const char*> cases[] = {
        {"-otxt", "unknown option -otxt (transcribe-cli writes text by default; -f text)"},
        {"-osrt", "-f srt"},
        {"-ovtt", "-f vtt"},
        {"-oj", "-f json"},
        {"--output-json", "-f json"},
        {"--language", "-l LANG"},
        {"--threads", "-t N"},
        {"-tr", "--translate"},
        {"-ml", "--max-len N"},
        {"-nf", "--no-fallback"},
        {"-tp", "--temperature T"},
        {"-np", "no engine lines unless -v"},
        {"-nt", "no timestamps unless --timestamps"},
        {"-of", "-o OUT"},
        {"-di", "--speakers MODEL"},
        {"-tdrz", "--speakers MODEL"},
    };
    for (const auto& [flag, says] : cases) {
        // Each flag is followed by a stray "x", whether or not it takes a value, and the error
        // must still be about the flag.
        const auto o = parse_args(line({"-m", "m.gguf", flag, "x", "a.wav"}));
        ASSERT_FALSE(o) << flag;
        // rfind with position 0 looks only at the start, so this is a "begins with" test. The
        // opening bracket shows that a hint follows.
        EXPECT_EQ(o.error().rfind(std::string("unknown option ") + flag + " (", 0), 0u) << o.error();
        EXPECT_NE(o.error().find(says), std::string::npos) << o.error();
    }
    // whisper-cli's -f names the audio.
    const auto f = parse_args(line({"-m", "m.gguf", "-f", "talk.wav"}));
    ASSERT_FALSE(f);
    // -f exists here too, so it cannot be reported as unknown. Its value is refused instead, and
    // the message explains how audio files are given.
    EXPECT_EQ(f.error(), "-f takes text, json, srt or vtt, not talk.wav (audio files are given without a flag)");
    // A flag with no known counterpart gets the bare message, with no bracketed hint.
    const auto bogus = parse_args(line({"-m", "m.gguf", "a.wav", "-zz", "5"}));
    ASSERT_FALSE(bogus);
    EXPECT_EQ(bogus.error(), "unknown option -zz");
}

// Habits from other tools: each gets what to use here, or why it has none.
TEST(CliArgs, HabitsFromOtherToolsGetPointers) {
    // The whole text is compared here. The message repeats the argument as typed, while the hint
    // uses the bare option: --beam-size=5 is told to leave out --beam-size. A joined value is
    // split for the user, so -t4 becomes "-t 4". Flags with a hint of their own get that hint
    // first: --language=de points to -l LANG and not to a separated value.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"-bs", "5"}, "unknown option -bs (decoding is greedy, with no beam search: leave -bs out)"},
        {{"--beam-size", "5"}, "unknown option --beam-size (decoding is greedy, with no beam search: leave --beam-size out)"},
        {{"--beam-size=5"}, "unknown option --beam-size=5 (decoding is greedy, with no beam search: leave --beam-size out)"},
        {{"-bo", "5"}, "unknown option -bo (decoding is greedy, one candidate a try: leave -bo out)"},
        {{"-dl"}, "unknown option -dl (-l auto, the default, detects the language where the model can; -f json gives "
                  "it as \"language\")"},
        {{"-t4"}, "unknown option -t4 (give the value apart: -t 4)"},
        {{"-lde"}, "unknown option -lde (give the value apart: -l de)"},
        {{"-fjson"}, "unknown option -fjson (give the value apart: -f json)"},
        {{"--seed=5"}, "unknown option --seed=5 (give the value apart: --seed 5)"},
        {{"--prompt=Hi"}, "unknown option --prompt=Hi (give the value apart: --prompt Hi)"},
        {{"--language=de"}, "unknown option --language=de (the language: -l LANG)"},
        {{"--prompt", ""}, "--prompt needs a text"},
        {{"-", "-"}, "- (standard input) is given more than once: it can be read only once"},
    };
    for (const auto& [args, says] : cases) {
        // The model and an audio file are already given, so only the added arguments can cause the
        // refusal.
        std::vector<std::string> argv{"transcribe-cli", "-m", "m.gguf", "a.wav"};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto o = parse_args(argv);
        ASSERT_FALSE(o) << args.front();
        EXPECT_EQ(o.error(), says);
    }
    // Spaces, the colon and the comma stay inside one argument and must come back unchanged.
    const auto prompt = parse_args(line({"-m", "m.gguf", "a.wav", "--prompt", "Names: Ada, Grace."}));
    ASSERT_TRUE(prompt) << prompt.error();
    EXPECT_EQ(prompt->prompt, "Names: Ada, Grace.");
    // An empty prompt on the command line is refused above, so an empty field means that none was
    // given.
    EXPECT_EQ(parse_args(line({"-m", "m.gguf", "a.wav"}))->prompt, "");
}

}  // namespace
}  // namespace transcribe::cli
