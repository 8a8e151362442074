#include "core/thread_choice.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/backend.hpp"

namespace transcribe::backend {
namespace {

// A session computes a handful of graph shapes; past this many the oldest are
// forgotten rather than searched on every compute.
constexpr size_t kMaxShapes = 32;
// The longest run of calls between probes of one direction that keeps failing:
// a probe at a bad count costs one slow compute in this many.
constexpr int64_t kMaxGap = 64;
// A probe that took k times as long as the count in use waits at least
// kCallsPerExtraTime (k - 1) calls before the next one, so probing costs about
// 1 / kCallsPerExtraTime of the time however slow that count is: on a machine
// whose cores are all taken, four threads that spin at every barrier computed
// a Whisper base token thirty times as slowly as one. Once the machine is free
// again, more threads are tried within some 4000 calls, 20 s of one-thread
// tokens.
constexpr double kCallsPerExtraTime = 100;
constexpr int64_t kMaxCostlyGap = 4096;
// A running mean follows a change of the machine's load within a few computes.
constexpr double kWeight = 0.3;
// A compute this many times as long as the count in use takes stalled, say while
// threads that had slept woke. One stall moves a mean by a bounded step.
constexpr double kStall = 4;
// One this many times as long had a thread parked by the other work on the machine
// at some barrier: at that count the next compute is a lottery, whatever count the
// session turns to meanwhile.
constexpr double kParked = 16;
// How far apart two parked computes may end to hold every graph below their count, and
// the longest hold: one costs no more than kCallsPerExtraTime times the time lost.
constexpr int64_t kMaxHoldUs = 10'000'000;
// A thread waiting for work polls for some 0.8 ms before it sleeps in the
// kernel (omp_team::kSpins): after a pause longer than this every thread has
// to be woken.
constexpr int64_t kSleepUs = 1000;
// A graph computed at least this many times as often as another has found how
// many threads the machine gives; the other cannot learn that in time.
constexpr int64_t kRarer = 8;
constexpr int64_t kSettledCalls = 32;
// A graph of fewer nodes has too few parts to time some at another count.
constexpr int32_t kTrialNodes = 32;
// A trial cuts a graph only between nodes, so one of fewer nodes than this has parts of a large
// share each; and one of less work than this, some 20 ms at one thread, gains less from more
// threads than those parts cost: each part at the larger count wakes its threads anew after
// the part at two (the threads a smaller team leaves out go to sleep). Such a graph starts at
// two threads with no trial, and the probes take it up where more pay.
constexpr int32_t kFewNodes = 128;
constexpr double kLittleWork = 1 << 30;
// A graph of this much work or more, a second or so at one thread, is computed once a clip or
// window, say an encoder: a probe below its count in use, whole, costs a clip's time again.
// Its first share is timed against the count in use, and where it is slower the rest goes
// on at the count in use.
constexpr double kCostlyWork = 8.0 * (1 << 30);
// Lengths of such a graph within this many doublings of work learn as one: the time of each
// count grows with the work alike.
constexpr int32_t kNearScales = 2;

std::vector<int32_t> counts_up_to(int32_t cap) {
  std::vector<int32_t> c;
  for (int32_t n = 1; n < cap; n *= 2) c.push_back(n);
  c.push_back(cap);
  return c;
}

size_t nearest(const std::vector<int32_t>& counts, int32_t n) {
  size_t at = 0;
  for (size_t i = 0; i < counts.size(); ++i)
    if (std::abs(counts[i] - n) < std::abs(counts[at] - n)) at = i;
  return at;
}

// The calls a probe at a count timed at `slow` waits where the count in use takes `fast`.
int64_t costly_wait(double slow, double fast) {
  const double extra = kCallsPerExtraTime * (slow / fast - 1);
  return static_cast<int64_t>(std::min(static_cast<double>(kMaxCostlyGap), std::ceil(extra)));
}

}  // namespace

int32_t ThreadChoice::pick(const ggml_cgraph* graph, int32_t cap, int32_t fitted) {
  picked_ = false;
  trial_ = SIZE_MAX;
  cut_ = Cut{};
  times_share_ = false;
  if (cap <= 1 || graph == nullptr) return 1;
  auto* g = const_cast<ggml_cgraph*>(graph);  // ggml's accessors take no const
  const int32_t nodes = ggml_graph_n_nodes(g);
  const double work = work_per_node(graph) * nodes;
  const int32_t scale = work >= 1 ? static_cast<int32_t>(std::log2(work)) : 0;
  auto it = std::find_if(shapes_.begin(), shapes_.end(), [&](const Shape& s) {
    return s.nodes == nodes && s.work_scale == scale && s.cap == cap;
  });
  bool lone = false;  // new, with no sibling to start from
  if (it == shapes_.end()) {
    if (shapes_.size() >= kMaxShapes) shapes_.erase(shapes_.begin());
    Shape s;
    s.nodes = nodes;
    s.work_scale = scale;
    s.work = work;
    s.cap = cap;
    s.fitted = fitted;
    s.counts = counts_up_to(cap);
    s.us.assign(s.counts.size(), 0.0);
    s.share_us.assign(s.counts.size(), 0.0);
    s.not_before.assign(s.counts.size(), 0);
    // The same graph built for another length, say an encoder window that grew, starts
    // where the one computed most often has settled rather than where its size suggests,
    // and never above where one still learning has come down to: on a busy machine each
    // length would otherwise pay again for every count above the one the machine gives.
    const Shape* sibling = most_computed_sibling(nodes, cap, INT32_MIN, nullptr);
    lone = sibling == nullptr;
    const bool settled = sibling != nullptr && sibling->calls >= kSettledCalls;
    const bool small = nodes >= kTrialNodes && nodes < kFewNodes && work < kLittleWork;
    const int32_t start = sibling == nullptr ? (small ? std::min(fitted, 2) : fitted)
                          : settled          ? sibling->best_count()
                                             : std::min(fitted, sibling->best_count());
    s.best = nearest(s.counts, start);
    s.next_probe[0] = s.next_probe[1] = 1;
    if (sibling != nullptr) inherit_waits(s, *sibling);
    shapes_.push_back(std::move(s));
    it = shapes_.end() - 1;
  }
  Shape& s = *it;
  shape_ = static_cast<size_t>(it - shapes_.begin());
  follow_latest_length(s);
  s.seq = ++seq_;
  // The other graphs now hold this one below the count it settled on: what it timed
  // above that was timed while the machine gave more, and it learns again from the
  // most it may take, or it would go on judging the count below by a stale time.
  if (const size_t top = within_taken_cores(s, s.counts.size() - 1); top < s.best) {
    std::fill(s.us.begin() + static_cast<std::ptrdiff_t>(top) + 1, s.us.end(), 0.0);
    std::fill(s.share_us.begin() + static_cast<std::ptrdiff_t>(top) + 1, s.share_us.end(), 0.0);
    s.best = top;
    s.taken_up();
  }
  level_ = s.best;
  s.calls += 1;
  again_ = s.again != SIZE_MAX;
  if (again_) {
    level_ = s.again;
    s.again = SIZE_MAX;
  }
  // A probe waits until the count in use has a time to be measured against.
  const bool due_up = s.best + 1 < s.counts.size() && s.calls > s.next_probe[1] && s.calls > s.not_before[s.best + 1];
  const bool due_down = s.best > 0 && s.calls > s.next_probe[0] && s.calls > s.not_before[s.best - 1];
  if (!again_ && (due_up || due_down) && s.us[s.best] > 0) {
    const bool up = due_up && (s.up || !due_down);
    level_ = up ? s.best + 1 : s.best - 1;
    s.up = !up;
    // Probes of either way keep this gap from each other; a costly one
    // puts off only its own way.
    const int64_t next = s.calls + s.gap[up ? 1 : 0];
    for (int64_t& n : s.next_probe) n = std::max(n, next);
  }
  level_ = within_taken_cores(s, level_);
  cold_ = s.counts[level_] > 1 && clock_() - last_end_us_ > kSleepUs;
  if (lone && nodes >= kTrialNodes && s.counts[level_] > 2) trial_ = nearest(s.counts, 2);
  // A probe either way on a graph of a clip's work is judged by its first share, a share of
  // a second or more, which dwarfs waking its threads: with 30 spinning processes on 8 cores
  // Parakeet's encoder took 7.4 to 8.8 s at four threads where it took 2.2 to 6.4 at two.
  // Elsewhere only a probe above at threads that ran before and are awake may be cut:
  // waking threads that slept, or starting them, can cost more than a share of the graph.
  if (level_ != s.best && s.us[s.best] > 0 && nodes >= kTrialNodes && work >= kCostlyWork)
    cut_ = Cut{s.best_count(), s.share_us[s.best] > 0 ? s.share_us[s.best] : s.us[s.best], true};
  else if (level_ > s.best && s.us[s.best] > 0 && nodes >= kTrialNodes && !cold_ && s.counts[level_] <= started_)
    cut_ = Cut{s.best_count(), kParked * s.us[s.best]};
  times_share_ = level_ == s.best && s.best > 0 && nodes >= kTrialNodes && work >= kCostlyWork &&
                 trial_ == SIZE_MAX;
  picked_ = true;
  return s.counts[level_];
}

const ThreadChoice::Shape* ThreadChoice::most_computed_sibling(int32_t nodes, int32_t cap, int32_t min_scale,
                                                               const Shape* other_than) const {
  const Shape* found = nullptr;
  for (const Shape& o : shapes_)
    if (&o != other_than && o.nodes == nodes && o.cap == cap && o.work_scale >= min_scale &&
        (!found || o.calls > found->calls))
      found = &o;
  return found;
}

void ThreadChoice::inherit_waits(Shape& s, const Shape& sibling) {
  // Calls still to wait, counted from the new shape's first: the lengths of a window
  // follow one another, so the new one is computed about as often as its sibling was.
  const auto left = [&](int64_t at) { return std::max<int64_t>(0, at - sibling.calls); };
  for (size_t i = 0; i < s.counts.size(); ++i) s.not_before[i] = left(sibling.not_before[i]);
  // Only the waits above: below is where a busy machine's new length looks first.
  if (s.best != sibling.best) return;  // they are for the counts about its own
  s.next_probe[1] = std::max<int64_t>(1, left(sibling.next_probe[1]));
  s.gap[1] = sibling.gap[1];
}

void ThreadChoice::follow_latest_length(Shape& s) {
  if (s.work < kCostlyWork || s.calls >= kSettledCalls) return;
  const Shape* latest = nullptr;
  for (const Shape& o : shapes_)
    if (&o != &s && o.nodes == s.nodes && o.cap == s.cap && o.work >= kCostlyWork && o.calls < kSettledCalls &&
        std::abs(o.work_scale - s.work_scale) <= kNearScales && o.seq > s.seq && (!latest || o.seq > latest->seq))
      latest = &o;
  if (latest == nullptr) return;
  Shape follows = *latest;
  follows.work_scale = s.work_scale;
  follows.work = s.work;
  follows.fitted = s.fitted;
  follows.seq = s.seq;
  for (double& m : follows.us) m *= s.work / latest->work;
  for (double& m : follows.share_us) m *= s.work / latest->work;
  s = std::move(follows);
}

bool ThreadChoice::rare_beside(const Shape& s, const Shape& often) {
  return often.calls >= kSettledCalls && s.calls * kRarer <= often.calls;
}

size_t ThreadChoice::within_taken_cores(const Shape& s, size_t level) const {
  if (held_from_ > 0 && clock_() < held_until_)
    while (level > 0 && s.counts[level] >= held_from_) --level;
  // A rarely computed graph takes no more threads than the same graph with as much work
  // or more, computed often enough to have learnt its count: a few computes a run cannot
  // tell a good count from a lucky one where other work parks threads at barriers.
  if (const Shape* larger = most_computed_sibling(s.nodes, s.cap, s.work_scale, &s);
      larger && rare_beside(s, *larger))
    while (level > 0 && s.counts[level] > larger->best_count()) --level;
  // Where the graph computed most often does best at one or two threads, the
  // other work here takes the cores, and a rarely computed graph, say an
  // encoder once a run, uses at most four times as many; one whose nodes are too
  // small to share, say a decoder's first step, no more than the loop. An
  // encoder's products are large tiles with few barriers between them, and more
  // threads take more of the busy cores: with 8 and with 30 spinning processes
  // on 8 cores Whisper base's encoder took 0.85 and 2.3 s at four threads,
  // against 2.0 and 2.4 s at two, while its token loop did best at one.
  const Shape* most = &s;
  for (const Shape& o : shapes_)
    if (o.calls > most->calls) most = &o;
  if (most == &s || !rare_beside(s, *most)) return level;
  const int32_t most_best = most->best_count();
  if (most_best > 2) return level;
  const int32_t limit = s.fitted > 1 ? 4 * most_best : most_best;
  while (level > 0 && s.counts[level] > limit) --level;
  return level;
}

void ThreadChoice::hold_if_parked(const Shape& s, int32_t count, double t, bool awake) {
  double fastest = 0;
  for (const double m : s.us)
    if (m > 0 && (fastest == 0 || m < fastest)) fastest = m;
  if (count < 2 || !awake || fastest == 0 || t <= kParked * fastest) return;
  const int64_t now = clock_();
  const bool second = parked_count_ > 0 && now - parked_at_ <= kMaxHoldUs;
  const int32_t from = second ? std::min(count, parked_count_) : count;
  parked_at_ = now;
  parked_count_ = count;
  if (!second) return;
  const auto hold = static_cast<int64_t>(std::min(static_cast<double>(kMaxHoldUs), kCallsPerExtraTime * (t - fastest)));
  held_from_ = now < held_until_ ? std::min(held_from_, from) : from;
  held_until_ = std::max(held_until_, now + hold);
}

int64_t ThreadChoice::probe_wait(int dir, int64_t wait) const {
  // A probe below in a loop waits at no barrier for threads other work holds, and costs at
  // most about what halving the threads does: however slow it came out, it (and the wake
  // after it) waits no longer than the longest gap. Where other work takes the cores, a lone
  // thread computed a Whisper token at 13 ms once and at 4.7 after, beside two threads' 4.7
  // on average, and waiting by that one compute kept it out for the whole run.
  return dir == 0 && !cold_ ? std::min(kMaxGap, wait) : wait;
}

int32_t ThreadChoice::trial_count() const {
  return picked_ && trial_ != SIZE_MAX && shape_ < shapes_.size() ? shapes_[shape_].counts[trial_] : 0;
}

void ThreadChoice::record_trial(double picked_us, double trial_us) {
  if (!picked_ || trial_ == SIZE_MAX || shape_ >= shapes_.size()) return;
  picked_ = false;
  last_end_us_ = clock_();
  Shape& s = shapes_[shape_];
  s.us[level_] = std::max(picked_us, 1.0);
  s.us[trial_] = std::max(trial_us, 1.0);
  started_ = std::max(started_, s.counts[level_]);
  s.best = s.us[trial_] * kTrialMargin < s.us[level_] ? trial_ : level_;
  // A lead short of the margin says nothing of the trial count: its time, reckoned from
  // other nodes, would take it up as soon as the count in use computes a little slower.
  if (s.best != trial_) s.us[trial_] = 0;
  // The rest of the graph ran at the faster count: its threads are the ones awake.
  last_count_ = s.counts[s.best];
  s.last = s.best;
  s.warm = !cold_;
  if (s.best != level_) s.taken_up();
  trial_ = SIZE_MAX;
}

ThreadChoice::Cut ThreadChoice::cut() const {
  return picked_ ? cut_ : Cut{};
}

void ThreadChoice::record_cut(double probe_us, double spent_us) {
  if (!picked_ || cut_.to == 0) return;
  const int32_t rest = cut_.to;
  record_paid(static_cast<int64_t>(probe_us), spent_us);
  // The rest of the graph ran at the count in use: its threads are the ones awake.
  last_count_ = rest;
}

bool ThreadChoice::times_share() const { return picked_ && times_share_; }

void ThreadChoice::record(int64_t us) { record_paid(us, HUGE_VAL); }

void ThreadChoice::record(int64_t us, double share_us) {
  record_paid(us, HUGE_VAL, times_share() ? share_us : 0);
}

void ThreadChoice::record_paid(int64_t us, double paid_us, double share_us) {
  if (!picked_ || shape_ >= shapes_.size()) return;
  picked_ = false;
  last_end_us_ = clock_();
  Shape& s = shapes_[shape_];
  const double t = static_cast<double>(std::max<int64_t>(us, 1));
  const int32_t count = s.counts[level_];
  const bool woke_more = count > last_count_;
  last_count_ = count;
  // A graph computed in a loop that had to wake its threads after a pause, or
  // those its probe at fewer threads left idle: a slower time at the count in
  // use says how long the wake took. A probe above is none of these: one that had
  // a thread parked counts towards a hold.
  const bool after_probe_below = !cold_ && woke_more && level_ == s.best && s.last < level_;
  const bool woke = (cold_ && s.warm) || after_probe_below;
  hold_if_parked(s, count, t, !cold_ && !after_probe_below);
  s.warm = !cold_;
  if (woke && level_ == s.best && s.us[level_] > 0 && t > s.us[level_]) {
    // That wake is part of what the probe cost: the next waits as a probe that
    // much slower would.
    if (after_probe_below) {
      const double fast = s.us[s.best];
      s.next_probe[0] = std::max(s.next_probe[0], s.calls + probe_wait(0, costly_wait(s.us[s.last] + t - fast, fast)));
    }
    // Only this one compute is excused: the next starts the count's time afresh.
    s.last = SIZE_MAX;
    return;
  }
  // Only a count above every one computed before starts threads.
  const bool started_before = count <= started_;
  started_ = std::max(started_, count);
  // Threads past the count of the compute before sat idle, and may have slept:
  // a probe above that came out slower may have paid for their wake-up, so it
  // is computed once more at once and the second time is the one believed, as is
  // one that started threads. One that stalled on threads started before is believed
  // at once: waking them costs no more than a stall, and under load a second look at
  // such a count costs as much again.
  // After a pause every count wakes its threads, and a graph computed once a
  // run, say an encoder, would only repeat the probe's cost a run later.
  if (!cold_ && woke_more && !again_ && level_ > s.best && s.us[s.best] > 0 && t > s.us[s.best] &&
      t <= (started_before ? kStall : kParked) * s.us[s.best]) {
    s.again = level_;
    return;
  }
  double& mean = s.us[level_];
  // A count taken up again starts from what it costs now; one held steadily
  // smooths its times, and one long stall moves it by a bounded step.
  const bool timed_before = mean > 0;
  const bool steady = timed_before && s.last == level_;
  const bool parked = steady && t > kParked * mean;
  // A lone stall at the count in use, short of a parked thread, passes on an idle
  // machine, say a virtual CPU the host paused: only a second one in a row moves it.
  const bool stalled = steady && t > kStall * mean && !parked;
  if (stalled && !s.held) {
    s.held = true;
    return;
  }
  s.held = false;
  mean = steady ? mean + kWeight * (std::min(t, kStall * mean) - mean) : t;
  if (share_us > 0) {
    double& share = s.share_us[level_];
    share = steady && share > 0 ? share + kWeight * (std::min(share_us, kStall * share) - share) : share_us;
  }
  s.last = level_;
  const size_t was = s.best;
  if (level_ != s.best) {
    const int dir = level_ > s.best ? 1 : 0;
    const bool second = s.won == level_;
    s.won = SIZE_MAX;
    if (mean < s.us[s.best] && dir == 1 && !second) {
      // More threads are taken up only once a second compute in a row at them wins too:
      // where other work takes the cores, one compute at more threads can be lucky, by far
      // (two threads computed a Whisper token in 2 ms when both had a core and in 6 when
      // one waited, beside one thread's 4.7), and each one after it at that count costs as
      // much as the unlucky ones do. Idle, a climb takes one compute more a count.
      s.won = level_;
      s.again = level_;
      return;
    }
    // The second of two: the slower of them is what the count is believed to cost.
    if (second && t >= s.us[s.best]) mean = std::max(mean, t);
    if (mean < s.us[s.best]) {
      const double left_us = s.us[s.best];
      s.best = level_;
      s.taken_up();
      s.gap[dir] = 2;  // keep climbing the same way soon
      s.up = dir == 1;
      // The count left has just been timed slower, and waits as a probe of it that came out
      // that slow would: on a graph of a clip's work each look back costs a clip's time again
      // (with 30 spinning processes on 8 cores, Parakeet's encoder took 6.4 s at two threads,
      // 4.0 at one, and two was tried again on the next clip).
      const int back = 1 - dir;
      s.next_probe[back] = s.calls + probe_wait(back, costly_wait(left_us, mean));
    } else {
      // A count's first compute also starts its threads: only a count timed
      // before is known to be that slow, or one whose threads an earlier
      // compute, of any graph, had already started, as a smaller one's are.
      const bool believed = timed_before || started_before;
      const int64_t costly = probe_wait(dir, believed ? costly_wait(std::min(mean, paid_us), s.us[s.best]) : 0);
      s.gap[dir] = std::max(std::min(kMaxGap, s.gap[dir] * 2), costly);
      s.next_probe[dir] = std::max(s.next_probe[dir], s.calls + costly);
      if (mean > kParked * s.us[s.best]) s.not_before[level_] = s.calls + costly;
    }
  }
  // The count in use grew slower than one measured before: take that one up
  // again, and look about it soon, as the times around it have moved too.
  if (s.best == was) {
    for (size_t i = 0; i < s.us.size(); ++i)
      if (s.us[i] > 0 && s.us[i] < s.us[s.best]) s.best = i;
    if (s.best != was) {
      // A count just taken up whose threads get parked is a lottery, not one slow
      // compute: it waits as a costly probe does.
      if (parked && s.calls - s.taken_at < kSettledCalls) s.not_before[was] = s.calls + costly_wait(t, s.us[s.best]);
      s.taken_up();
      s.gap[0] = s.gap[1] = 2;
    }
  }
}

}  // namespace transcribe::backend
