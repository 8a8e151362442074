// What users hit, each case run through the built program on small files it
// makes itself: what it refuses before any work, where its output goes, and
// what it hears in silence.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "run_cli.hpp"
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
// As a converted English-only model lists its language.
void english(gguf_context* g) { wt::set_str_array(g, "general.languages", {"en"}); }

// A 440 Hz tone of the given peak, or digital silence at peak 0.
std::string tone_wav(const std::string& path, double seconds, double peak) {
    // Sample i is peak * sin(2π * 440 * i / 16000), so the rate written below has to stay 16000
    // for the tone to be 440 Hz. The two int parameters go unused, and a peak of 0 makes each
    // sample zero.
    const auto signal = [peak](size_t i, int, int) {
        return static_cast<float>(peak * std::sin(2 * M_PI * 440 * static_cast<double>(i) / 16000.0));
    };
    // EXPECT and not ASSERT, because a function that returns a value cannot hold a fatal gtest
    // assertion. Float samples keep very low peaks intact: 0.0003 would be only about 10 steps of
    // a 16-bit sample.
    EXPECT_TRUE(test::write_signal(path, {"", test::Codec::float32, 16000, 1}, static_cast<size_t>(seconds * 16000),
                                   signal))
        << path;
    // Handing the path back lets a case make its file right inside an argument list.
    return path;
}

// The names directly in a folder, without those in its subfolders. The iterator gives no fixed
// order, so they are sorted before anyone compares them; dot files are included, which is how a
// leftover temporary would show.
std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test a folder of its own with a model that lists English and a 0.4 s tone. The model
// speaks once per 0.2 s window, so a whole reading of talk is "hello hello".
class Cases : public ::testing::Test {
protected:
    // Must stay the first member: model and talk below are initialised from it, and members are
    // initialised in the order they are declared.
    TempDir dir{::testing::UnitTest::GetInstance()->current_test_info()->name()};
    std::string model = dir / "tiny.gguf";
    std::string talk = dir / "talk.wav";
    void SetUp() override {
        // Fatal in SetUp, so gtest skips the test body if the model could not be written. Passing
        // `english` is what makes `-l en` acceptable to this model.
        ASSERT_TRUE(wt::write_programmed_gguf(model, kStamped, english));
        tone_wav(talk, 0.4, 0.4);
    }
};

