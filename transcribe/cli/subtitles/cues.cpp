#include "cli/subtitles/cues.hpp"

#include <algorithm>
#include <cmath>

namespace transcribe::cli {
namespace {

// A cue that had no time of its own gets at most this much of the gap after it.
constexpr int64_t kLongestGiven = 1000;

int64_t ms(double seconds) { return std::isfinite(seconds) ? std::llround(seconds * 1000.0) : 0; }

}  // namespace

std::vector<Cue> playable_cues(const std::vector<Segment>& segments, double audio_seconds) {
    const int64_t audio_ms = std::max<int64_t>(ms(audio_seconds), 0);
    std::vector<Cue> timed;
    int64_t last_end = 0;
    for (const Segment& s : segments) {
        if (s.text.empty()) continue;
        Cue c{std::clamp<int64_t>(ms(s.start), 0, audio_ms), std::clamp<int64_t>(ms(s.end), 0, audio_ms), s.text};
        c.start_ms = std::max(c.start_ms, last_end);
        c.end_ms = std::max(c.end_ms, c.start_ms);
        last_end = c.end_ms;
        timed.push_back(std::move(c));
    }
    std::vector<Cue> out;
    for (size_t i = 0; i < timed.size(); ++i) {
        Cue& c = timed[i];
        if (c.end_ms <= c.start_ms) {
            const int64_t next = i + 1 < timed.size() ? timed[i + 1].start_ms : audio_ms;
            c.end_ms = std::min(next, c.start_ms + kLongestGiven);
        }
        if (c.end_ms > c.start_ms) {
            out.push_back(std::move(c));
        } else if (!out.empty()) {
            out.back().text += " " + c.text;
        } else if (i + 1 < timed.size()) {
            // The next cue starts here too: it takes these words first.
            timed[i + 1].text = c.text + " " + timed[i + 1].text;
        } else if (audio_ms > 0) {
            // The only words, at the very end: they get the audio's last moment.
            c.start_ms = std::max<int64_t>(0, audio_ms - kLongestGiven);
            c.end_ms = audio_ms;
            out.push_back(std::move(c));
        }
    }
    return out;
}

}  // namespace transcribe::cli
