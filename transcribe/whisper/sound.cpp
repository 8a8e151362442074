/*
 * Turns samples into one mean-square level per frame, then places window starts and segment edges
 * by those levels. A window's tenth-percentile level and the loudest frame of a span together set
 * how far that span's sound reaches. window_start applies this once to a whole window, while
 * fit_segments applies it to each segment in three ordered passes: narrowing, moving shared edges
 * into pauses, widening. Times in milliseconds convert to frames by a fixed factor of 10, so the
 * levels must come from 10 ms frames.
 */
#include "whisper/sound.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace transcribe::whisper {
namespace {

// -100 dBFS as a mean square: below it a frame is silence whatever is around it.
constexpr double kFloor = 1e-10;
// A pause between two segments' words is at least this long, and lies this near their shared edge (frames).
constexpr int32_t kPauseFrames = 15;
constexpr int32_t kPauseReach = 50;

// Levels are mean squares, that is power, hence the division by 10 and not 20: 35 dB under 1.0 is
// about 3.2e-4.
double under(double level, float db) { return level * std::pow(10.0, -static_cast<double>(db) / 10.0); }

}  // namespace

FrameLoudness::FrameLoudness(const float* pcm, size_t n, int32_t hop) {
    if (pcm == nullptr || hop < 1) return;
    const size_t h = static_cast<size_t>(hop);
    // Rounds up so that leftover samples get a frame of their own: 25 samples at hop 10 make 3
    // frames, the last averaged over 5.
    energy_.resize((n + h - 1) / h);
    for (size_t f = 0; f < energy_.size(); ++f) {
        const size_t from = f * h, to = std::min(n, from + h);
        double e = 0.0;
        for (size_t i = from; i < to; ++i) e += static_cast<double>(pcm[i]) * pcm[i];
        energy_[f] = e / static_cast<double>(to - from);
    }
}

double FrameLoudness::quiet(int32_t from, int32_t to) const {
    from = std::max(from, 0);
    to = std::min(to, frames());
    if (from >= to) return 0.0;
    // nth_element reorders its input, so it works on a copy; energy_ has to stay in time order. Of
    // 3000 frames it picks index 300, and of fewer than ten the quietest.
    std::vector<double> e(energy_.begin() + from, energy_.begin() + to);
    auto tenth = e.begin() + static_cast<ptrdiff_t>(e.size() / 10);
    std::nth_element(e.begin(), tenth, e.end());
    return *tenth;
}

int32_t FrameLoudness::reach_from(int32_t f, int32_t step, int32_t limit, double reach, bool* stops) const {
    // `limit` is the last frame the walk may take.
    int32_t at = f;
    bool stopped = false;
    for (int32_t g = f + step, dip = 0;; g += step) {
        // Coming to the limit, even midway through a dip, leaves `stopped` false: the sound may go
        // on beyond it.
        if (step > 0 ? g > limit : g < limit) break;
        if (g < 0 || g >= frames()) {
            stopped = true;  // the input ends
            break;
        }
        // Only a frame that reaches moves `at`, so a trailing dip is never included. From frame
        // 20, with 21 to 23 too quiet and 24 loud, the walk goes on from 24; if 25 to 32 are then
        // quiet, the eighth ends it and 24 is returned.
        if (reaches(g, reach)) {
            at = g;
            dip = 0;
        } else if (++dip >= kDipFrames) {
            stopped = true;
            break;
        }
    }
    if (stops != nullptr) *stops = stopped;
    return at;
}

FrameLoudness::Sound FrameLoudness::sound(int32_t from, int32_t to, double quiet) const {
    from = std::max(from, 0);
    to = std::min(to, frames());
    Sound out;
    if (from >= to) return out;
    const double loudest = *std::max_element(energy_.begin() + from, energy_.begin() + to);
    // Written as a negation so that a NaN level also counts as no sound.
    if (!(loudest > kFloor)) return out;
    const double level = std::max(kFloor, under(loudest, kSoundDb));
    // Capped at `level`, so the frames that found the sound always reach too. With loudest 1e-2,
    // `level` is about 3.2e-6; a quiet of 1e-7 gives a reach of 4e-7, while a quiet of 1e-6 would
    // give 4e-6 and is cut to `level`.
    out.reach = std::min(level, std::max({kFloor, under(loudest, kReachDb), 4.0 * quiet}));
    int32_t first = from, last = to - 1;
    while (energy_[static_cast<size_t>(first)] < level) ++first;  // the loudest frame stops both
    while (energy_[static_cast<size_t>(last)] < level) --last;
    out.first = reach_from(first, -1, from, out.reach);
    out.last = reach_from(last, +1, to - 1, out.reach);
    return out;
}

