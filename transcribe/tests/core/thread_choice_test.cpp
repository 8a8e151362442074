// The thread count a session learns by timing its graphs, and the products
// giving the same bytes at any count, which lets it change counts freely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "core/backend.hpp"
#include "core/thread_choice.hpp"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"

namespace bk = transcribe::backend;

namespace {

// Graph shapes of different sizes, never computed: only their nodes are read.
// A decoder's first step is as small as its token graph, with one node more.
struct Graphs {
  ggml_context_ptr owned_ctx;
  ggml_context* ctx = nullptr;
  ggml_cgraph* token = nullptr;
  ggml_cgraph* first = nullptr;
  ggml_cgraph* encoder = nullptr;
  ggml_cgraph* window = nullptr;  // the token graph's nodes over 64 rows: the same graph, longer
  ggml_cgraph* deep = nullptr;    // an encoder of many layers
  ggml_cgraph* deeper = nullptr;  // the same over a window eight times as long
  ggml_cgraph* shallow = nullptr;  // the same over a few rows: few nodes and little work
  ggml_cgraph* clip = nullptr;     // the same over twice the rows of `deeper`: a clip of another length
  Graphs() {
    ggml_init_params ip{400 * ggml_tensor_overhead() + 8 * ggml_graph_overhead(), nullptr, true};
    owned_ctx.reset(ggml_init(ip));
    ctx = owned_ctx.get();
    token = ggml_new_graph(ctx);
    first = ggml_new_graph(ctx);
    window = ggml_new_graph(ctx);
    const auto layers = [&](int64_t rows) {
      ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, rows);
      for (int i = 0; i < 4; ++i)
        x = ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 512), ggml_norm(ctx, x, 1e-5f));
      return x;
    };
    ggml_tensor* x = layers(1);
    ggml_build_forward_expand(token, x);
    ggml_build_forward_expand(first, ggml_soft_max(ctx, x));
    ggml_build_forward_expand(window, layers(64));
    const auto encoder_of = [&](int64_t rows) {
      ggml_cgraph* g = ggml_new_graph(ctx);
      ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, rows);
      for (int i = 0; i < 24; ++i)
        h = ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 512), ggml_norm(ctx, h, 1e-5f));
      ggml_build_forward_expand(g, h);
      return g;
    };
    deep = encoder_of(200);
    deeper = encoder_of(1600);
    shallow = encoder_of(16);
    clip = encoder_of(3200);
    encoder = ggml_new_graph(ctx);
    ggml_build_forward_expand(encoder, ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 2048),
                                                    ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 512, 1500)));
  }
};

// The clock the choices here read: computes advance it by their cost, pauses by theirs.
int64_t now_us = 0;
int64_t test_clock() { return now_us; }

// A thread choice on the test clock.
struct Choice : bk::ThreadChoice {
  Choice() : bk::ThreadChoice(test_clock) {}
};

// One compute of `g` whose time at count n is cost(n); gives the count picked.
int32_t compute(bk::ThreadChoice& c, const ggml_cgraph* g, int32_t cap, int32_t fitted,
                const std::function<double(int32_t)>& cost) {
  const int32_t n = c.pick(g, cap, fitted);
  const auto t = static_cast<int64_t>(cost(n));
  now_us += t;
  c.record(t);
  return n;
}

// As compute, but a probe the choice lets be cut short is, where it costs more than the
// limit, computed at its count for a sixteenth of the graph and at the one it falls back
// to for the rest, and recorded as cut at the whole graph's time, as that share would
// reckon; counts those in `cuts`.
int32_t compute_or_cut(bk::ThreadChoice& c, const ggml_cgraph* g, int32_t cap, int32_t fitted,
                       const std::function<double(int32_t)>& cost, int& cuts) {
  const int32_t n = c.pick(g, cap, fitted);
  const double t = cost(n);
  const bk::ThreadChoice::Cut cut = c.cut();
  if (cut.to > 0 && t > cut.limit_us) {
    EXPECT_LT(cut.to, n);
    ++cuts;
    const double spent = t / 16 + cost(cut.to) * 15 / 16;
    now_us += static_cast<int64_t>(spent);
    c.record_cut(t, spent);
  } else {
    now_us += static_cast<int64_t>(t);
    c.record(static_cast<int64_t>(t));
  }
  return n;
}

// Drives `calls` computes back to back; gives the counts picked.
std::vector<int32_t> drive(bk::ThreadChoice& c, const ggml_cgraph* g, int32_t cap, int32_t fitted, int calls,
                           const std::function<double(int32_t)>& cost) {
  std::vector<int32_t> picked;
  for (int i = 0; i < calls; ++i) picked.push_back(compute(c, g, cap, fitted, cost));
  return picked;
}

double share(const std::vector<int32_t>& picked, size_t from, int32_t n) {
  const auto first = picked.begin() + static_cast<std::ptrdiff_t>(from);
  return static_cast<double>(std::count(first, picked.end(), n)) / static_cast<double>(picked.end() - first);
}

// Times of a memory-bound token graph: faster up to `best` threads, each one past it
// slower by a barrier cost; the fastest count is `best`.
std::function<double(int32_t)> valley(int32_t best) {
  return [best](int32_t n) {
    const double k = std::min(n, best);
    return 20000.0 / k + 4000.0 * std::max(0, n - best);
  };
}