// Runs a table of bad command lines over one shared set of files. Each must end with code 2, one
// line on stderr and nothing on stdout, and the files are compared again after each case, so the
// trace names the case that changed something.
TEST_F(Cases, RefusedBeforeAnyWorkWithNothingChanged) {
    // A model that cannot load: a refusal that names the output, not the
    // model, shows the check came before the weights.
    const std::string junk = dir / "junk.gguf";
    std::ofstream(junk) << "GGUF but not really";
    // A hard link has another path but the same inode, so comparing path strings would not reveal
    // that this output is the input.
    ASSERT_EQ(::link(talk.c_str(), (dir / "hard.wav").c_str()), 0);
    fs::create_symlink(talk, dir / "link.wav");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir / "x");
    fs::create_directories(dir / "y");
    // Two inputs with the same file name in different folders: under -O both would be written to
    // the same target.
    fs::copy_file(talk, dir / "x/a.wav");
    fs::copy_file(talk, dir / "y/a.wav");
    fs::create_directories(dir / "outdir");
    // Written without the `english` callback, so it lists no languages and any -l has to be
    // refused.
    ASSERT_TRUE(wt::write_programmed_gguf(dir / "no_languages.gguf", kStamped));
    const std::string talk_bytes = slurp(talk), model_bytes = slurp(model);
    struct Case {
        const char* label;
        std::vector<std::string> args;
        const char* says;
        // Standard input is empty unless a case says otherwise; only the case that reads "-" puts
        // the talk file here.
        std::string in = "/dev/null";
    };
    // The cases about languages and words need the real model, since the answer depends on what it
    // lists. Most of the output checks use junk: if loading came first, the message would be about
    // the model and the code would be 1.
    const Case cases[] = {
        {"onto the input", {"-m", junk, "-o", talk, talk}, "is the input"},
        {"onto a hard link of the input", {"-m", junk, "-o", dir / "hard.wav", talk}, "is the input"},
        {"onto a symbolic link to the input", {"-m", junk, "-o", dir / "link.wav", talk}, "is the input"},
        {"onto the input given on stdin", {"-m", junk, "-o", talk, "-"}, "is the input -", talk},
        {"onto the model", {"-m", model, "-o", model, talk}, "is the model"},
        {"into a missing folder", {"-m", junk, "-o", dir / "no/such/out.txt", talk}, "no such folder"},
        {"-O a missing folder", {"-m", junk, "-O", dir / "nowhere", talk}, "no such folder"},
        {"-O onto the input", {"-m", junk, "-O", dir / "x", "-f", "text", dir / "x/a.wav", dir / "a.wav.txt"},
         "is the input"},
        {"two srt inputs on stdout", {"-m", junk, "-f", "srt", talk, dir / "x/a.wav"}, "several inputs"},
        {"two vtt inputs into one file", {"-m", junk, "-f", "vtt", "-o", dir / "o.vtt", talk, talk}, "several inputs"},
        {"two inputs of one name into -O", {"-m", junk, "-O", dir / "outdir", dir / "x/a.wav", dir / "y/a.wav"},
         "two inputs"},
        {"a language the model lacks", {"-m", model, "-l", "xx", talk}, "unsupported language 'xx'"},
        {"a name the model lacks", {"-m", model, "-l", "Klingon", talk}, "one of en"},
        {"words from a model that times only segments", {"-m", model, "--words", talk}, "not its words"},
        {"a language for a model that takes none", {"-m", dir / "no_languages.gguf", "-l", "de", talk},
         "this model takes no language"},
    };
    // -O's target for x/a.wav is, by a hard link, an input too.
    std::ofstream(dir / "x/a.wav.txt") << "earlier\n";
    // The table above holds only paths, so the link may be made after it, but it has to exist
    // before the loop runs the case that depends on it.
    ASSERT_EQ(::link((dir / "x/a.wav.txt").c_str(), (dir / "a.wav.txt").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ran r = run_cli(dir, c.args, c.in);
        // 2 means refused before work began; inputs or models that fail once the run is under way
        // give 1.
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.out, "");
        // One line also means no usage line follows, unlike a command line that cannot be parsed.
        // Fatal, so the search below looks at a single message.
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(slurp(talk), talk_bytes);
        EXPECT_EQ(slurp(model), model_bytes);
        EXPECT_EQ(slurp(dir / "x/a.wav.txt"), "earlier\n");
        // Reading through the link would give the same bytes even if a regular file had taken its
        // place, so the kind of the entry is checked as well.
        EXPECT_TRUE(fs::is_symlink(dir / "link.wav"));
        EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
        EXPECT_TRUE(fs::is_character_file("/dev/null"));
    }
    // The case with two inputs of one name must be refused before even the first output is made.
    EXPECT_EQ(entries(dir / "outdir"), std::vector<std::string>{});
    // Looks only at the top folder, where a name starting with a dot would be a temporary output.
    for (const auto& name : entries(dir.path)) EXPECT_NE(name[0], '.') << "a temporary was left: " << name;
}

// Each language spelling writes through both links, so the first round creates the targets and the
// later ones replace them. The contents checked at the end are those of the last run, "auto".
TEST_F(Cases, ALinkIsWrittenThroughAndLanguagesGoByCodeOrName) {
    // A relative target counts from the folder of the link, not from the working directory; the
    // next link has an absolute one. Neither target exists yet.
    fs::create_symlink("target.txt", dir / "link.txt");
    fs::create_symlink(dir / "new.txt", dir / "dangling.txt");
    for (const char* language : {"en", "EN", "English", "english", "auto"}) {
        SCOPED_TRACE(language);
        for (const char* out : {"link.txt", "dangling.txt"}) {
            const Ran r = run_cli(dir, {"-m", model, "-l", language, "-o", dir / out, talk});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
        }
    }
    // Both links must survive as links. Their targets hold a single transcript after five runs
    // each, so output replaces and is not appended.
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    EXPECT_EQ(slurp(dir / "target.txt"), "hello hello\n");
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.txt"));
    EXPECT_EQ(slurp(dir / "new.txt"), "hello hello\n");
}

