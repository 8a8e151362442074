#include "cli/engine/chunks.hpp"

#include <algorithm>
#include <cassert>

namespace transcribe::cli {

ChunkRule rule_for(int rate, int64_t max_audio_ms) {
    const size_t r = static_cast<size_t>(rate);
    size_t max_len = 29 * r;
    if (max_audio_ms > 0) max_len = std::min(max_len, static_cast<size_t>(max_audio_ms) * r / 1000);
    max_len = std::max<size_t>(max_len, 1);
    return ChunkRule{max_len, std::min(9 * r, max_len / 3), r / 100, 33};
}

namespace {

// The middle of the quietest stretch of `smooth` frames inside [from, to).
size_t quietest(const float* pcm, size_t from, size_t to, const ChunkRule& rule) {
    const size_t frame = std::max<size_t>(rule.frame, 1);
    const size_t n_frames = (to - from) / frame;
    if (n_frames == 0) return to;
    std::vector<double> energy(n_frames);
    for (size_t f = 0; f < n_frames; ++f) {
        double e = 0;
        for (size_t i = 0; i < frame; ++i) {
            const double v = pcm[from + f * frame + i];
            e += v * v;
        }
        energy[f] = e;
    }
    const size_t width = std::clamp<size_t>(rule.smooth, 1, n_frames);
    double run = 0;
    for (size_t f = 0; f < width; ++f) run += energy[f];
    double best = run;
    size_t best_at = 0;
    for (size_t f = width; f < n_frames; ++f) {
        run += energy[f] - energy[f - width];
        // The later of equal stretches: pieces stay as long as they may.
        if (run <= best) {
            best = run;
            best_at = f + 1 - width;
        }
    }
    return from + (best_at + width / 2) * frame;
}

}  // namespace

size_t first_cut(const float* pcm, size_t n, const ChunkRule& rule) {
    assert(rule.max_len > 0 && rule.search_len <= rule.max_len);
    if (n <= rule.max_len) return n;
    const size_t cut = quietest(pcm, rule.max_len - rule.search_len, rule.max_len, rule);
    return cut == 0 || cut > rule.max_len ? rule.max_len : cut;
}

size_t first_phrase_cut(const float* pcm, size_t n, bool more, const ChunkRule& rule, size_t min_len) {
    const size_t frame = std::max<size_t>(rule.frame, 1);
    const size_t span = std::min(n, rule.max_len);
    const size_t n_frames = span / frame;
    std::vector<double> energy(n_frames);
    double loudest = 0;
    for (size_t f = 0; f < n_frames; ++f) {
        double e = 0;
        for (size_t i = 0; i < frame; ++i) e += static_cast<double>(pcm[f * frame + i]) * pcm[f * frame + i];
        energy[f] = e;
        loudest = std::max(loudest, e);
    }
    const double quiet = loudest * 1e-3;
    // A pause between sentences, longer than most at a comma (frames of 10 ms).
    const size_t pause = std::max<size_t>(rule.smooth * 12 / 10, 1);
    const size_t lead = std::max<size_t>(rule.smooth * 2 / 3, 1);  // frames of the pause left to the next piece
    size_t run = 0;  // quiet frames before frame f
    for (size_t f = 0; f < n_frames; ++f) {
        if (energy[f] <= quiet) {
            ++run;
            continue;
        }
        // Neither side shorter than a phrase, where the input's end is held.
        const bool rest = more || n - f * frame >= min_len;
        if (run >= pause && f * frame >= min_len && rest) return (f - std::min(run / 2, lead)) * frame;
        run = 0;
    }
    if (!more && n <= rule.max_len) return n;
    return first_cut(pcm, n, rule);
}

std::vector<Span> split_quiet(const float* pcm, size_t n, const ChunkRule& rule) {
    std::vector<Span> spans;
    size_t at = 0;
    do {
        const size_t end = at + first_cut(pcm + at, n - at, rule);
        spans.push_back({at, end});
        at = end;
    } while (at < n);
    return spans;
}

}  // namespace transcribe::cli