// Times where every core is taken: past one thread each barrier waits for a parked one.
double parked_past_one(int32_t n) { return n == 1 ? 20000.0 : 30 * 20000.0; }

// The same, where each thread more has one more to wait for.
double busy_graded(int32_t n) { return n == 1 ? 20000.0 : 8 * n * 20000.0; }

// Two threads do best, and other work takes the cores past them: any more cost `times` two's.
std::function<double(int32_t)> busy_past_two(double times) {
  return [times](int32_t n) { return n <= 2 ? valley(2)(n) : times * valley(2)(2); };
}

TEST(ThreadChoice, SettlesOnTheFastestCountFromAnyStart) {
  Graphs gs;
  struct Case {
    int32_t cap, fitted, best, want;
  };
  const Case cases[] = {
      {16, 4, 16, 16}, {16, 4, 8, 8}, {16, 16, 2, 2}, {16, 4, 1, 1}, {12, 1, 12, 12}, {12, 16, 4, 4}, {3, 1, 3, 3},
  };
  for (const Case& c : cases) {
    Choice choice;
    const auto picked = drive(choice, gs.token, c.cap, c.fitted, 300, valley(c.best));
    for (int32_t n : picked) ASSERT_TRUE(n >= 1 && n <= c.cap) << n;
    // After settling, the fastest count computes nearly every graph; probes take the rest.
    EXPECT_GE(share(picked, 100, c.want), 0.85) << c.cap << " " << c.fitted << " " << c.best;
  }
}

TEST(ThreadChoice, FollowsALoadThatArrivesAndLeaves) {
  Graphs gs;
  Choice choice;
  auto idle = drive(choice, gs.token, 16, 4, 200, valley(16));
  EXPECT_GE(share(idle, 100, 16), 0.85);
  // Every barrier now waits for a thread the kernel has parked: one thread is fastest.
  auto busy = drive(choice, gs.token, 16, 4, 300, valley(1));
  EXPECT_GE(share(busy, 40, 1), 0.9);
  auto again = drive(choice, gs.token, 16, 4, 800, valley(16));
  EXPECT_GE(share(again, 500, 16), 0.85);
}

TEST(ThreadChoice, KeepsEachGraphShapeApartAndStaysWithinTheCap) {
  Graphs gs;
  Choice choice;
  std::vector<int32_t> token, encoder;
  for (int i = 0; i < 300; ++i) {
    token.push_back(compute(choice, gs.token, 16, 4, valley(2)));
    encoder.push_back(compute(choice, gs.encoder, 16, 16, valley(16)));
  }
  EXPECT_GE(share(token, 150, 2), 0.85);
  EXPECT_GE(share(encoder, 150, 16), 0.85);

  Choice one;
  for (int32_t cap : {1, 0, -2}) EXPECT_EQ(one.pick(gs.token, cap, 4), 1) << cap;
  one.record(5);  // a time without a pick is ignored
  EXPECT_EQ(one.pick(nullptr, 16, 4), 1);
}

TEST(ThreadChoice, OneStallDoesNotDriveItOffTheFastestCount) {
  Graphs gs;
  // Eight threads fastest, four well behind or close behind; one compute stalls
  // far past its time, or six times it, as a virtual CPU paused by its host does.
  const std::map<int32_t, double> near{{1, 10000}, {2, 5000}, {4, 3300}, {8, 2500}, {16, 4000}};
  struct Case {
    std::function<double(int32_t)> cost;
    double stall;
  };
  const Case cases[] = {{valley(8), 1e6}, {[&](int32_t n) { return near.at(n); }, 15000}};
  for (const Case& c : cases) {
    Choice choice;
    drive(choice, gs.token, 16, 4, 100, c.cost);
    int calls = 0;
    auto stalled = drive(choice, gs.token, 16, 4, 200, [&](int32_t n) { return ++calls == 5 ? c.stall : c.cost(n); });
    EXPECT_GE(share(stalled, 5, 8), 0.9) << c.stall;
    // Nor does it leave eight for a while: the calls right after it are all at eight but for a probe.
    EXPECT_LE(std::count_if(stalled.begin() + 5, stalled.begin() + 25, [](int32_t n) { return n != 8; }), 1) << c.stall;
  }
}

TEST(ThreadChoice, ACountManyTimesSlowerIsTriedRarely) {
  Graphs gs;
  // Every core taken: each thread past the first spins while the one it waits for is parked.
  struct Case {
    double slower;  // the time at two or more threads over the time at one
    double most;    // the most time the calls may take over all of them at one thread
  };
  const Case cases[] = {{30, 1.1}, {4, 1.1}, {1.3, 1.1}};
  for (const Case& c : cases) {
    Choice choice;
    double total = 0;
    drive(choice, gs.token, 16, 1, 2000, [&](int32_t n) {
      const double t = n == 1 ? 20000.0 : 20000.0 * c.slower;
      total += t;
      return t;
    });
    EXPECT_LE(total, c.most * 2000 * 20000.0) << c.slower;
  }
}

TEST(ThreadChoice, OneSlowProbeBelowDoesNotKeepTheFasterCountOut) {
  Graphs gs;
  // Other work takes the cores: two threads compute a token in 2 ms when both run and in
  // 6 when one waits for its core, 4.7 on average; one thread takes 4. Its first compute
  // lost the core a while and took three times as long as two threads' mean, seven times
  // their first compute.
  Choice choice;
  int at_two = 0;
  bool first_at_one = true;
  const auto picked = drive(choice, gs.token, 2, 2, 400, [&](int32_t n) {
    if (n == 1) {
      const double t = first_at_one ? 14000.0 : 4000.0;
      first_at_one = false;
      return t;
    }
    return at_two++ % 3 == 0 ? 2000.0 : 6000.0;
  });
  EXPECT_GE(share(picked, 150, 1), 0.85);
}

