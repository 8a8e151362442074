/*
 * Turns the command line into an Options value or one message saying what is wrong, and holds the
 * usage and help texts. parse_args walks the arguments once: files and switches are handled on the
 * spot, and a flag listed in takes_value consumes the next argument, which a small parser then
 * checks. A flag that is not recognised goes to unknown, which looks for a hint to add to the
 * message. Rules that involve several options are tested after the walk, so the order of the
 * arguments does not matter to them.
 */
#include "cli/args/args.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

namespace transcribe::cli {

// Adjacent literals are joined into one string, so each piece but the last ends in a space to keep
// the options apart.
const char kUsage[] =
    "usage: transcribe-cli -m MODEL.gguf FILE... [-l LANG|auto] [--translate | --to LANG] [-t THREADS] [--timestamps] "
    "[-f text|json|srt|vtt] [--words] [--max-len N] [-o OUT | -O DIR] [--no-fallback] [--temperature T] [--seed N] "
    "[--prompt TEXT] [--speakers MODEL] "
    "[--max-duration TIME] [--audio-stream N] [--no-mmap] [-v]";

// The ranges and defaults named here are plain text, not taken from the parsers below. A changed
// limit, such as the 0 to 1 of temperature, has to be changed here and in the error message as
// well.
const char kHelp[] =
    "Transcribes audio and video files (WAV, FLAC, Ogg, Opus, MP3, M4A, MP4, MKV, WebM and the rest FFmpeg reads;\n"
    "of a video, its sound; any rate and channel count; - for standard input). Decoding is greedy: no beam search.\n"
    "  -m MODEL.gguf        the model file (scripts/get-model makes one); a speaker diariser (Sortformer) prints\n"
    "                       who speaks when instead of words\n"
    "  -l LANG|auto         the spoken language: a code of the model's (en, de, ...) or its English name; auto\n"
    "                       (the default) detects it where the model can (Canary cannot: give -l)\n"
    "  --translate          translate into English, where the model can\n"
    "  --to LANG            translate into LANG, a code of the model's (de, fr, ...) or its English name\n"
    "  -t THREADS           threads to compute on (default: the engine chooses)\n"
    "  --timestamps         with -f text: one segment a line, with its times (a sentence where the model times\n"
    "                       its words)\n"
    "  -f text|json|srt|vtt the output form (default text)\n"
    "  --words              each segment's words with their times in the JSON (-f json, the default with it)\n"
    "  --max-len N          subtitle cues of at most N characters (default: two lines of 42)\n"
    "  -o OUT               write the output to OUT, replaced whole at the end (a folder: as -O)\n"
    "  -O DIR               write a file per input, DIR/<input name>.<txt|json|srt|vtt>\n"
    "  --no-fallback        Whisper: no second try at a higher temperature when a piece's text repeats itself\n"
    "                       or its words are unlikely (default: up to five more, each 0.2 hotter)\n"
    "  --temperature T      Whisper: sample the first try at T, from 0 to 1 (default 0: the likeliest words)\n"
    "  --seed N             the sampler's seed (default 1; 0 draws a new one each run)\n"
    "  --prompt TEXT        Whisper: text that each piece's decoding follows on from (names, spellings, style)\n"
    "  --speakers MODEL     a speaker diariser (Sortformer) run over the same audio: each segment is labelled\n"
    "                       by who speaks most in it\n"
    "  --max-duration TIME  refuse longer audio: seconds, or with s, m or h (default 12h)\n"
    "  --audio-stream N     read stream N of each file, as ffprobe numbers them (default: the audio stream\n"
    "                       flagged default, else the first)\n"
    "  --no-mmap            read the model's weights into memory instead of using them where a mapping of the\n"
    "                       file holds them: slower to load, but the file changed or truncated under the\n"
    "                       running program cannot end it\n"
    "  -v, --verbose        the engine's own lines (timings, decoder steps) on standard error\n"
    "  -h, --help           this text\n"
    "  --version            the program's and the engine's version\n";

namespace {

// Names match exactly and in lower case, so "JSON" is refused.
std::optional<Format> format_named(const std::string& s) {
    if (s == "text") return Format::text;
    if (s == "json") return Format::json;
    if (s == "srt") return Format::srt;
    if (s == "vtt") return Format::vtt;
    return std::nullopt;
}

// Parses a number that must fill the whole string and lie within lo and hi, both included. "12x"
// stops early, "" has no digits and a value too large for T reports an error, so all three give
// nullopt. from_chars also takes no leading space or plus sign, and no minus sign when T is
// unsigned.
template <typename T>
std::optional<T> whole_number(const std::string& s, T lo, T hi) {
    T n{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n < lo || n > hi) return std::nullopt;
    return n;
}

// "90", "90s", "45m", "3h", "1.5h": seconds.
std::optional<double> duration(const std::string& s) {
    if (s.empty()) return std::nullopt;
    double unit = 1;
    std::string number = s;
    // The last character picks the unit and is cut off before parsing: "1.5h" leaves "1.5" with
    // unit 3600, which makes 5400 seconds. Without a suffix the number is already in seconds. One
    // suffix is understood, so "1h30m" leaves "1h30" and is refused below.
    switch (s.back()) {
        case 's': unit = 1; number.pop_back(); break;
        case 'm': unit = 60; number.pop_back(); break;
        case 'h': unit = 3600; number.pop_back(); break;
        default: break;
    }
    double v = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
    // A bare "s" leaves an empty number. from_chars also reads "inf" and "nan", which isfinite
    // turns away; zero and negative lengths are refused as well.
    if (number.empty() || ec != std::errc() || end != number.data() + number.size() || !std::isfinite(v) || v <= 0)
        return std::nullopt;
    return v * unit;
}

// The range test is written as a negated "inside" so that NaN, for which both comparisons are
// false, is refused too.
std::optional<float> temperature(const std::string& s) {
    float v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !(v >= 0.0f && v <= 1.0f)) return std::nullopt;
    return v;
}

// The flags that consume the next argument. parse_args lets just these reach its chain of
// branches, whose final else means -o, so a flag added here needs a branch of its own there or its
// value would become the output file. unknown uses the same list to advise on "--flag=value".
bool takes_value(const std::string& a) {
    return a == "-m" || a == "-l" || a == "--to" || a == "-t" || a == "-f" || a == "-o" || a == "-O" || a == "--seed" ||
           a == "--max-duration" || a == "--max-len" || a == "--temperature" || a == "--prompt" ||
           a == "--audio-stream" || a == "--speakers";
}

// A flag of another program and the advice shown in brackets after "unknown option".
struct Foreign {
    const char* flag;
    const char* ours;
};

// whisper-cli's flags that mean something here under another name.
constexpr Foreign kWhisperCli[] = {
    {"-otxt", "transcribe-cli writes text by default; -f text"},
    {"--output-txt", "transcribe-cli writes text by default; -f text"},
    {"-osrt", "subtitles: -f srt"},
    {"--output-srt", "subtitles: -f srt"},
    {"-ovtt", "subtitles: -f vtt"},
    {"--output-vtt", "subtitles: -f vtt"},
    {"-oj", "JSON: -f json, and --words for each word's times"},
    {"--output-json", "JSON: -f json, and --words for each word's times"},
    {"-ojf", "JSON: -f json, and --words for each word's times"},
    {"--output-json-full", "JSON: -f json, and --words for each word's times"},
    {"-of", "an output file: -o OUT, or a file per input: -O DIR"},
    {"--output-file", "an output file: -o OUT, or a file per input: -O DIR"},
    {"--model", "the model: -m MODEL.gguf"},
    {"--file", "audio files are given without a flag"},
    {"--language", "the language: -l LANG"},
    {"--threads", "threads: -t N"},
    {"-tr", "translating: --translate"},
    {"-ml", "the longest cue: --max-len N"},
    {"-nf", "no temperature fallback: --no-fallback"},
    {"-tp", "the temperature: --temperature T"},
    {"-np", "transcribe-cli prints no engine lines unless -v; standard error has only problems and the progress "
            "of long files"},
    {"--no-prints", "transcribe-cli prints no engine lines unless -v; standard error has only problems and the "
                    "progress of long files"},
    {"-nt", "transcribe-cli prints no timestamps unless --timestamps: leave -nt out"},
    {"--no-timestamps", "transcribe-cli prints no timestamps unless --timestamps: leave it out"},
    {"-bs", "decoding is greedy, with no beam search: leave -bs out"},
    {"--beam-size", "decoding is greedy, with no beam search: leave --beam-size out"},
    {"-bo", "decoding is greedy, one candidate a try: leave -bo out"},
    {"--best-of", "decoding is greedy, one candidate a try: leave --best-of out"},
    {"-dl", "-l auto, the default, detects the language where the model can; -f json gives it as \"language\""},
    {"-di", "speakers: --speakers MODEL, a Sortformer diariser beside the transcribing model"},
    {"--diarize", "speakers: --speakers MODEL, a Sortformer diariser beside the transcribing model"},
    {"-tdrz", "speakers: --speakers MODEL, a Sortformer diariser beside the transcribing model"},
    {"--tinydiarize", "speakers: --speakers MODEL, a Sortformer diariser beside the transcribing model"},
    {"--detect-language", "-l auto, the default, detects the language where the model can; -f json gives it as "
                          "\"language\""},
};

// Our flags that take a value, whose value a user may have glued on
// ("-t4", "-fjson", "--seed=5").
constexpr const char* kShortWithValue[] = {"-m", "-l", "-t", "-f", "-o", "-O"};

// Builds the message for an option that was not recognised, with a hint where one fits. The exact
// table comes first because several of its flags look like a glued value: "-otxt" would otherwise
// be explained as -o with the value "txt", and "-tr" as -t with "r".
std::string unknown(const std::string& a) {
    for (const Foreign& f : kWhisperCli)
        if (a == f.flag) return "unknown option " + a + " (" + f.ours + ")";
    // Splits at the first "=", so "--seed=5" yields the advice "--seed 5" and "--prompt=a=b" keeps
    // "a=b" as the value. A flag that is not ours, as in "--language=en", is looked up in the
    // table again without its value.
    if (const size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
        const std::string flag = a.substr(0, eq);
        if (takes_value(flag)) return "unknown option " + a + " (give the value apart: " + flag + " " + a.substr(eq + 1) + ")";
        for (const Foreign& f : kWhisperCli)
            if (flag == f.flag) return "unknown option " + a + " (" + f.ours + ")";
    }
    // rfind with position 0 tests for a prefix: "-t4" gives "-t 4". Long options cannot match, as
    // their second character is a dash.
    for (const char* flag : kShortWithValue)
        if (a.size() > 2 && a.rfind(flag, 0) == 0)
            return "unknown option " + a + " (give the value apart: " + flag + " " + a.substr(2) + ")";
    return "unknown option " + a;
}

}  // namespace

