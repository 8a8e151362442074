// Thread counts a session learns by timing the graphs it computes again and
// again. A one-token decoder graph runs a few hundred times a window; the count
// that computes it fastest depends on the machine's memory, its other work and
// how long a barrier among that many threads takes here, none of which the
// graph's size tells. So the session times the graph at the count it uses and,
// now and then, at the next count below or above, and keeps the fastest; a
// count that proved far slower is tried again only after as many calls as it
// cost in extra time, but one below, in a loop, no longer than the longest gap between
// probes: it waits for no thread other work holds. More threads are taken up only once
// they win a second compute in a row: one lucky compute under load is no reason. Threads left idle for a while sleep, and waking them, in
// a virtual machine above all, can cost more than the graph: a graph computed
// in a loop does not let the first compute after a pause slow its count, nor
// judge a larger count by the compute that woke its idle threads. The same graph
// built at other lengths (same nodes, other work) is a shape of its own, and the
// rarer lengths borrow from the one computed most, which has timed far more; a new
// length waits as long as that one would for the counts that cost it most. A graph
// of a clip's work, say an encoder computed once a clip, goes on from what the
// last clip of a near length found, so that every clip teaches every length. Two
// computes in a while that had a thread parked at a barrier, as where other work
// takes the cores, hold every graph below their count for a time. A large graph with
// nothing to go by has some parts of its first compute timed at two threads as well, and
// computes the rest at two where they ran clearly faster; a probe above that is far slower
// from its first share on computes the rest at the count in use, and waits by what it cost.
// On a graph of a clip's work a probe either way is judged by its first share, against the
// same share timed at the count in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::backend {

class ThreadChoice {
 public:
  // `clock` gives microseconds; tests pass their own.
  explicit ThreadChoice(int64_t (*clock)() = ggml_time_us) : clock_(clock) {}

  // The count for the next compute of `graph`, one of 1, 2, 4, … below `cap`
  // or `cap` itself; a graph seen for the first time starts at the count
  // nearest `fitted`.
  int32_t pick(const ggml_cgraph* graph, int32_t cap, int32_t fitted);

  // The compute time, in microseconds, of the graph the last pick was for.
  void record(int64_t us);

  // Whether the last pick is for a compute at the count in use of a graph of a clip's work,
  // whose first share is to be timed as a probe below's is: the share a probe is judged by
  // can scale over threads unlike the rest (Parakeet's first convolutions do), so it is
  // judged against the same share's time, not the whole graph's.
  bool times_share() const;
  // As record, with the whole graph's time reckoned from that first share.
  void record(int64_t us, double share_us);

  // Nonzero where the last pick is for the first compute of a graph with nothing to go
  // by, at more than two threads: the count its parts may also be timed at, in turns
  // with the one picked, before the rest goes on at the faster. On a busy machine a
  // large graph's first compute at every core can cost several times what it does on
  // two, and an encoder is computed once a run.
  int32_t trial_count() const;
  // How many times faster per unit of work the parts at trial_count must have run to take
  // the rest of the graph: the parts at each count are other nodes. Parakeet's encoder took
  // two threads for the rest of 45 s on a 1.2 times lead of its parts at two over those at
  // four; on short clips four computed the whole graph 1.8 times as fast as two.
  static constexpr double kTrialMargin = 2;
  // In place of record after such a compute: the whole graph's time at the count
  // picked and at trial_count, each reckoned from the parts computed at it.
  void record_trial(double picked_us, double trial_us);

  // Where the last pick is a probe above the count in use, whose time is known, at threads
  // started before: the count the rest of the graph falls back to once a first share of
  // its work at the probe has outrun that share of `limit_us`. Where other work parks a
  // thread at every barrier, one probe costs tens of times the graph. `to` is 0 otherwise.
  // A probe either way on a graph of a clip's work is cut too, judged once, at the end of
  // its first share, against that share's time at the count in use, or the whole graph's
  // time there until that share is timed.
  struct Cut {
    int32_t to = 0;
    double limit_us = 0;
    bool at_share_end = false;  // else judged in growing steps from its first nodes
  };
  Cut cut() const;
  // In place of record after a probe cut short: the whole graph's time at the probe,
  // reckoned from the share computed at it, by which the probe is judged, and the time
  // the compute took, by which the next probe at that count waits. Where the share only
  // met a virtual CPU its host paused, the count is tried again soon.
  void record_cut(double probe_us, double spent_us);