int32_t window_start(const FrameLoudness& loud, int32_t seek, int32_t window_frames, int32_t lead) {
    const int32_t end = std::min(seek + window_frames, loud.frames());
    const int32_t first = loud.sound(seek, end, loud.quiet(seek, end)).first;
    if (first < 0) return seek;
    // With seek 0 and lead 30, sound first at frame 200 starts the window at 170; sound at frame
    // 20 leaves it at 0.
    return std::max(seek, first - std::max(lead, 0));
}

namespace {

struct Span {
    bool fitted = false;       // the span holds sound
    int32_t from = 0, to = 0;  // the frames its times cover
    FrameLoudness::Sound sound;
};

Span span_of(const FrameLoudness& loud, const SegmentRecord& seg, double quiet) {
    Span sp;
    // A span turned away here stays unfitted, and every pass of fit_segments then skips it.
    if (seg.t1_ms <= seg.t0_ms || seg.t0_ms < 0 || seg.t0_ms / 10 >= loud.frames()) return sp;
    sp.from = static_cast<int32_t>(seg.t0_ms / 10);
    // The start rounds down and the end up, so partly covered frames count: 1234 to 1271 ms is
    // [123, 128).
    sp.to = static_cast<int32_t>(std::min<int64_t>((seg.t1_ms + 9) / 10, loud.frames()));
    sp.sound = loud.sound(sp.from, sp.to, quiet);
    sp.fitted = sp.sound.first >= 0;
    return sp;
}

// The pause (frames under `level`, at least kPauseFrames of them) nearest
// frame b and at most kPauseReach from it: [first, end), or {-1, -1}.
std::pair<int32_t, int32_t> pause_near(const FrameLoudness& loud, int32_t b, double level) {
    const int32_t lo = std::max(0, b - kPauseReach - kPauseFrames);
    const int32_t hi = std::min(loud.frames(), b + kPauseReach + kPauseFrames);
    std::pair<int32_t, int32_t> best{-1, -1};
    // One more than the reach, so that the strict comparison below still accepts a pause exactly
    // kPauseReach away. Of two equally near, the earlier stays.
    int32_t best_distance = kPauseReach + 1;
    for (int32_t f = lo; f < hi;) {
        if (loud.reaches(f, level)) {
            ++f;
            continue;
        }
        // The whole pause, also where it runs on outside the frames searched.
        int32_t begin = f, e = f;
        while (begin > 0 && !loud.reaches(begin - 1, level)) --begin;
        while (e < loud.frames() && !loud.reaches(e, level)) ++e;
        const int32_t distance = b < begin ? begin - b : (b > e ? b - e : 0);
        if (e - begin >= kPauseFrames && distance < best_distance) {
            best = {begin, e};
            best_distance = distance;
        }
        // Frame f itself was quiet, so e is past f and the loop always advances.
        f = e;
    }
    return best;
}

int64_t ms(int32_t frame) { return static_cast<int64_t>(frame) * 10; }

}  // namespace

