#include "cli/output/formats.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "cli/subtitles/cuts.hpp"
#include "cli/subtitles/cues.hpp"
#include "cli/text/speakers.hpp"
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

std::string json_speaker(int speaker) { return speaker > 0 ? std::to_string(speaker) : "null"; }

// A diariser's turns in the transcript's shape: each segment a turn.
std::string json_turns(const FileResult& r) {
    std::string o;
    const std::vector<SpeakerTurn> turns = in_order(r.speakers);
    for (size_t i = 0; i < turns.size(); ++i) {
        const SpeakerTurn& t = turns[i];
        if (i > 0) o += ',';
        o += "{\"start\":" + seconds_number(t.start) + ",\"end\":" + seconds_number(t.end) +
             ",\"speaker\":" + json_speaker(t.speaker) + "}";
    }
    return o;
}

std::string json(const FileResult& r, bool words) {
    std::string o = "{\"file\":" + json_string(r.file) + ",\"text\":" + json_string(r.text) + ",\"language\":";
    o += r.language.empty() ? "null" : json_string(r.language);
    o += ",\"segments\":[";
    if (r.diarised) o += json_turns(r);
    for (size_t i = 0; i < r.segments.size(); ++i) {
        const Segment& s = r.segments[i];
        if (i > 0) o += ',';
        o += "{\"start\":" + seconds_number(s.start) + ",\"end\":" + seconds_number(s.end) +
             ",\"text\":" + json_string(s.text);
        if (r.labelled) o += ",\"speaker\":" + json_speaker(speaker_of(s.start, s.end, r.speakers));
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

// "Speaker 1", as a cue shows it; in WebVTT its voice tag too.
std::string voice(int speaker, bool vtt) {
    const std::string name = "Speaker " + std::to_string(speaker);
    return vtt ? "<v " + name + ">" : name;
}

// A diariser's cues: who speaks, a line for each voice heard at once.
std::vector<Segment> voice_cues(const FileResult& r, bool vtt) {
    std::vector<Segment> shown;
    for (const Voices& v : voices_over_time(r.speakers)) {
        std::string text;
        for (const int speaker : v.speakers) {
            const std::string name = vtt ? "Speaker " + std::to_string(speaker) : "";  // after its voice tag
            text += (text.empty() ? "" : "\n") + voice(speaker, vtt) + name;
        }
        shown.push_back({v.start, v.end, std::move(text), {}});
    }
    return shown;
}

// Where the model times its words or nothing at all, or --max-len asks for
// short cues, the cues are cut at words; else each segment is a cue. With
// --speakers each cue begins with who speaks most in it.
std::string cues(const FileResult& r, bool vtt, int max_len) {
    std::string o = vtt ? "WEBVTT\n\n" : "";
    const char mark = vtt ? '.' : ',';
    if (r.diarised) {
        int n = 0;
        for (const Cue& c : playable_cues(voice_cues(r, vtt), r.audio_seconds)) {
            if (!vtt) o += std::to_string(++n) + "\n";
            o += clock_time(static_cast<double>(c.start_ms) / 1000.0, mark) + " --> " +
                 clock_time(static_cast<double>(c.end_ms) / 1000.0, mark) + "\n" + c.text + "\n\n";
        }
        return o;
    }
    const bool timed_words = std::any_of(r.segments.begin(), r.segments.end(), [](const Segment& s) {
        return !s.words.empty();
    });
    const std::vector<Segment> cut = timed_words || r.piece_times || max_len > 0 ? cut_cues(r.segments, cue_rule(max_len)) : r.segments;
    std::vector<Segment> shown;
    for (const Segment& s : cut)
        if (std::string text = cue_text(s.text, vtt); !text.empty()) {
            const int speaker = r.labelled ? speaker_of(s.start, s.end, r.speakers) : 0;
            if (speaker > 0) text = voice(speaker, vtt) + (vtt ? "" : ": ") + text;
            shown.push_back({s.start, s.end, std::move(text), {}});
        }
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

std::string stamps(double start, double end) {
    return "[" + clock_time(start, '.') + " --> " + clock_time(end, '.') + "]  ";
}

// "[speaker 1] ", or nothing where no speaker is heard.
std::string speaker_prefix(int speaker) {
    return speaker > 0 ? "[speaker " + std::to_string(speaker) + "] " : "";
}

// --speakers without --timestamps: a line for each speaker's run of segments.
std::string speaker_lines(const FileResult& r) {
    std::string o;
    int last = -1;
    for (const Segment& s : r.segments) {
        const std::string text = one_line(s.text);
        if (text.empty()) continue;
        const int speaker = speaker_of(s.start, s.end, r.speakers);
        if (speaker == last) {
            o += " " + text;
            continue;
        }
        o += std::string(o.empty() ? "" : "\n") + speaker_prefix(speaker) + text;
        last = speaker;
    }
    return o + "\n";
}

std::string plain(const FileResult& r, bool with_stamps) {
    if (r.diarised) {
        std::string o;
        for (const SpeakerTurn& t : in_order(r.speakers))
            o += stamps(t.start, t.end) + "speaker " + std::to_string(t.speaker) + "\n";
        return o;
    }
    if (!with_stamps && r.labelled && !r.segments.empty()) return speaker_lines(r);
    if (!with_stamps) return valid_utf8(r.text) + "\n";
    std::string o;
    for (const Segment& s : r.segments) {
        const std::string text = one_line(s.text);
        if (text.empty()) continue;
        const int speaker = r.labelled ? speaker_of(s.start, s.end, r.speakers) : 0;
        o += stamps(s.start, s.end) + speaker_prefix(speaker) + text + "\n";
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
