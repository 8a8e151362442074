#include "omp_team/team.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <vector>

#include "omp_team/cpus.hpp"

// The compiler's calls for `#pragma omp parallel`, `barrier` and `single`, and the two
// queries ggml makes. Hidden: each module answers its own calls, whatever runtime the
// program itself loads.
#define TEAM_API extern "C" __attribute__((visibility("hidden")))

namespace transcribe::omp_team {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

void pause_once() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

uint32_t* futex_word(const std::atomic<uint32_t>& a) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&a));
}

// Read once, as the library loads: a wait asks at every barrier, and read at a thread's
// first wait it would take that thread's mask, which its caller may have narrowed to one
// CPU for a while (the team then counted one core, and never moved a thread again).
// Zero only if asked before the library's own start has run.
const uint32_t g_cpus = transcribe::omp_team::usable_cpus();
uint32_t cpus() { return g_cpus != 0 ? g_cpus : transcribe::omp_team::usable_cpus(); }

std::atomic<uint32_t> g_in_teams{0};

// Returns once `word` no longer holds `old`: polls `spins` times first, then sleeps on it.
// `sleepers` counts the threads asleep on `word`, so that a change wakes them.
void await_change(const std::atomic<uint32_t>& word, uint32_t old, std::atomic<uint32_t>& sleepers,
                  uint64_t spins = spins_now()) {
  for (uint64_t i = 0; i < spins; ++i) {
    if (word.load(std::memory_order_acquire) != old) return;
    pause_once();
  }
  sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (word.load(std::memory_order_seq_cst) == old)
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, old, nullptr, nullptr, 0);
  sleepers.fetch_sub(1, std::memory_order_relaxed);
}

void wake(const std::atomic<uint32_t>& word, const std::atomic<uint32_t>& sleepers) {
  if (sleepers.load(std::memory_order_seq_cst) != 0)
    syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

void publish(std::atomic<uint32_t>& word, uint32_t value, const std::atomic<uint32_t>& sleepers) {
  word.store(value, std::memory_order_seq_cst);
  wake(word, sleepers);
}

struct Barrier {
  alignas(64) std::atomic<uint32_t> arrived{0};
  alignas(64) std::atomic<uint32_t> generation{0};
  std::atomic<uint32_t> sleepers{0};

  // `spins()` gives the polls of a thread that has to wait.
  template <class Spins>
  void wait(uint32_t n, Spins spins) {
    const uint32_t gen = generation.load(std::memory_order_acquire);
    if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
      arrived.store(0, std::memory_order_relaxed);  // seen by all before the next generation
      publish(generation, gen + 1, sleepers);
      return;
    }
    await_change(generation, gen, sleepers, spins());
  }
};

// The CPU a team's thread was on when it last started its work or reached a barrier.
struct alignas(64) Seat {
  std::atomic<int32_t> cpu{-1};

  // Written only when it changes: its teammates read it at every wait, and a line written
  // at every barrier would be fetched anew by each of them.
  void take(int32_t now) {
    if (cpu.load(std::memory_order_relaxed) != now) cpu.store(now, std::memory_order_relaxed);
  }
};

struct Pool;

struct Worker {
  alignas(64) std::atomic<uint32_t> job{0};  // bumped to hand the worker its pool's team, or to end it
  std::atomic<uint32_t> sleepers{0};
  bool quit = false;
  uint32_t id = 0;
  Pool* pool = nullptr;
  pthread_t thread{};
  Seat seat;
};

// One team at a time: the one its starter runs now.
struct Pool {
  void (*fn)(void*) = nullptr;
  void* data = nullptr;
  uint32_t n = 1;
  Barrier barrier;
  alignas(64) std::atomic<uint32_t> singles{0};
  alignas(64) std::atomic<uint32_t> unfinished{0};  // workers still running fn
  std::atomic<uint32_t> starter_sleeps{0};
  Seat starter_seat;
  std::vector<std::unique_ptr<Worker>> workers;

  Seat& seat_of(uint32_t id) { return id == 0 ? starter_seat : workers[id - 1]->seat; }

  // Workers for a team of up to 1 + want threads; fewer when no more threads can be made.
  uint32_t grow(uint32_t want);
  ~Pool();
};

// Where the calling thread stands: its team's pool, its number, the team's size,
// and how many `single`s it has met in the team.
struct Place {
  Pool* pool = nullptr;
  uint32_t id = 0;
  uint32_t n = 1;
  uint32_t singles = 0;
  bool in_team = false;
};

thread_local Place t_place;
thread_local std::unique_ptr<Pool> t_pool;

void* worker_main(void* arg) {
  Worker& w = *static_cast<Worker*>(arg);
  uint32_t seen = 0;
  for (;;) {
    await_change(w.job, seen, w.sleepers);
    seen = w.job.load(std::memory_order_acquire);
    if (w.quit) return nullptr;
    Pool& p = *w.pool;
    t_place = Place{&p, w.id, p.n, 0, true};
    w.seat.take(sched_getcpu());
    p.fn(p.data);
    t_place = Place{};
    // The last worker out wakes the starter; nothing of the team is touched after.
    if (p.unfinished.fetch_sub(1, std::memory_order_seq_cst) == 1) wake(p.unfinished, p.starter_sleeps);
  }
}

uint32_t Pool::grow(uint32_t want) {
  while (workers.size() < want) {
    auto w = std::make_unique<Worker>();
    w->id = static_cast<uint32_t>(workers.size()) + 1;
    w->pool = this;
    if (pthread_create(&w->thread, nullptr, worker_main, w.get()) != 0) break;
    workers.push_back(std::move(w));
  }
  return std::min(want, static_cast<uint32_t>(workers.size()));
}

