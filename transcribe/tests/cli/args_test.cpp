// The command line: what it accepts and what it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/args.hpp"

namespace transcribe::cli {
namespace {

std::vector<std::string> line(std::initializer_list<const char*> words) {
    std::vector<std::string> v{"transcribe-cli"};
    for (const char* w : words) v.emplace_back(w);
    return v;
}

TEST(CliArgs, EveryOption) {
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
    const auto more = parse_args(line({"-m", "m.gguf", "a.wav", "-O", "subs", "--seed", "4294967295", "--max-duration",
                                       "1.5h"}));
    ASSERT_TRUE(more) << more.error();
    EXPECT_EQ(more->out_dir, "subs");
    EXPECT_EQ(more->seed, 4294967295u);
    EXPECT_DOUBLE_EQ(more->max_seconds, 5400.0);
    const auto words = parse_args(line({"-m", "m.gguf", "a.wav", "--words", "--max-len", "30"}));
    ASSERT_TRUE(words) << words.error();
    EXPECT_TRUE(words->words);
    EXPECT_EQ(words->format, Format::json) << "--words alone asks for JSON";
    EXPECT_EQ(words->max_len, 30);
}

TEST(CliArgs, Durations) {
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
    EXPECT_EQ(o->language, "");
    EXPECT_FALSE(o->translate);
    EXPECT_EQ(o->threads, 0);
    EXPECT_EQ(o->format, Format::text);
    EXPECT_EQ(o->out, "");
    EXPECT_EQ(o->seed, kDefaultSeed);
    EXPECT_NE(o->seed, 0u) << "0 would draw a new seed on every run";
    EXPECT_EQ(o->max_seconds, 0.0);
}

TEST(CliArgs, Refusals) {
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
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
        {line({"-m", "m.gguf", "a.wav", "--bogus"}), "unknown option --bogus"},
        {line({"-m", "m.gguf", "a.wav", "-o", ""}), "-o needs"},
        {line({"-m", "m.gguf", "a.wav", "--seed", "-1"}), "--seed takes"},
        {line({"-m", "m.gguf", "a.wav", "--seed", "4294967296"}), "--seed takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "0"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "3d"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "h"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "--max-duration", "nan"}), "--max-duration takes"},
        {line({"-m", "m.gguf", "a.wav", "-o", "x.txt", "-O", "subs"}), "cannot be given together"},
        {line({"-m", "m.gguf", "a.wav", "--words", "-f", "srt"}), "--words goes with -f json"},
        {line({"-m", "m.gguf", "a.wav", "--max-len", "0"}), "--max-len takes"},
    };
    for (const Case& c : cases) {
        const auto o = parse_args(c.args);
        ASSERT_FALSE(o) << c.says;
        EXPECT_NE(o.error().find(c.says), std::string::npos) << o.error();
    }
}

}  // namespace
}  // namespace transcribe::cli