TEST(ThreadChoice, ACountThatStallsStaysRareThoughSomeOfItsComputesAreFast) {
  Graphs gs;
  // A full machine: one and two threads are about as fast, two the more uneven, so
  // the faster of them keeps changing. At four or more a compute often finds one of
  // its threads parked at some barrier and takes fifty times as long; the others are
  // as fast as two.
  Choice choice;
  uint32_t seed = 1;
  auto uniform = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<double>(seed >> 8) / static_cast<double>(1u << 24);
  };
  double total = 0;
  int far = 0;
  drive(choice, gs.token, 16, 1, 2000, [&](int32_t n) {
    far += n > 2;
    const double t = n == 1 ? 9000.0 + 5000.0 * uniform()
                     : n == 2 ? 3000.0 + 16000.0 * uniform()
                              : (uniform() < 0.4 ? 500000.0 : 8000.0);
    total += t;
    return t;
  });
  // Each count above two may be tried a few times before it stalls.
  EXPECT_LE(far, 30);
  EXPECT_LE(total, 1.2 * 2000 * 11500.0);  // one thread's mean, 2000 times
}

TEST(ThreadChoice, ACountSlowOnlyAtItsFirstComputeIsTakenUpSoon) {
  Graphs gs;
  // An earlier graph started four threads; the first compute at a larger count
  // starts the rest, at four times the usual time.
  for (int32_t best : {16, 8}) {
    Choice choice;
    std::map<int32_t, int> seen{{1, 1}, {2, 1}, {4, 1}};
    const auto picked = drive(choice, gs.token, 16, 4, 300, [&](int32_t n) {
      const double t = valley(best)(n);
      return seen[n]++ == 0 ? 4 * t : t;
    });
    EXPECT_GE(share(picked, 40, best), 0.85) << best;
  }
}

TEST(ThreadChoice, AProbeThatWakesIdleThreadsIsTimedAgainBeforeItIsJudged) {
  Graphs gs;
  // Eight threads are fastest, but threads left out of the computes before have
  // slept: a compute at more threads than the one before waits four times its
  // time for them. Where more threads are slower, the second look costs one
  // compute more a probe.
  for (const bool faster : {true, false}) {
    Choice choice;
    int32_t before = 1;
    int calls = 0;
    double total = 0;
    const auto picked = drive(choice, gs.token, 16, 4, 600, [&](int32_t n) {
      const double t = faster ? valley(8)(n) : 20000.0 * (n == 1 ? 1 : 1 + n / 2);
      const double paid = n > before ? 4 * t : t;
      before = n;
      if (++calls > 100) total += paid;
      return paid;
    });
    if (faster) {
      EXPECT_GE(share(picked, 100, 8), 0.85);
    } else {
      EXPECT_LE(total, 1.1 * 500 * 20000.0);
    }
  }
}

TEST(ThreadChoice, AProbeThatStallsOnThreadsStartedBeforeIsNotComputedAgain) {
  Graphs gs;
  // Every core is busy past two threads; an encoder started sixteen. The token loop's
  // probe at four, ten times as slow as two, paid for no wake: a second look would only
  // pay as much again.
  const auto busy = busy_past_two(10);
  Choice choice;
  compute(choice, gs.encoder, 16, 16, busy);
  const auto token = drive(choice, gs.token, 16, 2, 60, busy);
  EXPECT_EQ(std::count(token.begin(), token.end(), 4), 1);
}

TEST(ThreadChoice, AGraphComputedOnceARunProbesEachCountOnce) {
  Graphs gs;
  // An encoder after a pause each run: every count wakes its threads, so a slow
  // probe, above or below, is believed and not computed again a run later.
  Choice choice;
  std::vector<int32_t> runs;
  for (int run = 0; run < 12; ++run) {
    now_us += 2000000;
    runs.push_back(compute(choice, gs.encoder, 16, 16, valley(8)));
  }
  for (int32_t n : {4, 16}) EXPECT_LE(std::count(runs.begin() + 1, runs.end(), n), 1) << n;
}

TEST(ThreadChoice, ACountLeftForAFasterOneBelowWaitsAsASlowProbeOfItWould) {
  Graphs gs;
  // A clip's encoder where other work takes every core: each count past one is
  // slower, two by 1.6 times. Once one thread has won, two, just timed at that
  // cost, is not looked at again on the next clips.
  const auto busy = [](int32_t n) { return n == 1 ? 4e6 : n == 2 ? 6.4e6 : n == 4 ? 8.5e6 : 10e6; };
  Choice choice;
  int cuts = 0;
  std::vector<int32_t> clips;
  for (int clip = 0; clip < 16; ++clip) {
    now_us += 500000;
    clips.push_back(compute_or_cut(choice, gs.clip, 8, 8, busy, cuts));
  }
  const auto one = std::find(clips.begin(), clips.end(), 1);
  ASSERT_NE(one, clips.end()) << ::testing::PrintToString(clips);
  EXPECT_EQ(std::count(one, clips.end(), 1), clips.end() - one) << ::testing::PrintToString(clips);
}

