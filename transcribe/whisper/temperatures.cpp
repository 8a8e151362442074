#include "whisper/temperatures.hpp"

#include <cmath>

namespace transcribe::whisper {
namespace {

// Calls `take` with each temperature after the start; false when a step stalls.
template <class Take>
bool walk(float start, float increment, Take take) {
    if (!(increment > 0.0f)) return true;
    float prev = start;
    for (float t = start + increment; t <= 1.0001f; t += increment) {
        // Below half a unit in the last place the sum rounds back to the same value.
        if (!(t > prev)) return false;
        take(t);
        prev = t;
    }
    return true;
}

}  // namespace

bool temperatures_advance(float start, float increment) {
    return walk(start, increment, [](float) {});
}

bool temperature_schedule(float start, float increment, std::vector<float>& out) {
    out.assign(1, start);
    if (walk(start, increment, [&](float t) { out.push_back(t); })) return true;
    out.assign(1, start);
    return false;
}

bool better_try(const TryFigures& candidate, const TryFigures& kept, float compression_ratio_threshold) {
    const bool candidate_plain = candidate.compression_ratio <= compression_ratio_threshold;
    const bool kept_plain = kept.compression_ratio <= compression_ratio_threshold;
    if (candidate_plain != kept_plain) return candidate_plain;
    if (std::isnan(kept.avg_logprob)) return !std::isnan(candidate.avg_logprob);
    return candidate.avg_logprob > kept.avg_logprob;
}

}  // namespace transcribe::whisper
