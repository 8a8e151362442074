/*
 * Turns the argument list into an Options value, or into a message about the first thing found
 * wrong. A single pass sorts arguments into files, switches and flags that consume the next
 * argument, with format_named and thread_count checking their values. The model and the files are
 * required only once the pass is over, so flags and files may come in any order.
 */
#include "cli/args.hpp"

#include <charconv>
#include <optional>

namespace transcribe::cli {

const char kUsage[] =
    "usage: transcribe-cli -m MODEL.gguf FILE... [-l LANG|auto] [--translate] [-t THREADS] [--timestamps] "
    "[-f text|json|srt|vtt] [-o OUT]";

namespace {

std::optional<Format> format_named(const std::string& s) {
    if (s == "text") return Format::text;
    if (s == "json") return Format::json;
    if (s == "srt") return Format::srt;
    if (s == "vtt") return Format::vtt;
    return std::nullopt;
}

// The whole string must be a number: "8" passes, while "8x", "", "0" and "1025" are refused.
std::optional<int> thread_count(const std::string& s) {
    int n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc() || end != s.data() + s.size() || n < 1 || n > 1024) return std::nullopt;
    return n;
}

}  // namespace

std::expected<Options, std::string> parse_args(const std::vector<std::string>& args) {
    Options o;
    bool files_only = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // A lone "-" counts as a file, and after "--" so does a name that starts with a dash.
        if (files_only || a.empty() || a[0] != '-' || a == "-") {
            o.files.push_back(a);
            continue;
        }
        if (a == "--") {
            files_only = true;
            continue;
        }
        if (a == "-h" || a == "--help") {
            o.help = true;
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
        // Flags that take a value are let through here; the last else below relies on this list
        // and treats what remains as -o.
        if (a != "-m" && a != "-l" && a != "-t" && a != "-f" && a != "-o") return std::unexpected("unknown option " + a);
        if (i + 1 >= args.size()) return std::unexpected(a + " needs a value");
        // The value is taken as it stands, even if it starts with a dash.
        const std::string& v = args[++i];
        if (a == "-m") {
            o.model = v;
        } else if (a == "-l") {
            if (v.empty()) return std::unexpected("-l needs a language code or auto");
            o.language = v == "auto" ? std::string() : v;
        } else if (a == "-t") {
            const auto n = thread_count(v);
            if (!n) return std::unexpected("-t takes a thread count from 1 to 1024, not " + v);
            o.threads = *n;
        } else if (a == "-f") {
            const auto f = format_named(v);
            if (!f) return std::unexpected("-f takes text, json, srt or vtt, not " + v);
            o.format = *f;
        } else {
            if (v.empty()) return std::unexpected("-o needs a file name");
            o.out = v;
        }
    }
    // An empty value after -m is caught here too.
    if (o.model.empty()) return std::unexpected("no model given (-m MODEL.gguf)");
    if (o.files.empty()) return std::unexpected("no audio file given");
    return o;
}

}  // namespace transcribe::cli
