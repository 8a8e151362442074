#include "cli/subtitles/cuts.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "cli/text/utf8.hpp"

namespace transcribe::cli {
namespace {

// A pause this long ends a cue whatever else fits; one this long is a place to cut.
constexpr double kLongPause = 1.5, kPause = 0.3;

// Characters as a reader counts them: UTF-8 lead bytes.
size_t chars(const std::string& s) {
    return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

bool ends_with_any(const std::string& s, const char* marks) {
    return !s.empty() && std::string(marks).find(s.back()) != std::string::npos;
}

// The words of a segment: its own, or its text spread over its time.
std::vector<Word> words_of(const Segment& s) {
    std::vector<Word> out;
    if (!s.words.empty()) {
        for (const Word& w : s.words)
            if (std::string t = trimmed(w.text); !t.empty()) out.push_back({w.start, w.end, t, w.probability});
        return out;
    }
    const std::string text = trimmed(s.text);
    const double per_char = text.empty() ? 0 : (s.end - s.start) / static_cast<double>(chars(text));
    size_t at = 0, done = 0;
    while (at < text.size()) {
        const size_t end = std::min(text.find(' ', at), text.size());
        const std::string w = text.substr(at, end - at);
        if (!w.empty()) {
            const double start = s.start + per_char * static_cast<double>(done);
            out.push_back({start, start + per_char * static_cast<double>(chars(w)), w, -1});
        }
        done += chars(w) + 1;
        at = end + 1;
    }
    return out;
}

// The words i..j as at most rule.lines lines of rule.line_chars, broken at
// the space nearest the middle; nothing when they do not fit.
std::optional<std::string> lines_of(const std::vector<Word>& w, size_t i, size_t j, const CueRule& rule) {
    std::string text = w[i].text;
    for (size_t k = i + 1; k <= j; ++k) text += " " + w[k].text;
    if (chars(text) <= rule.line_chars || i == j) return text;
    if (rule.lines < 2) return std::nullopt;
    std::optional<size_t> best;
    const size_t middle = text.size() / 2;
    for (size_t p = text.find(' '); p != std::string::npos; p = text.find(' ', p + 1)) {
        if (chars(text.substr(0, p)) > rule.line_chars || chars(text.substr(p + 1)) > rule.line_chars) continue;
        const auto off = [&](size_t q) { return q > middle ? q - middle : middle - q; };
        if (!best || off(p) < off(*best)) best = p;
    }
    if (!best) return std::nullopt;
    text[*best] = '\n';
    return text;
}

// "end.", "end?)" and "end!\"" end a sentence.
bool ends_sentence(const std::string& word) {
    std::string s = trimmed(word);
    while (ends_with_any(s, "\"')]")) s.pop_back();
    return ends_with_any(s, ".!?");
}

double gap(const std::vector<Word>& w, size_t k) { return w[k + 1].start - w[k].end; }

bool spelled(const Segment& s) {
    std::string joined;
    for (const Word& w : s.words) joined += w.text;
    return !s.words.empty() && joined == s.text;
}

// The last word of the cue that starts at i and may run to j.
size_t cut_at(const std::vector<Word>& w, size_t i, size_t j) {
    for (size_t k = j + 1; k-- > i;)
        if (ends_sentence(w[k].text)) return k;
    std::optional<size_t> pause;
    for (size_t k = i; k <= j; ++k)
        if (gap(w, k) >= kPause && (!pause || gap(w, k) > gap(w, *pause))) pause = k;
    if (pause) return *pause;
    for (size_t k = j + 1; k-- > i;)
        if (ends_with_any(w[k].text, ",;:")) return k;
    return j;
}

}  // namespace

CueRule cue_rule(int max_len) {
    CueRule rule;
    if (max_len <= 0) return rule;
    const auto n = static_cast<size_t>(max_len);
    if (n <= rule.line_chars) return {n, 1, rule.seconds};
    return {std::min((n + 1) / 2, rule.line_chars), 2, rule.seconds};
}

std::vector<Segment> cut_cues(const std::vector<Segment>& segments, const CueRule& rule) {
    std::vector<Word> w;
    for (const Segment& s : segments)
        for (Word& word : words_of(s)) w.push_back(std::move(word));
    std::vector<Segment> cues;
    for (size_t i = 0; i < w.size();) {
        size_t j = i;
        while (j + 1 < w.size() && gap(w, j) < kLongPause && w[j + 1].end - w[i].start <= rule.seconds &&
               lines_of(w, i, j + 1, rule))
            ++j;
        const bool rest = j + 1 == w.size() || gap(w, j) >= kLongPause;
        const size_t last = rest ? j : cut_at(w, i, j);
        cues.push_back({w[i].start, w[last].end, *lines_of(w, i, last, rule), {}});
        i = last + 1;
    }
    return cues;
}

std::vector<Segment> sentence_segments(const std::vector<Segment>& segments) {
    std::vector<Segment> out;
    std::optional<Segment> open;  // the sentence being gathered
    const auto close = [&] {
        if (open) out.push_back(std::move(*open));
        open.reset();
    };
    for (const Segment& s : segments) {
        if (!spelled(s)) {
            close();
            out.push_back(s);
            continue;
        }
        for (size_t i = 0; i < s.words.size(); ++i) {
            Word w = s.words[i];
            if (open && w.start - open->words.back().end >= kLongPause) close();
            if (!open) {
                w.text.erase(0, w.text.find_first_not_of(' '));
                open = Segment{w.start, w.end, "", {}, s.tries};
            } else if (i == 0 && !w.text.empty() && w.text.front() != ' ') {
                // The first word of the next piece: its segment's text was trimmed.
                w.text.insert(0, " ");
            }
            open->end = std::max(open->end, w.end);
            open->text += w.text;
            const bool last = ends_sentence(w.text);
            open->words.push_back(std::move(w));
            if (last) close();
        }
    }
    close();
    return out;
}

}  // namespace transcribe::cli
