#include "cli/output/formats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "cli/subtitles/cuts.hpp"
#include "cli/subtitles/cues.hpp"
#include "cli/text/utf8.hpp"

namespace transcribe::cli {
namespace {

// A JSON number with `digits` decimals; a value that is not finite is 0.
std::string fixed_number(double v, int digits) {
    if (!std::isfinite(v)) v = 0;
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
    return ec == std::errc() ? std::string(buf, end) : "0";
}

// Seconds to the millisecond.
std::string seconds_number(double s) { return fixed_number(std::round(s * 1000.0) / 1000.0, 3); }

std::string probability_number(double p) { return fixed_number(std::clamp(p, 0.0, 1.0), 4); }

std::string ms_number(double ms) { return fixed_number(ms, 2); }

// Cue text: no blank line may end the cue early, and in WebVTT '&' and '<'
// would start markup and "-->" a timing line.
std::string cue_text(const std::string& text, bool vtt) {
    std::string out;
    for (const char c : valid_utf8(text)) {
        if (c == '\r') continue;
        if (c == '\n') {
            if (!out.empty() && out.back() != '\n') out += '\n';
        } else if (vtt && c == '&') {
            out += "&amp;";
        } else if (vtt && c == '<') {
            out += "&lt;";
        } else if (vtt && c == '>') {
            out += "&gt;";
        } else {
            out += c;
        }
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string json_words(const std::vector<Word>& words) {
    std::string o = ",\"words\":[";
    for (size_t i = 0; i < words.size(); ++i) {
        const Word& w = words[i];
        if (i > 0) o += ',';
        o += "{\"start\":" + seconds_number(w.start) + ",\"end\":" + seconds_number(w.end) +
             ",\"text\":" + json_string(w.text) + ",\"probability\":" +
             (w.probability < 0 ? std::string("null") : probability_number(w.probability)) + "}";
    }
    return o + "]";
}

std::string json(const FileResult& r, bool words) {
    std::string o = "{\"file\":" + json_string(r.file) + ",\"text\":" + json_string(r.text) + ",\"language\":";
    o += r.language.empty() ? "null" : json_string(r.language);
    o += ",\"segments\":[";
    for (size_t i = 0; i < r.segments.size(); ++i) {
        const Segment& s = r.segments[i];
        if (i > 0) o += ',';
        o += "{\"start\":" + seconds_number(s.start) + ",\"end\":" + seconds_number(s.end) +
             ",\"text\":" + json_string(s.text);
        // Which pieces Whisper had to run again hotter.
        if (s.tries)
            o += ",\"temperature\":" + fixed_number(s.tries->temperature, 2) +
                 ",\"fallbacks\":" + std::to_string(s.tries->fallbacks);
        o += (words ? json_words(s.words) : "") + "}";
    }
    o += "],\"audio_seconds\":" + seconds_number(r.audio_seconds);
    // The text stops where the model's context or generation cap cut a piece.
    o += std::string(",\"truncated\":") + (r.truncated.empty() ? "false" : "true");
    o += ",\"timings\":{\"load_ms\":" + ms_number(r.timings.load_ms) + ",\"mel_ms\":" + ms_number(r.timings.mel_ms) +
         ",\"encode_ms\":" + ms_number(r.timings.encode_ms) + ",\"decode_ms\":" + ms_number(r.timings.decode_ms) +
         "}}\n";
    return o;
}

// Where the model times its words or nothing at all, or --max-len asks for
// short cues, the cues are cut at words; else each segment is a cue.
std::string cues(const FileResult& r, bool vtt, int max_len) {
    std::string o = vtt ? "WEBVTT\n\n" : "";
    const char mark = vtt ? '.' : ',';
    const bool timed_words = std::any_of(r.segments.begin(), r.segments.end(), [](const Segment& s) {
        return !s.words.empty();
    });
    const std::vector<Segment> cut = timed_words || r.piece_times || max_len > 0 ? cut_cues(r.segments, cue_rule(max_len)) : r.segments;
    std::vector<Segment> shown;
    for (const Segment& s : cut)
        if (std::string text = cue_text(s.text, vtt); !text.empty()) shown.push_back({s.start, s.end, std::move(text), {}});
    int n = 0;
    for (const Cue& c : playable_cues(shown, r.audio_seconds)) {
        if (!vtt) o += std::to_string(++n) + "\n";
        o += clock_time(static_cast<double>(c.start_ms) / 1000.0, mark) + " --> " +
             clock_time(static_cast<double>(c.end_ms) / 1000.0, mark) + "\n" + c.text + "\n\n";
    }
    return o;
}

// A segment's text on one line: line breaks inside it become one space.
std::string one_line(const std::string& text) {
    std::string out;
    for (const char c : valid_utf8(text)) {
        const bool brk = c == '\n' || c == '\r';
        if (!brk) out += c;
        else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    return out;
}

std::string plain(const FileResult& r, bool with_stamps) {
    if (!with_stamps) return valid_utf8(r.text) + "\n";
    std::string o;
    for (const Segment& s : r.segments) {
        const std::string text = one_line(s.text);
        if (text.empty()) continue;
        o += "[" + clock_time(s.start, '.') + " --> " + clock_time(s.end, '.') + "]  " + text + "\n";
    }
    return o;
}

}  // namespace

std::string clock_time(double seconds, char decimal_mark) {
    if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
    const auto ms = static_cast<long long>(std::llround(seconds * 1000.0));
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
                  decimal_mark, ms % 1000);
    return buf;
}

std::string render(const FileResult& r, Format format, const Shown& shown) {
    switch (format) {
        case Format::json: return json(r, shown.words);
        case Format::srt: return cues(r, false, shown.max_len);
        case Format::vtt: return cues(r, true, shown.max_len);
        case Format::text: break;
    }
    return plain(r, shown.stamps);
}

}  // namespace transcribe::cli
