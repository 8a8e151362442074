/*
 * Works on diarised turns that may overlap: finds who is heard most in a stretch, puts turns in
 * order, and splits time by the set of voices heard. The three functions share no state and leave
 * the caller's turns as they are, so they can be called in any order. Speaker numbers below 1
 * count as nobody in the first and the last, while the sort keeps them.
 */
#include "cli/text/speakers.hpp"

#include <algorithm>
#include <map>

namespace transcribe::cli {

int speaker_of(double start, double end, const std::vector<SpeakerTurn>& turns) {
    std::map<int, double> heard;  // by speaker: seconds of overlap, or 1 for a turn holding a moment
    for (const SpeakerTurn& t : turns) {
        if (t.speaker < 1) continue;
        if (end > start) {
            const double overlap = std::min(end, t.end) - std::max(start, t.start);
            // Summed over a speaker's turns: in 0 to 10 s, turns of 2 s and 3 s by one speaker
            // beat a single 4 s turn by another.
            if (overlap > 0) heard[t.speaker] += overlap;
        } else if (t.start <= start && start < t.end) {
            heard[t.speaker] += 1;
        }
    }
    int best = 0;
    double most = 0;
    for (const auto& [speaker, seconds] : heard)  // in order of number: a tie keeps the lower
        if (seconds > most) best = speaker, most = seconds;
    return best;
}

std::vector<SpeakerTurn> in_order(std::vector<SpeakerTurn> turns) {
    std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
        return a.start != b.start ? a.start < b.start : a.speaker < b.speaker;
    });
    return turns;
}

std::vector<Voices> voices_over_time(const std::vector<SpeakerTurn>& turns) {
    std::vector<double> cuts;
    for (const SpeakerTurn& t : turns)
        if (t.end > t.start) cuts.insert(cuts.end(), {t.start, t.end});
    std::sort(cuts.begin(), cuts.end());
    // Without this, two turns that meet at one time would give a stretch of no length.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<Voices> out;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        Voices v{cuts[i], cuts[i + 1], {}};
        // No turn starts or ends inside a stretch, so each covers it whole or not at all. Turns
        // 0-5 by 1 and 3-8 by 2 give 0-3 {1}, 3-5 {1, 2} and 5-8 {2}.
        for (const SpeakerTurn& t : turns)
            if (t.start <= v.start && v.end <= t.end && t.speaker >= 1) v.speakers.push_back(t.speaker);
        std::sort(v.speakers.begin(), v.speakers.end());
        v.speakers.erase(std::unique(v.speakers.begin(), v.speakers.end()), v.speakers.end());
        if (v.speakers.empty()) continue;
        // Exact comparison works because both times are copies of the same cut; a silent gap keeps
        // equal sets apart.
        if (!out.empty() && out.back().end == v.start && out.back().speakers == v.speakers)
            out.back().end = v.end;
        else
            out.push_back(std::move(v));
    }
    return out;
}

}  // namespace transcribe::cli