 private:
  struct Shape {
    int32_t nodes = 0;
    int32_t work_scale = 0;  // log2 of the graph's work
    double work = 0;
    int64_t seq = 0;  // when it was last picked for, counted in picks
    int32_t cap = 0;
    int32_t fitted = 1;  // the count its size suggests
    std::vector<int32_t> counts;
    std::vector<double> us;  // a running mean per count; 0 until timed
    std::vector<double> share_us;  // the same of the first share's time, reckoned to the whole
    size_t best = 0;
    int64_t calls = 0;
    int64_t next_probe[2] = {0, 0};  // the first call to probe below and above at
    // Per count, the first call it may be probed at again after a thread of it was
    // parked: kept when the count in use changes, so two counts taking turns as the
    // fastest do not try it each time they swap.
    std::vector<int64_t> not_before;
    int64_t taken_at = 0;     // the call at which the count in use was taken up
    int64_t gap[2] = {2, 2};  // calls between probes below and above
    // The direction of the next probe. A new shape looks below first: where the other work
    // takes the cores, a count above its start waits longest at barriers.
    bool up = false;
    size_t last = SIZE_MAX;   // the level of the shape's previous compute; none after an excused one
    bool warm = false;        // its previous compute found its threads awake
    bool held = false;        // its previous compute, at the count in use, stalled and was not believed
    size_t again = SIZE_MAX;  // a level to compute at once more, its last time not believed
    size_t won = SIZE_MAX;    // a level above whose last compute beat the count in use

    int32_t best_count() const { return counts[best]; }

    // The count in use has just changed: the counts about it are probed soon.
    void taken_up() {
      taken_at = calls;
      next_probe[0] = next_probe[1] = calls + 1;
    }
  };

  // The level of `s` to compute at, within what the most computed graph has
  // found the machine to give and below a count parked threads hold.
  size_t within_taken_cores(const Shape& s, size_t level) const;
  // Of the shapes but `other_than` with these nodes and this cap and at least
  // `min_scale` of work, the one computed most often; null if none.
  const Shape* most_computed_sibling(int32_t nodes, int32_t cap, int32_t min_scale, const Shape* other_than) const;
  // A new length `s` of `sibling`'s graph waits as long as it still would for the counts
  // that cost it most: on a busy machine each length would otherwise pay for them again.
  static void inherit_waits(Shape& s, const Shape& sibling);
  // Where `s` is a graph of a clip's work and the same graph at a length near its own was
  // computed since `s` last was, `s` goes on from what that one found, its times scaled by
  // the work: an encoder computed once a clip learns from every clip, not only from those
  // of its own length.
  void follow_latest_length(Shape& s);
  // The calls the next probe of direction `dir` (0 below, 1 above) waits, where its count
  // would wait `wait` by its cost: one below in a loop no longer than the longest gap.
  int64_t probe_wait(int dir, int64_t wait) const;
  // record, where the compute cost `paid_us` however long it was reckoned to take.
  void record_paid(int64_t us, double paid_us, double share_us = 0);
  // Whether `s` is computed so rarely beside `often`, which has settled on its count, that
  // its own timings are worth less than that count.
  static bool rare_beside(const Shape& s, const Shape& often);
  // Holds every graph below `count` a while when this compute of `s` is the second in a
  // while that had a thread parked: `t` far longer than the fastest it has timed at any
  // count, its threads `awake`.
  void hold_if_parked(const Shape& s, int32_t count, double t, bool awake);

  std::vector<Shape> shapes_;
  int64_t seq_ = 0;  // picks so far
  int32_t started_ = 1;  // the most threads any compute here has run: those exist from then on
  int64_t (*clock_)();
  int64_t last_end_us_ = 0;  // when the previous compute ended
  bool cold_ = false;        // the compute picked for comes after a pause: its threads had gone to sleep
  size_t shape_ = 0;
  size_t level_ = 0;
  bool picked_ = false;
  bool again_ = false;  // the compute picked for repeats a probe
  bool times_share_ = false;
  size_t trial_ = SIZE_MAX;  // the level trial_count gives; none when SIZE_MAX
  Cut cut_;
  int32_t last_count_ = 1;  // the threads the previous compute ran
  // A second compute within a while that had a thread parked at a barrier makes that many
  // threads and more a lottery for every graph here: none computes at them until
  // `held_until_`. One alone may be a virtual CPU its host paused.
  int64_t parked_at_ = 0;      // when the last such compute ended
  int32_t parked_count_ = 0;  // and its count; 0 before any
  int32_t held_from_ = 0;
  int64_t held_until_ = 0;
};

}  // namespace transcribe::backend