// Stops at the first error. When a flag with a value is repeated, the later value replaces the
// earlier one, while files add up in the order given.
std::expected<Options, std::string> parse_args(const std::vector<std::string>& args) {
    Options o;
    bool files_only = false, format_given = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" is kept as a file name and means standard input. After "--" everything is a
        // file, which lets a name such as "-x.wav" through.
        if (files_only || a.empty() || a[0] != '-' || a == "-") {
            o.files.push_back(a);
            continue;
        }
        if (a == "--") {
            files_only = true;
            continue;
        }
        // Help and version return at once, before the checks for a model and files, and leave
        // later arguments unread. An error in an earlier argument still comes first.
        if (a == "-h" || a == "--help") {
            o.help = true;
            return o;
        }
        if (a == "--version") {
            o.version = true;
            return o;
        }
        if (a == "--translate") {
            o.translate = true;
            continue;
        }
        if (a == "--timestamps") {
            o.timestamps = true;
            continue;
        }
        if (a == "--words") {
            o.words = true;
            continue;
        }
        if (a == "--no-fallback") {
            o.fallback = false;
            continue;
        }
        if (a == "--no-mmap") {
            o.no_mmap = true;
            continue;
        }
        if (a == "-v" || a == "--verbose") {
            o.verbose = true;
            continue;
        }
        if (!takes_value(a)) return std::unexpected(unknown(a));
        if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
        // a refers to the flag's own string, so it still names the flag once i has moved on. The
        // value is not inspected for a dash: "-o -t" writes to a file called "-t".
        const std::string& v = args[++i];
        // An empty model name is not refused here but by the check after the loop.
        if (a == "-m") {
            o.model = v;
        } else if (a == "-l") {
            if (v.empty()) return std::unexpected("-l needs a language code or auto");
            // "auto" is stored as an empty string, so "-l en -l auto" ends up the same as giving
            // no language.
            o.language = v == "auto" ? std::string() : v;
        } else if (a == "--to") {
            // Naming a target language switches translation on by itself, without --translate.
            if (v.empty()) return std::unexpected("--to needs a language code");
            o.target = v;
            o.translate = true;
        } else if (a == "-t") {
            const auto n = whole_number<int>(v, 1, 1024);
            if (!n) return std::unexpected("-t takes a thread count from 1 to 1024, not " + v);
            o.threads = *n;
        } else if (a == "-f") {
            // A refused value with a dot in it, such as "talk.wav", is probably an audio file, so
            // the message then adds that files need no flag.
            const auto f = format_named(v);
            // whisper-cli's -f names the audio file.
            if (!f)
                return std::unexpected("-f takes text, json, srt or vtt, not " + v +
                                       (v.find('.') != std::string::npos ? " (audio files are given without a flag)"
                                                                         : ""));
            o.format = *f;
            format_given = true;
        } else if (a == "--max-len") {
            const auto n = whole_number<int>(v, 1, 1000);
            if (!n) return std::unexpected("--max-len takes a number of characters from 1 to 1000, not " + v);
            o.max_len = *n;
        } else if (a == "--temperature") {
            const auto t = temperature(v);
            if (!t) return std::unexpected("--temperature takes a number from 0 to 1, not " + v);
            o.temperature = *t;
            // Records that the flag was given, which the number alone cannot show when the user
            // asks for 0.
            o.temperature_given = true;
        } else if (a == "--prompt") {
            if (v.empty()) return std::unexpected("--prompt needs a text");
            o.prompt = v;
        } else if (a == "--speakers") {
            if (v.empty()) return std::unexpected("--speakers needs a diariser's model file");
            o.speakers = v;
        } else if (a == "--seed") {
            // Parsed as unsigned 32-bit: "-1" is refused instead of wrapping round, and so is
            // 4294967296.
            const auto n = whole_number<uint32_t>(v, 0, UINT32_MAX);
            if (!n) return std::unexpected("--seed takes a whole number from 0 to 4294967295, not " + v);
            o.seed = *n;
        } else if (a == "--max-duration") {
            // Stored in seconds whatever the unit: "90m" becomes 5400.
            const auto d = duration(v);
            if (!d) return std::unexpected("--max-duration takes a length such as 5400, 90m or 1.5h, not " + v);
            o.max_seconds = *d;
        } else if (a == "--audio-stream") {
            // Zero is allowed, since stream numbers start at 0.
            const auto n = whole_number<int>(v, 0, 99999);
            if (!n) return std::unexpected("--audio-stream takes a stream number as ffprobe gives it, not " + v);
            o.audio_stream = *n;
        } else if (a == "-O") {
            if (v.empty()) return std::unexpected("-O needs a folder");
            o.out_dir = v;
        } else {
            // This is -o, the one flag from takes_value without a branch above.
            if (v.empty()) return std::unexpected("-o needs a file name");
            o.out = v;
        }
    }
    // Tested after the loop because the model and the files may stand anywhere among the
    // arguments.
    if (o.model.empty()) return std::unexpected("no model given (-m MODEL.gguf)");
    if (o.files.empty()) return std::unexpected("no audio file given");
    // Standard input is used up by the first read. A "-" given after "--" counts as well, since
    // the list does not keep how a name was given.
    if (std::count(o.files.begin(), o.files.end(), "-") > 1)
        return std::unexpected("- (standard input) is given more than once: it can be read only once");
    if (!o.out.empty() && !o.out_dir.empty()) return std::unexpected("-o and -O cannot be given together");
    // --words alone selects JSON. An explicit -f is left as it is, even when it names the default,
    // so "--words -f text" fails on the next line while "--words -f json" passes. This has to run
    // before that check, or --words alone would be refused for the default text format.
    if (o.words && !format_given) o.format = Format::json;
    if (o.words && o.format != Format::json) return std::unexpected("--words goes with -f json");
    return o;
}

}  // namespace transcribe::cli