void fit_segments(const FrameLoudness& loud, std::vector<SegmentRecord>& segments, size_t first, int64_t window_ms,
                  int64_t hi_ms, int32_t lead, int32_t tail) {
    lead = std::max(lead, 0);
    tail = std::max(tail, 0);
    const size_t n = segments.size();
    if (first >= n) return;
    const double quiet = loud.quiet(static_cast<int32_t>(window_ms / 10), static_cast<int32_t>((hi_ms + 9) / 10));
    std::vector<Span> spans(n);
    // The window before's last segment is measured only for the edge it shares with
    // segments[first]: its end may still move, but it is neither narrowed nor widened.
    if (first > 0) spans[first - 1] = span_of(loud, segments[first - 1], quiet);
    // Narrowed to the sound inside.
    for (size_t i = first; i < n; ++i) {
        spans[i] = span_of(loud, segments[i], quiet);
        if (!spans[i].fitted) continue;
        SegmentRecord& seg = segments[i];
        const FrameLoudness::Sound& snd = spans[i].sound;
        // Narrowing only moves edges inwards. For 1000 to 5000 ms with sound in frames 150 to 399
        // and 10 frames of lead and tail, the times become 1400 and 4100.
        seg.t0_ms = std::max(seg.t0_ms, ms(snd.first - lead));
        seg.t1_ms = std::max(seg.t0_ms, std::min(seg.t1_ms, ms(snd.last + 1 + tail)));
    }
    // An edge two segments share inside sound: the model's times cut the
    // words of one of them, so the edge moves into the pause next to it.
    std::vector<uint8_t> start_moved(n), end_moved(n);
    for (size_t i = std::max<size_t>(first, 1); i < n; ++i) {
        SegmentRecord& a = segments[i - 1];
        SegmentRecord& b = segments[i];
        // Uses the narrowed times, so segments already drawn apart by more than 10 ms no longer
        // share an edge.
        if (!spans[i - 1].fitted || !spans[i].fitted || std::llabs(a.t1_ms - b.t0_ms) > 10) continue;
        const int32_t edge = static_cast<int32_t>(b.t0_ms / 10);
        const double level = std::max(spans[i - 1].sound.reach, spans[i].sound.reach);
        if (!loud.reaches(edge - 1, level) || !loud.reaches(edge, level)) continue;
        const auto [q0, q1] = pause_near(loud, edge, level);
        if (q0 < 0) continue;
        // Tail and lead may not cross the middle. With both at 10, pause [200, 240) gives end 2100
        // and start 2300; the shorter [200, 216) makes both 2080.
        const int64_t middle = ms((q0 + q1) / 2);
        const int64_t end = std::min(ms(q0 + tail), middle);
        const int64_t start = std::max(ms(q1 - lead), middle);
        // A move that would leave either segment empty is dropped.
        if (end <= a.t0_ms || start >= b.t1_ms) continue;
        a.t1_ms = end;
        b.t0_ms = start;
        end_moved[i - 1] = start_moved[i] = 1;
    }
    // Widened where the sound runs on past an edge, up to the neighbours.
    for (size_t i = first; i < n; ++i) {
        const Span& sp = spans[i];
        if (!sp.fitted) continue;
        SegmentRecord& seg = segments[i];
        // The segment before has been widened by now, so `lo` is its final end and the two cannot
        // grow over each other.
        const int64_t lo = i > 0 ? segments[i - 1].t1_ms : 0;
        const int64_t hi = i + 1 < n ? segments[i + 1].t0_ms : hi_ms;
        bool stops = false;
        // Sound can run on past the start only if it fills the span's first frame. A moved edge is
        // left out, or widening would undo the move.
        if (!start_moved[i] && sp.sound.first == sp.from) {
            // Rounded up, as the limit for the end is rounded down, so the walk takes no frame
            // partly owned by a neighbour: `lo` of 1234 ms gives frame 124.
            const int32_t f = loud.reach_from(sp.from, -1, static_cast<int32_t>((lo + 9) / 10), sp.sound.reach, &stops);
            if (stops && f < sp.from) seg.t0_ms = std::min(seg.t0_ms, std::max(lo, ms(f - lead)));
        }
        if (!end_moved[i] && sp.sound.last == sp.to - 1) {
            const int32_t f = loud.reach_from(sp.to - 1, +1, static_cast<int32_t>(hi / 10) - 1, sp.sound.reach, &stops);
            if (stops && f > sp.to - 1) seg.t1_ms = std::max(seg.t1_ms, std::min(hi, ms(f + 1 + tail)));
        }
    }
}

}  // namespace transcribe::whisper