TEST(ThreadChoice, ASlowFirstComputeAtThreadsAlreadyStartedIsBelieved) {
  Graphs gs;
  const auto busy = parked_past_one;
  for (const bool encoder_first : {false, true}) {
    Choice choice;
    // An encoder computed at every core has started all the threads.
    if (encoder_first) drive(choice, gs.encoder, 16, 16, 1, busy);
    const auto token = drive(choice, gs.token, 16, 1, 400, busy);
    const auto probes = std::count_if(token.begin(), token.end(), [](int32_t n) { return n > 1; });
    // Without threads started before, the first probe may only have been starting them.
    EXPECT_EQ(probes, encoder_first ? 1 : 2) << encoder_first;
  }
}

TEST(ThreadChoice, TheFirstComputeAfterAPauseLeavesTheCountInUse) {
  Graphs gs;
  // Eight threads a little faster than four; after a pause the threads sleep,
  // and the first compute waits thirty times its time for them to wake.
  const std::map<int32_t, double> times{{1, 10000}, {2, 5000}, {4, 3000}, {8, 2500}, {16, 4000}};
  auto cost = [&](int32_t n) { return times.at(n); };
  Choice choice;
  drive(choice, gs.token, 16, 4, 300, cost);
  for (int run = 0; run < 5; ++run) {
    now_us += 2000000;
    EXPECT_EQ(compute(choice, gs.token, 16, 4, [&](int32_t n) { return 30 * cost(n); }), 8) << run;
    EXPECT_EQ(compute(choice, gs.token, 16, 4, cost), 8) << run;
    drive(choice, gs.token, 16, 4, 50, cost);
  }
}

TEST(ThreadChoice, AGraphComputedRarelyTakesFewThreadsWhereTheLoopDoesBestOnOne) {
  Graphs gs;
  // An encoder and a first step once a run of a hundred tokens. Busy: past one
  // thread every barrier of the loop waits for a parked one, and the encoder,
  // its own counts still where they started, takes at most four; the first
  // step, too small to share, keeps to the loop's one thread. Idle: the loop does best on eight, and nothing
  // limits the encoder.
  for (const bool busy : {true, false}) {
    Choice choice;
    auto token = busy ? std::function<double(int32_t)>(parked_past_one) : valley(8);
    std::vector<int32_t> encoder, first;
    for (int run = 0; run < 6; ++run) {
      encoder.push_back(compute(choice, gs.encoder, 16, 16, valley(16)));
      first.push_back(compute(choice, gs.first, 16, 1, valley(4)));
      drive(choice, gs.token, 16, 1, 100, token);
    }
    for (size_t run = 1; run < encoder.size(); ++run) {
      if (busy) {
        EXPECT_LE(encoder[run], 4) << run;
        EXPECT_EQ(first[run], 1) << run;
      } else {
        EXPECT_GE(encoder[run], 8) << run;  // its own probes go down to eight
      }
    }
    if (busy) {
      EXPECT_EQ(encoder.back(), 4);  // as far as the limit lets its own timings take it
    }
  }
}

TEST(ThreadChoice, ANewGraphOnABusyMachineLooksBelowItsStartFirst) {
  Graphs gs;
  // Above the count it starts at, every compute costs the most.
  Choice choice;
  const auto picked = drive(choice, gs.token, 16, 8, 16, busy_graded);
  EXPECT_EQ(*std::max_element(picked.begin(), picked.end()), 8);
  EXPECT_EQ(picked.back(), 1);
}

TEST(ThreadChoice, TwoParkedComputesHoldEveryGraphBelowTheirCountAWhile) {
  Graphs gs;
  // The token loop on eight threads, then every core is taken: two of its computes have a
  // thread parked, and an encoder seen for the first time starts below eight, not at the
  // sixteen its size suggests. Some seconds on, the hold is over.
  Choice choice;
  drive(choice, gs.token, 16, 8, 100, valley(8));
  const auto busy = drive(choice, gs.token, 16, 8, 2, parked_past_one);
  EXPECT_EQ(busy, (std::vector<int32_t>{8, 8}));
  EXPECT_LT(choice.pick(gs.encoder, 16, 16), 8);
  choice.record(100000);
  now_us += 11'000'000;
  EXPECT_EQ(choice.pick(gs.first, 16, 16), 16);
  choice.record(100000);
}

TEST(ThreadChoice, TwoParkedProbesAboveHoldEveryGraphBelowTheirCount) {
  Graphs gs;
  // Two graphs settled on two threads, and other work takes the cores past that: each
  // one's probe at four has a thread parked. A graph seen for the first time then starts
  // below four, not at the sixteen its size suggests.
  const auto busy = busy_past_two(30);
  Choice choice;
  const auto token = drive(choice, gs.token, 16, 2, 40, busy);
  const auto first = drive(choice, gs.first, 16, 2, 40, busy);
  EXPECT_EQ(std::count(token.begin(), token.end(), 4) + std::count(first.begin(), first.end(), 4), 2);
  EXPECT_LT(choice.pick(gs.encoder, 16, 16), 4);
  choice.record(100000);
}