// Runs the program in a mount namespace of its own, with `folder` a small
// file system that `prepare` (a shell command) makes ready first.
// What the folder holds afterwards is listed in dir/listing.
Ran run_on_small_disk(const TempDir& dir, const std::string& folder, const std::string& prepare,
                      const std::vector<std::string>& args) {
    // The exit code is saved before ls, which would overwrite it, and the listing goes outside the
    // mounted folder because that mount disappears with the namespace. 99 marks a failed mount.
    // The folder stands in single quotes, so its path must not contain one.
    const std::string script = "mount -t tmpfs -o size=256k tmpfs '" + folder + "' || exit 99; " + prepare +
                               "; \"$@\"; code=$?; ls -A '" + folder + "' > '" + (dir / "listing") + "'; exit $code";
    // The word after the script becomes $0, so "$@" starts at the program itself. Passing the
    // arguments this way spares quoting them inside the script.
    std::vector<std::string> argv{"unshare", "-m", "sh", "-c", script, "sh", CLI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program(dir, argv);
}

// An output folder that fails before the work gives code 2 and no result. One that fills up while
// the result is written gives code 1, and the transcripts go to stdout so that they are not lost.
TEST_F(Cases, AFolderThatCannotTakeTheOutput) {
    const std::string disk = dir / "disk";
    fs::create_directories(disk);
    // The first input's name, some 4 KB long, makes each JSON line that long.
    std::string deep = dir.path.string();
    // Sixteen parts of 241 characters come to 3856, which keeps the whole path under Linux's limit
    // of 4096, and each name under 255.
    for (int i = 0; i < 16; ++i) deep += "/" + std::string(240, 'a' + i);
    fs::create_directories(deep);
    const std::string long_name = deep + "/talk.wav";
    fs::copy_file(talk, long_name);
    const std::string out = disk + "/out.json";
    // Twenty lines of about 4 KB make some 80 KB, while a 180 KB filler leaves only 76 KB of the
    // 256 KB disk free.
    const std::vector<std::string> twenty(20, long_name);
    struct Case {
        const char* label;
        std::string prepare;
        int code;
        const char* says;
        bool result_on_stdout;
    };
    const Case cases[] = {
        {"read-only", "mount -o remount,ro '" + disk + "'", 2, "Read-only file system", false},
        {"full at the start", "cat /dev/zero > '" + disk + "/filler' 2>/dev/null; true", 2, "No space left", false},
        // Room for the reservation but not for 80 KB of output.
        {"full at the end", "head -c 180k /dev/zero > '" + disk + "/filler'", 1, "out.json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> args{"-m", model, "-f", "json", "-o", out};
        args.insert(args.end(), twenty.begin(), twenty.end());
        const Ran r = run_on_small_disk(dir, disk, c.prepare, args);
        // Where mounting is not permitted the test is skipped as a whole, not failed; GTEST_SKIP
        // returns from the test body.
        if (r.code == 99) GTEST_SKIP() << "no tmpfs mount here: " << r.err;
        EXPECT_EQ(r.code, c.code) << r.err;
        ASSERT_EQ(lines(r.err).size(), 1u) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        const std::string left = slurp(dir / "listing");
        // Neither a partial out.json nor a temporary may remain. The read-only disk lists nothing,
        // the other two only their filler.
        EXPECT_TRUE(left == "" || left == "filler\n") << "left in the folder: " << left;
        if (c.result_on_stdout) {
            const auto results = json_lines(r.out);
            // All twenty results must reach stdout, not just those that did not fit in the file.
            ASSERT_EQ(results.size(), 20u);
            EXPECT_EQ(results[19]["text"], "hello hello");
        } else {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(Cases, SeveralInputs) {
    const std::string second = tone_wav(dir / "second.wav", 0.2, 0.4);
    std::ofstream(dir / "bad.wav") << "not sound";
    // Text: each transcript under its file's name.
    Ran r = run_cli(dir, {"-m", model, talk, dir / "bad.wav", second});
    EXPECT_EQ(r.code, 1);
    // The failed file gets no heading, and a blank line separates the transcripts. The second file
    // lasts one window, hence one "hello".
    EXPECT_EQ(r.out, "==> " + talk + " <==\nhello hello\n\n==> " + second + " <==\nhello\n");
    // -O and -o onto a folder: a file per input, each numbered from 1; the
    // failed input's earlier output stays.
    const std::string out = dir / "subs";
    fs::create_directories(out);
    std::ofstream(out + "/bad.wav.srt") << "earlier\n";
    // -o with an existing folder has to act as -O does. The second round finds the files of the
    // first, so it also shows that they are replaced.
    for (const std::vector<std::string>& where : {std::vector<std::string>{"-O", out}, {"-o", out}}) {
        std::vector<std::string> args{"-m", model, "-f", "srt", talk, dir / "bad.wav", second};
        args.insert(args.end(), where.begin(), where.end());
        r = run_cli(dir, args);
        EXPECT_EQ(r.code, 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(entries(out), (std::vector<std::string>{"bad.wav.srt", "second.wav.srt", "talk.wav.srt"}));
        // The second window starts at 0.2 s and its stamps are 0.00 and 0.10, which gives 0.200 to
        // 0.300. Numbers and times start afresh in the next file.
        EXPECT_EQ(slurp(out + "/talk.wav.srt"),
                  "1\n00:00:00,000 --> 00:00:00,100\nhello\n\n2\n00:00:00,200 --> 00:00:00,300\nhello\n\n");
        EXPECT_EQ(slurp(out + "/second.wav.srt"), "1\n00:00:00,000 --> 00:00:00,100\nhello\n\n");
        EXPECT_EQ(slurp(out + "/bad.wav.srt"), "earlier\n");
    }
}

// The model says "hello" whatever it hears, so an empty text can only come from the program
// recognising silence. The peaks follow 20 * log10(peak): 0.0003 is about -70 dBFS and 0.01 is -40
// dBFS.
TEST_F(Cases, SilenceGivesNoWordsAndQuietSpeechStillDoes) {
    struct Case {
        const char* label;
        double seconds, peak;
        const char* text;
    };
    const Case cases[] = {
        {"10 s of digital silence", 10.0, 0.0, ""},
        {"0.1 s of digital silence", 0.1, 0.0, ""},
        {"a hum at -70 dBFS", 1.0, 0.0003, ""},
        {"a tone at -40 dBFS", 0.4, 0.01, "hello hello"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Ran r = run_cli(dir, {"-m", model, "-f", "json", tone_wav(dir / "x.wav", c.seconds, c.peak)});
        ASSERT_EQ(r.code, 0) << r.err;
        const auto j = json_lines(r.out).at(0);
        EXPECT_EQ(j["text"], c.text);
        EXPECT_EQ(j["segments"].empty(), std::string(c.text).empty());
    }
}

// All files go through one run, and stderr is matched line by line in input order. Damaged files
// give both a complaint and a result, refused ones only the complaint, and the sound file last
// shows that the run went on.
TEST_F(Cases, DamagedTruncatedAndImpossibleAudio) {
    struct Case {
        std::string file;
        const char* says;  // nullptr: read whole
        bool gives_text;
    };
    std::vector<Case> cases;
    for (const auto& spec : test::kContainers) {
        if (spec.codec == test::Codec::mp3_bare) continue;  // a cut that nothing in it tells
        const std::string whole = dir / spec.name;
        // Six seconds stay below the 7 s limit set further down, so the limit cannot be what these
        // files are reported for.
        ASSERT_TRUE(test::write_sound(whole, spec, static_cast<size_t>(spec.rate) * 6));
        const std::string cut = dir / ("cut_" + std::string(spec.name));
        fs::copy_file(whole, cut);
        ASSERT_TRUE(test::truncate_to(cut, 0.5));
        cases.push_back({cut, "(damaged or truncated)", true});
    }
    const std::string damaged = dir / "damaged.flac";
    // tone.flac comes from the loop above, so this has to follow it.
    fs::copy_file(dir / "tone.flac", damaged);
    ASSERT_TRUE(test::damage_middle(damaged, 1024));
    cases.push_back({damaged, "(damaged or truncated)", true});
    const std::string one_hz = dir / "one_hz.wav";
    ASSERT_TRUE(test::write_odd_wav(one_hz, {1, 1, 120000, -1}));
    cases.push_back({one_hz, "the header gives a sample rate of 1 Hz", false});
    const std::string eight_s = tone_wav(dir / "eight_s.wav", 8.0, 0.4);
    cases.push_back({eight_s, "past the 7 s limit", false});
    cases.push_back({talk, nullptr, true});

    std::vector<std::string> args{"-m", model, "-f", "json", "--max-duration", "7"};
    for (const Case& c : cases) args.push_back(c.file);
    const Ran r = run_cli(dir, args);
    EXPECT_EQ(r.code, 1);
    const auto err = lines(r.err);
    size_t at = 0;
    std::vector<std::string> texts;
    // Despite its name, texts collects the files that got a JSON line, not their transcripts.
    for (const auto& j : json_lines(r.out)) texts.push_back(j["file"]);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.says != nullptr) {
            ASSERT_LT(at, err.size()) << r.err;
            EXPECT_EQ(err[at].rfind("transcribe-cli: " + c.file + ": ", 0), 0u) << err[at];
            EXPECT_NE(err[at].find(c.says), std::string::npos) << err[at];
            ++at;
        }
        EXPECT_EQ(std::count(texts.begin(), texts.end(), c.file), c.gives_text ? 1 : 0) << r.out;
    }
    // A stray line from a decoder, or a second complaint about one file, would leave lines over
    // here.
    EXPECT_EQ(at, err.size()) << r.err;
}

TEST_F(Cases, FlacOnAPipe) {
    const std::string flac = dir / "tone.flac";
    // Picks FLAC by its place in the table, so reordering kContainers would change what this test
    // covers. 6400 frames are 0.4 s at 16 kHz.
    ASSERT_TRUE(test::write_sound(flac, test::kContainers[1], 6400));
    // In the script $0 is the program, $1 the sound and $2 the model. A pipe cannot be rewound,
    // and its exit code is that of its last command, the program.
    const Ran r = test::run_program(dir, {"sh", "-c", "cat \"$1\" | \"$0\" -m \"$2\" -", CLI_BINARY, flac, model});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hello hello\n");
}

// sox on a pipe cannot go back to fill in the WAV header's sizes: it writes
// 0x7FFFF000, which is no length, not 18.6 hours that were cut short.
TEST_F(Cases, AStreamedWavOfUnknownLengthGivesItsWholeText) {
    const std::string wav = tone_wav(dir / "tone.wav", 0.4, 0.4);
    // Raw samples carry no header, so the second sox must be told the exact format tone_wav
    // writes. -V1 keeps sox's warnings out of the stderr that is checked below.
    const std::string streamed = "sox -V1 \"$1\" -t raw - | sox -V1 -t raw -r 16000 -e float -b 32 -c 1 - -t wav - | ";
    const Ran r = test::run_program(dir, {"sh", "-c", streamed + "\"$0\" -m \"$2\" -", CLI_BINARY, wav, model});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "hello hello\n");
    EXPECT_EQ(r.err, "");
}

// What is not audio gets our one line and nothing else on stderr: libjxl,
// which FFmpeg opens for a JPEG XL picture, writes its own lines whatever
// FFmpeg's log level (these 18 bytes came from the audio reader's fuzz target).
TEST_F(Cases, APictureGetsOneLineAndNothingFromItsDecoder) {
    const std::string jxl = dir / "picture.jxl";
    const char bytes[] = "\xff\x0a\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3RIFF\x81\x24";
    // The length is given so that the literal's closing null byte stays out of the file.
    ASSERT_TRUE(test::write_bytes(jxl, std::string(bytes, 18)));
    const Ran r = run_cli(dir, {"-m", model, jxl, talk});
    EXPECT_EQ(r.code, 1);
    // The whole of stderr is compared, so a single extra line from the decoder fails the test.
    EXPECT_EQ(r.err, "transcribe-cli: " + jxl + ": is a picture (piped jpegxl sequence), not audio\n");
    EXPECT_EQ(r.out, "==> " + talk + " <==\nhello hello\n");  // and the next file still runs
}

TEST_F(Cases, HelpNamesEveryOptionAndVersionTheEngine) {
    const Ran help = run_cli(dir, {"--help"});
    EXPECT_EQ(help.code, 0);
    // The trailing space keeps a short option from matching inside a long one: "-t" alone would be
    // found in "--timestamps".
    for (const char* option : {"-m ", "-l ", "--translate", "--to ", "-t ", "--timestamps", "-f ", "-o ", "-O ", "--seed",
                               "--prompt ", "--speakers ", "--max-duration", "--help", "--version"}) {
        bool listed = false;
        // An option counts as listed when its line is indented by two spaces and it starts before
        // column 8, which leaves room for a short form ahead of it. A miss gives npos, which is
        // far above 8.
        for (const auto& l : lines(help.out)) listed = listed || (l.rfind("  ", 0) == 0 && l.find(option) < 8);
        EXPECT_TRUE(listed) << option << " has no line of its own in\n" << help.out;
    }
    // What it reads and how it decodes, before the options.
    const auto help_lines = lines(help.out);
    // Fatal, because the checks below index the second and third lines.
    ASSERT_GE(help_lines.size(), 3u);
    for (const char* kind : {"WAV", "FLAC", "Ogg", "Opus", "MP3", "M4A", "MP4", "MKV", "WebM"})
        EXPECT_NE(help_lines[1].find(kind), std::string::npos) << kind << " in " << help_lines[1];
    EXPECT_NE(help_lines[2].find("no beam search"), std::string::npos) << help_lines[2];
    const Ran version = run_cli(dir, {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.out.rfind("transcribe-cli ", 0), 0u) << version.out;
}

}  // namespace
}  // namespace transcribe::cli