Pool::~Pool() {
  for (auto& w : workers) {
    w->quit = true;
    publish(w->job, w->job.load(std::memory_order_relaxed) + 1, w->sleepers);
  }
  for (auto& w : workers) pthread_join(w->thread, nullptr);
}

// A thread moves off a teammate's CPU at most this often: once moved, the kernel may bring
// it back on a later wake-up.
constexpr int64_t kMoveEveryNs = 20'000'000;

int64_t coarse_now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Moves the calling thread, which waits at a barrier on a CPU where a teammate last was,
// to a CPU of its mask on which no teammate, itself included, was seen, and gives it back
// its mask. False where there is none, where it moved a moment ago, or where teams hold
// more than half as many threads as the process may use cores: there the kernel's next
// wake-ups only put it beside another, and the moves cost more than they give (with 30
// spinning processes on 8 cores, four Parakeet clips at eight threads took 17 to 26 s
// moving, 15 to 16 not).
bool move_off(Pool& p, const Place& me) {
  if (2 * g_in_teams.load(std::memory_order_relaxed) > cpus()) return false;
  thread_local int64_t moved_at = INT64_MIN / 2;
  const int64_t now = coarse_now_ns();
  if (now - moved_at < kMoveEveryNs) return false;
  cpu_set_t mask, away;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return false;
  away = mask;
  for (uint32_t i = 0; i < me.n; ++i)
    if (const int32_t c = p.seat_of(i).cpu.load(std::memory_order_relaxed); c >= 0 && c < CPU_SETSIZE)
      CPU_CLR(c, &away);
  if (CPU_COUNT(&away) == 0) return false;
  moved_at = now;
  if (sched_setaffinity(0, sizeof away, &away) != 0) return false;
  sched_setaffinity(0, sizeof mask, &mask);  // the move was wanted, not a narrower mask
  p.seat_of(me.id).take(sched_getcpu());
  return true;
}

// A barrier for the calling thread of its team. Where other work takes the cores, the
// kernel's wake-ups now and then put two threads of a team on one CPU for seconds on end:
// one can only run while the other waits, and the other's polls spend that CPU's time.
// Parakeet's encoder took 4 to 6.5 s at two threads stacked so, against 2.2 to 2.8 apart
// and 4.3 at one, with 30 spinning processes on 8 cores. A thread that is to wait on the
// CPU a teammate was last seen on moves off it, or, with nowhere to go, sleeps at once.
void meet(Pool& p, const Place& me) {
  const int32_t cpu = sched_getcpu();
  Seat& mine = p.seat_of(me.id);
  mine.take(cpu);
  p.barrier.wait(me.n, [&]() -> uint64_t {
    bool shared = false;
    for (uint32_t i = 0; i < me.n && !shared && cpu >= 0; ++i)
      shared = i != me.id && p.seat_of(i).cpu.load(std::memory_order_relaxed) == cpu;
    return !shared || move_off(p, me) ? spins_now() : 0;
  });
  // A thread woken from its sleep may be put on another CPU: the one it works on from here
  // is what a teammate that waits before this thread arrives again compares with.
  mine.take(sched_getcpu());
}

void run_alone(void (*fn)(void*), void* data) {
  const Place saved = t_place;
  t_place = Place{nullptr, 0, 1, 0, true};
  fn(data);
  t_place = saved;
}

}  // namespace

uint64_t spins_now() {
  return g_in_teams.load(std::memory_order_relaxed) > cpus() ? kCrowdedSpins : kSpins;
}

uint32_t threads_in_teams() { return g_in_teams.load(std::memory_order_relaxed); }

}  // namespace transcribe::omp_team

namespace team = transcribe::omp_team;

TEAM_API void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned /*flags*/) {
  if (team::t_place.in_team) return team::run_alone(fn, data);
  uint32_t n = num_threads == 0 ? team::cpus() : num_threads;
  if (!team::t_pool) team::t_pool = std::make_unique<team::Pool>();
  team::Pool& p = *team::t_pool;
  n = 1 + p.grow(n - 1);
  if (n == 1) return team::run_alone(fn, data);
  p.fn = fn;
  p.data = data;
  p.n = n;
  p.singles.store(0, std::memory_order_relaxed);
  p.unfinished.store(n - 1, std::memory_order_relaxed);
  team::g_in_teams.fetch_add(n, std::memory_order_relaxed);
  p.starter_seat.take(sched_getcpu());
  for (uint32_t i = 0; i + 1 < n; ++i) {
    team::Worker& w = *p.workers[i];
    team::publish(w.job, w.job.load(std::memory_order_relaxed) + 1, w.sleepers);
  }
  team::t_place = team::Place{&p, 0, n, 0, true};
  fn(data);
  team::t_place = team::Place{};
  for (uint32_t left; (left = p.unfinished.load(std::memory_order_acquire)) != 0;)
    team::await_change(p.unfinished, left, p.starter_sleeps);
  team::g_in_teams.fetch_sub(n, std::memory_order_relaxed);
}

TEAM_API void GOMP_barrier() {
  const team::Place& me = team::t_place;
  if (me.pool != nullptr && me.n > 1) team::meet(*me.pool, me);
}

TEAM_API bool GOMP_single_start() {
  team::Place& me = team::t_place;
  if (me.pool == nullptr || me.n <= 1) return true;
  // The first thread to meet its k-th single moves the team's count from k - 1 to k.
  uint32_t expected = me.singles++;
  return me.pool->singles.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel);
}

TEAM_API int omp_get_num_threads() { return static_cast<int>(team::t_place.n); }

TEAM_API int omp_get_thread_num() { return static_cast<int>(team::t_place.id); }