TEST(ThreadChoice, AProbeAboveAtThreadsStartedBeforeIsCutShortAndWaitsByWhatItCost) {
  Graphs gs;
  // Two threads do best and other work parks one at every barrier past them. Without
  // threads started before, the first probe at four may be paying for starting them: it is
  // computed whole, and the ones after it are cut.
  const auto busy = busy_past_two(40);
  const auto above_two = [](const std::vector<int32_t>& v) {
    return std::count_if(v.begin(), v.end(), [](int32_t n) { return n > 2; });
  };
  int cuts = 0;
  Choice fresh;
  std::vector<int32_t> picked;
  for (int i = 0; i < 400; ++i) picked.push_back(compute_or_cut(fresh, gs.deep, 16, 2, busy, cuts));
  ASSERT_GE(above_two(picked), 2);
  EXPECT_EQ(cuts, above_two(picked) - 1);
  // After an encoder started every thread, each probe above is cut. Cut, a probe costs a
  // fraction of its whole time and comes sooner, and all of them together still cost a
  // few hundredths of the time at two.
  double spent[2] = {0, 0};
  int64_t probes[2] = {0, 0};
  for (const bool cut : {false, true}) {
    Choice choice;
    cuts = 0;
    compute(choice, gs.encoder, 16, 16, busy);
    const int64_t from = now_us;
    std::vector<int32_t> run;
    for (int i = 0; i < 4000; ++i)
      run.push_back(cut ? compute_or_cut(choice, gs.deep, 16, 2, busy, cuts) : compute(choice, gs.deep, 16, 2, busy));
    spent[cut] = static_cast<double>(now_us - from);
    probes[cut] = above_two(run);
    if (cut) {
      EXPECT_EQ(cuts, probes[cut]);
    }
  }
  EXPECT_GT(probes[1], probes[0]);
  EXPECT_LT(spent[1], spent[0]);
  EXPECT_LE(spent[1], 1.03 * 4000 * busy(2));
  // On an idle machine where eight do best, the first probe at eight meets a virtual CPU
  // its host paused: cut, it cost little, and eight is taken up within some hundreds of
  // computes, not thousands.
  int eights = 0;
  const auto paused_once = [&](int32_t n) { return valley(8)(n) * (n == 8 && ++eights == 1 ? 50 : 1); };
  Choice idle;
  cuts = 0;
  compute(idle, gs.encoder, 16, 16, valley(8));
  std::vector<int32_t> run;
  for (int i = 0; i < 1000; ++i) run.push_back(compute_or_cut(idle, gs.deep, 16, 2, paused_once, cuts));
  EXPECT_EQ(cuts, 1);
  EXPECT_GE(share(run, 500, 8), 0.9);
  // None on a graph too small to share, nor where the count in use has no time yet.
  Choice small;
  compute(small, gs.encoder, 16, 16, busy);
  for (int i = 0; i < 100; ++i) {
    const int32_t n = small.pick(gs.token, 16, 2);
    EXPECT_EQ(small.cut().to, 0) << n;
    now_us += static_cast<int64_t>(busy(n));
    small.record(static_cast<int64_t>(busy(n)));
  }
  Choice first;
  first.pick(gs.deep, 16, 16);
  EXPECT_EQ(first.cut().to, 0);
  first.record(1000);
}

TEST(ThreadChoice, MoreThreadsThatWinNarrowlyOnceAreNotTakenUp) {
  Graphs gs;
  // Other work on the machine: two threads cost a tenth more than one, but the first compute
  // at two after others finds the cores free and comes out a tenth faster.
  int32_t last = 1;
  double total = 0;
  const auto lucky_first = [&](int32_t n) {
    const double t = n == 1 ? 20000.0 : last != n ? 18000.0 : 22000.0;
    last = n;
    total += t;
    return t;
  };
  Choice choice;
  const auto picked = drive(choice, gs.token, 2, 1, 2000, lucky_first);
  EXPECT_GE(share(picked, 0, 1), 0.95);
  EXPECT_LE(total, 1.003 * 2000 * 20000.0);
  // A count that wins twice in a row is taken up, by a little or by far.
  for (const double times : {0.9, 0.5}) {
    Choice steady;
    const auto climbed = drive(steady, gs.token, 2, 1, 100, [&](int32_t n) { return n == 1 ? 20000.0 : 20000.0 * times; });
    EXPECT_GE(share(climbed, 10, 2), 0.9) << times;
    EXPECT_EQ(climbed[times < 0.75 ? 2 : 3], 2) << times;
  }
}

TEST(ThreadChoice, AProbeEitherWayOnAGraphOfAClipsWorkIsJudgedByItsFirstShare) {
  Graphs gs;
  // An encoder computed once a clip, after a pause each time: idle with sixteen threads
  // fastest, and where other work takes the cores and two do best, each count above slower.
  // A probe computes a sixteenth of the graph at its count, and the rest at the count in use
  // once that share ran slower.
  for (const int32_t best : {16, 2}) {
    Choice choice;
    const auto cost = valley(best);
    int cuts[2] = {0, 0};  // below, above
    double total = 0;
    for (int i = 0; i < 40; ++i) {
      const int32_t n = choice.pick(gs.deeper, 16, best);
      const bk::ThreadChoice::Cut cut = choice.cut();
      double t = cost(n);
      if (n != best) {
        EXPECT_EQ(cut.to, best) << i;
        EXPECT_TRUE(cut.at_share_end);
        ASSERT_GT(t, cut.limit_us);
        ++cuts[n > best ? 1 : 0];
        const double spent = t / 16 + cost(cut.to) * 15 / 16;
        choice.record_cut(t, spent);
        t = spent;
      } else {
        EXPECT_EQ(cut.to, 0) << i;
        choice.record(static_cast<int64_t>(t));
      }
      now_us += static_cast<int64_t>(t) + 5'000'000;  // a clip later
      total += t;
    }
    EXPECT_GE(cuts[best == 16 ? 0 : 1], 1) << best;
    EXPECT_LE(total, 1.05 * 40 * cost(best)) << best;
  }
  const auto cost = valley(16);
  // Not on a graph a loop computes, whose probes below cost one compute's time.
  Choice loop;
  drive(loop, gs.deep, 16, 16, 10, cost);
  for (int i = 0; i < 40; ++i) {
    const int32_t n = loop.pick(gs.deep, 16, 16);
    if (n < 16) {
      EXPECT_EQ(loop.cut().to, 0) << i;
    }
    now_us += static_cast<int64_t>(cost(n));
    loop.record(static_cast<int64_t>(cost(n)));
  }
}

TEST(ThreadChoice, AProbeBelowOnAGraphOfAClipsWorkIsJudgedAgainstTheSameShareAtTheCountInUse) {
  Graphs gs;
  // Four threads compute the whole encoder fastest, but its first share, say convolutions
  // that share out badly, runs at four as if the whole took 1800 where the whole takes 1000.
  // A probe at two is cut where its share ran slower than that, and goes on where faster,
  // once that share has been timed at four (before, it is judged by the whole time there).
  const auto whole = [](int32_t n) { return n >= 4 ? 1000.0 : n == 2 ? 1300.0 : 2600.0; };
  for (const double probe_share : {1900.0, 1600.0}) {
    Choice choice;
    int below = 0;
    int cuts = 0;
    int timed = 0;
    for (int i = 0; i < 40; ++i) {
      const int32_t n = choice.pick(gs.deeper, 4, 4);
      const bk::ThreadChoice::Cut cut = choice.cut();
      double t = whole(n);
      if (choice.trial_count() > 0) {
        choice.record_trial(whole(n), whole(choice.trial_count()));
      } else if (n < 4) {
        below += timed > 0;
        EXPECT_EQ(cut.to, 4) << i;
        EXPECT_TRUE(cut.at_share_end);
        const double share_t = n == 2 ? probe_share : 2 * probe_share;
        if (share_t > cut.limit_us) {
          cuts += timed > 0;
          t = share_t / 16 + whole(4) * 15 / 16;
          choice.record_cut(share_t, t);
        } else {
          choice.record(static_cast<int64_t>(t));
        }
      } else {
        EXPECT_TRUE(choice.times_share()) << i;
        ++timed;
        choice.record(static_cast<int64_t>(t), 1800);
      }
      now_us += static_cast<int64_t>(t) + 5'000'000;  // a clip later
    }
    EXPECT_GE(timed, 30) << probe_share;
    EXPECT_GE(below, 1) << probe_share;
    EXPECT_EQ(cuts, probe_share > 1800 ? below : 0) << probe_share;
  }
}

TEST(ThreadChoice, AClipsEncoderLearnsFromClipsOfOtherLengths) {
  Graphs gs;
  // Clips of two lengths in turns, each encoded once. Idle, eight threads do best; then other
  // work takes the cores past two. The lengths learn as one: the second length does not pay
  // again for the counts the first found out, nor for probes the first made.
  const auto scaled = [](const std::function<double(int32_t)>& cost, double work) {
    return [cost, work](int32_t n) { return cost(n) * work; };
  };
  for (const bool loaded : {false, true}) {
    Choice choice;
    // Loaded, each thread past two costs as much again as two take.
    const std::function<double(int32_t)> cost = loaded ? [](int32_t n) { return n <= 2 ? 20000.0 / n : 5000.0 * n; }
                                                       : valley(8);
    int above_best = 0;
    double total = 0;
    for (int i = 0; i < 60; ++i) {
      const bool longer = i % 2 == 0;
      const auto at = scaled(cost, longer ? 2 : 1);
      const int32_t n = compute(choice, longer ? gs.clip : gs.deeper, 16, 16, at);
      if (i < 10) continue;
      total += at(n);
      if (n > (loaded ? 2 : 8)) ++above_best;
    }
    const double best = 25 * (scaled(cost, 2)(loaded ? 2 : 8) + scaled(cost, 1)(loaded ? 2 : 8));
    EXPECT_LE(above_best, 3) << loaded;
    EXPECT_LE(total, (loaded ? 1.6 : 1.2) * best) << loaded << " " << total / best;
  }
}

TEST(ThreadChoice, ALargeGraphsFirstComputeIsAlsoTimedInPartsAtTwoThreads) {
  Graphs gs;
  // Its parts at two threads came out faster, as where other work takes the cores, or
  // slower, as on an idle machine: a graph computed once a run goes on from the faster
  // count a run later, at it or at the probe below it, and does not pay for the slower.
  struct Case {
    double picked_us, trial_us;
    int32_t faster;
  };
  // Parts at two threads a little faster than at sixteen are other nodes, not a faster count:
  // it stays at sixteen.
  for (const Case c : {Case{1'300'000, 450'000, 2}, Case{45'000, 200'000, 16}, Case{540'000, 450'000, 16}}) {
    Choice choice;
    EXPECT_EQ(choice.pick(gs.deep, 16, 16), 16);
    EXPECT_EQ(choice.trial_count(), 2);
    now_us += static_cast<int64_t>(std::min(c.picked_us, c.trial_us));
    choice.record_trial(c.picked_us, c.trial_us);
    now_us += 5'000'000;  // a run later
    const int32_t next = choice.pick(gs.deep, 16, 16);
    EXPECT_TRUE(next == c.faster || 2 * next == c.faster) << c.picked_us << ": " << next;
    EXPECT_EQ(choice.trial_count(), 0);
    choice.record(static_cast<int64_t>(std::min(c.picked_us, c.trial_us)));
  }
  // None where there is something to go by or little to gain: a graph of a few nodes,
  // one whose size asks two threads or fewer, one whose sibling computed already.
  Choice choice;
  EXPECT_EQ(choice.pick(gs.token, 16, 16), 16);
  EXPECT_EQ(choice.trial_count(), 0);
  choice.record(5000);
  EXPECT_EQ(choice.pick(gs.deep, 16, 2), 2);
  EXPECT_EQ(choice.trial_count(), 0);
  choice.record(5000);
  // Nor one of few nodes and little work, whose parts would cost more than it could gain: it
  // starts at two threads, and the probes take it up where more pay.
  Choice few;
  const std::vector<int32_t> climbed = drive(few, gs.shallow, 16, 16, 40, valley(16));
  EXPECT_EQ(climbed.front(), 2);
  EXPECT_GT(share(climbed, 30, 16), 0.5);
  Choice grown;
  grown.pick(gs.deep, 16, 16);
  grown.record_trial(45'000, 200'000);
  EXPECT_EQ(grown.pick(gs.deeper, 16, 16), 16);
  EXPECT_EQ(grown.trial_count(), 0);
  grown.record(300'000);
}

TEST(ThreadChoice, AFirstComputesPartsThatLedNarrowlyAtTwoThreadsAreNotTakenLater) {
  Graphs gs;
  // Idle, its parts at two threads led by a fifth, and the whole graph at sixteen then takes a
  // little longer than the parts at two reckoned: that reckoning was of other nodes.
  Choice choice;
  ASSERT_EQ(choice.pick(gs.deeper, 16, 16), 16);
  ASSERT_EQ(choice.trial_count(), 2);
  choice.record_trial(540'000, 450'000);
  for (int i = 0; i < 8; ++i) {
    const int32_t n = choice.pick(gs.deeper, 16, 16);
    EXPECT_GT(n, 2) << i;
    choice.record(n == 16 ? 500'000 : 900'000);
    now_us += 5'000'000;
  }
}

TEST(ThreadChoice, TheSameGraphAtAnotherLengthStartsWhereItsSiblingGotTo) {
  Graphs gs;
  // A stream's encoder window grows from piece to piece: each length is a new shape.
  Choice choice;
  drive(choice, gs.window, 16, 16, 100, valley(8));
  EXPECT_EQ(choice.pick(gs.token, 16, 16), 8);  // not the count its own size suggests
  choice.record(5000);
  Choice other;
  drive(other, gs.window, 16, 16, 100, valley(8));
  EXPECT_EQ(other.pick(gs.encoder, 16, 16), 16);  // another graph starts from its size
  // One still learning passes on only how far it has come down. Busy, a stream's windows
  // grow before the first length has settled: each length starting from its size paid
  // for every count above one again, a second or so a compute.
  Choice early;
  drive(early, gs.token, 16, 8, 16, busy_graded);
  EXPECT_EQ(early.pick(gs.window, 16, 16), 1);
  early.record(20000);
  // Idle, a short one climbing passes on no more than the longer one's size suggests.
  Choice climbing;
  EXPECT_EQ(drive(climbing, gs.token, 16, 1, 6, valley(16)).back(), 4);
  EXPECT_EQ(climbing.pick(gs.window, 16, 2), 2);
  climbing.record(20000);
}

TEST(ThreadChoice, TheSameGraphAtAnotherLengthWaitsAsLongAsItsSiblingForACostlyCount) {
  Graphs gs;
  // Busy past two threads: the first length's probe at four cost it fifteen times its
  // time. The next length does not pay for four again, as each of a stream's did.
  const auto busy = busy_past_two(15);
  Choice choice;
  const auto shorter = drive(choice, gs.token, 16, 2, 40, busy);
  EXPECT_GE(std::count(shorter.begin(), shorter.end(), 4), 1);
  const auto longer = drive(choice, gs.window, 16, 2, 40, busy);
  EXPECT_EQ(std::count(longer.begin(), longer.end(), 4), 0);
  EXPECT_EQ(longer.back(), 2);
}

TEST(ThreadChoice, ARareGraphTakesNoMoreThreadsThanItsLargerSiblingLearnt) {
  Graphs gs;
  // A short window once a run, a long one in a loop. Busy: past one thread the long
  // window's barriers wait for parked threads, and the short one's few computes, lucky
  // at every count, cannot show it. Idle: the long window does best at eight.
  for (const bool busy : {true, false}) {
    Choice choice;
    auto loop = busy ? std::function<double(int32_t)>(parked_past_one) : valley(8);
    std::vector<int32_t> shorter;
    for (int run = 0; run < 6; ++run) {
      shorter.push_back(compute(choice, gs.token, 16, 16, valley(16)));
      drive(choice, gs.window, 16, 1, 100, loop);
    }
    for (size_t run = 1; run < shorter.size(); ++run) {
      if (busy) {
        EXPECT_EQ(shorter[run], 1) << run;
      } else {
        EXPECT_GE(shorter[run], 4) << run;
        EXPECT_LE(shorter[run], 8) << run;
      }
    }
  }
}

TEST(ThreadChoice, ARareGraphHeldBelowTheCountItLearntLearnsAgainBelowThat) {
  Graphs gs;
  // Idle, an encoder window computed in a burst settles on four threads and the token
  // loop on eight. Then every core is taken: the loop turns to one thread, which holds
  // the encoder, now rare beside it, to two, and two threads cost it ten times one.
  // What it timed at four is stale: it learns again from two, and finds one.
  Choice choice;
  drive(choice, gs.window, 16, 16, 40, valley(4));
  drive(choice, gs.token, 16, 16, 400, valley(8));
  const auto busy_window = [](int32_t n) { return n == 1 ? 20000.0 : 10 * 20000.0; };
  std::vector<int32_t> window;
  for (int run = 0; run < 20; ++run) {
    window.push_back(compute(choice, gs.window, 16, 16, busy_window));
    drive(choice, gs.token, 16, 16, 100, parked_past_one);
  }
  // Past the run the loop turns in, and a probe or two about the count it took up.
  EXPECT_LE(std::count_if(window.begin(), window.end(), [](int32_t n) { return n > 1; }), 4);
  for (size_t run = 10; run < window.size(); ++run) EXPECT_EQ(window[run], 1) << run;
}

TEST(ThreadChoice, ACountInUseThatGrowsSlowerBetweenAnotherGraphsComputesIsLeft) {
  Graphs gs;
  // A window on two threads between token steps on one, so every window compute starts
  // threads the step before left idle. Just after a probe of the window at one thread,
  // two threads come to cost it ten times one: it turns to one within a few computes.
  Choice choice;
  const auto step = [](int32_t n) { return n == 1 ? 1000.0 : 30000.0; };
  const auto busy_window = [](int32_t n) { return n == 1 ? 20000.0 : 10 * 20000.0; };
  for (int i = 0; i < 100; ++i) {
    compute(choice, gs.encoder, 16, 2, valley(2));
    compute(choice, gs.token, 16, 1, step);
  }
  while (compute(choice, gs.encoder, 16, 2, valley(2)) != 1) compute(choice, gs.token, 16, 1, step);
  compute(choice, gs.token, 16, 1, step);
  std::vector<int32_t> window;
  for (int i = 0; i < 200; ++i) {
    window.push_back(compute(choice, gs.encoder, 16, 2, busy_window));
    compute(choice, gs.token, 16, 1, step);
  }
  EXPECT_GE(share(window, 20, 1), 0.95);
}

// A decoder step's kinds of node over real-size rows, on the CPU backend.
class SameBytes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ggml_backend_load_all_from_path(YORL_BIN_DIR); }
};

TEST_F(SameBytes, AtEveryThreadCount) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const int64_t D = 512, F = 2048, V = 4099, H = 8, hd = 64, K = 300, T = 3;
  auto* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T);
  auto* w_up = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, F);
  auto* w_down = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, F, D);
  auto* w_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, V);
  auto* keys = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, hd, K, H);
  auto* values = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, hd, K, H);
  ggml_tensor* h = ggml_gelu(ctx, ggml_mul_mat(ctx, w_up, ggml_norm(ctx, x, 1e-5f)));
  ggml_tensor* y = ggml_add(ctx, x, ggml_mul_mat(ctx, w_down, h));
  ggml_tensor* q = ggml_permute(ctx, ggml_reshape_3d(ctx, y, hd, H, T), 0, 2, 1, 3);  // [hd, T, H]
  ggml_tensor* att = ggml_flash_attn_ext(ctx, q, keys, values, nullptr, 0.125f, 0.0f, 0.0f);
  ggml_flash_attn_ext_set_prec(att, GGML_PREC_F32);
  ggml_tensor* a2 = ggml_reshape_2d(ctx, ggml_cont(ctx, att), D, T);
  ggml_tensor* logits = ggml_soft_max(ctx, ggml_mul_mat(ctx, w_out, ggml_add(ctx, y, a2)));
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, logits);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buf, nullptr);
  uint32_t seed = 12345;
  auto fill = [&](ggml_tensor* t, float scale) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (float& f : v) {
      seed = seed * 1664525u + 1013904223u;
      f = scale * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    if (t->type == GGML_TYPE_F16) {
      std::vector<ggml_fp16_t> hv(v.size());
      ggml_fp32_to_fp16_row(v.data(), hv.data(), static_cast<int64_t>(v.size()));
      ggml_backend_tensor_set(t, hv.data(), 0, hv.size() * sizeof(ggml_fp16_t));
    } else {
      ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
  };
  for (ggml_tensor* t : {x, w_up, w_down, w_out, keys, values}) fill(t, 0.2f);
  auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
      ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_n_threads"));
  ASSERT_NE(set_threads, nullptr);
  std::vector<float> first;
  for (int n : {1, 2, 3, 4, 7, 8, 16}) {
    set_threads(cpu, n);
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
    std::vector<float> out(static_cast<size_t>(ggml_nelements(logits)));
    ggml_backend_tensor_get(logits, out.data(), 0, out.size() * sizeof(float));
    if (first.empty()) first = out;
    EXPECT_EQ(std::memcmp(out.data(), first.data(), out.size() * sizeof(float)), 0) << n << " threads";
  }
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

}  // namespace
