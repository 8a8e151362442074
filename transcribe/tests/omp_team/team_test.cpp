#include <dlfcn.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>
#include <time.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "omp_team/cpus.hpp"
#include "omp_team/team.hpp"

namespace team = transcribe::omp_team;

namespace {

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

size_t threads_of_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(Team, NoOpenMpRuntimeIsLoaded) {
  #pragma omp parallel num_threads(2)
  { (void)omp_get_thread_num(); }
  EXPECT_EQ(dlopen("libgomp.so.1", RTLD_LAZY | RTLD_NOLOAD), nullptr);
}

TEST(Team, EveryThreadRunsOnceUnderItsOwnNumber) {
  const int cpus = usable_cpus();
  for (const int n : {1, 2, 3, 8, cpus + 2}) {
    std::vector<std::atomic<int>> seen(static_cast<size_t>(n));
    std::atomic<int> wrong_size{0};
    #pragma omp parallel num_threads(n)
    {
      if (omp_get_num_threads() != n) wrong_size.fetch_add(1);
      seen[static_cast<size_t>(omp_get_thread_num())].fetch_add(1);
    }
    EXPECT_EQ(wrong_size.load(), 0) << n;
    for (int i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << n << " thread " << i;
  }
  // Without a count, a team takes every core the process may use.
  int size = 0;
  #pragma omp parallel
  {
    #pragma omp single
    size = omp_get_num_threads();
  }
  EXPECT_EQ(size, cpus);
  EXPECT_EQ(omp_get_num_threads(), 1);  // outside a team
  EXPECT_EQ(omp_get_thread_num(), 0);
}

TEST(Team, NoThreadPassesABarrierBeforeAllReachIt) {
  constexpr int kThreads = 6, kPhases = 300;
  std::vector<std::atomic<int>> phase(kThreads);
  std::atomic<int> early{0};
  #pragma omp parallel num_threads(kThreads)
  {
    const int me = omp_get_thread_num();
    for (int p = 1; p <= kPhases; ++p) {
      if ((p + me) % 7 == 0) std::this_thread::yield();  // arrive in a changing order
      phase[static_cast<size_t>(me)].store(p);
      #pragma omp barrier
      for (const auto& other : phase)
        if (other.load() != p) early.fetch_add(1);
      #pragma omp barrier
    }
  }
  EXPECT_EQ(early.load(), 0);
}

TEST(Team, ASingleRunsOnOneThreadAndTheOthersWaitForIt) {
  constexpr int kRounds = 200;
  int runs = 0;  // written by one thread per round, read by all after the single's barrier
  std::atomic<int> stale{0};
  #pragma omp parallel num_threads(5)
  for (int r = 1; r <= kRounds; ++r) {
    #pragma omp single
    ++runs;
    if (runs != r) stale.fetch_add(1);
    #pragma omp barrier
  }
  EXPECT_EQ(runs, kRounds);
  EXPECT_EQ(stale.load(), 0);
}

TEST(Team, ATeamInsideATeamRunsOnItsThreadAlone) {
  std::atomic<int> wrong{0};
  #pragma omp parallel num_threads(4)
  {
    const int outer = omp_get_thread_num();
    #pragma omp parallel num_threads(4)
    {
      if (omp_get_num_threads() != 1 || omp_get_thread_num() != 0) wrong.fetch_add(1);
      #pragma omp barrier
    }
    if (omp_get_thread_num() != outer || omp_get_num_threads() != 4) wrong.fetch_add(1);
    #pragma omp barrier
  }
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Team, ThreadsStartingTeamsAtOnceEachGetTheirOwn) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> starters;
  for (int s = 0; s < 4; ++s)
    starters.emplace_back([&wrong, s] {
      for (int round = 0; round < 100; ++round) {
        const int n = 2 + (round + s) % 3;
        std::atomic<int> sum{0};
        #pragma omp parallel num_threads(n)
        {
          sum.fetch_add(omp_get_thread_num() + 1);
          #pragma omp barrier
          if (sum.load() != n * (n + 1) / 2) wrong.fetch_add(1);
        }
      }
    });
  for (auto& t : starters) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Team, AThreadsWorkersEndWithIt) {
  const size_t before = threads_of_process();
  std::thread([] {
    #pragma omp parallel num_threads(6)
    { (void)omp_get_thread_num(); }
  }).join();
  // The starter is joined once its pool's workers are.
  EXPECT_EQ(threads_of_process(), before);
}

TEST(Team, AWaitPollsForAWhileThenSleeps) {
  // Thread 0 reaches the barrier 300 ms before thread 1: it polls some 0.8 ms of pause
  // loops (at least some 50 us on any processor), then sleeps out the rest.
  double waited_cpu = 0;
  #pragma omp parallel num_threads(2)
  {
    if (omp_get_thread_num() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double t0 = thread_cpu_seconds();
    #pragma omp barrier
    if (omp_get_thread_num() == 0) waited_cpu = thread_cpu_seconds() - t0;
  }
  EXPECT_GT(waited_cpu, 50e-6);
  EXPECT_LT(waited_cpu, 50e-3);
}

// Both threads of a team put on one CPU, as the kernel's wake-ups leave them now and then
// where other work takes the cores.
struct OnOneCpu {
  cpu_set_t mask{}, one{};
  bool usable = false;
  OnOneCpu() {
    CPU_ZERO(&mask);
    CPU_ZERO(&one);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < 2) return;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) {
        CPU_SET(c, &one);
        break;
      }
    usable = true;
  }
  void join() const { sched_setaffinity(0, sizeof one, &one); }
  void part() const { sched_setaffinity(0, sizeof mask, &mask); }
  bool has_its_mask() const {
    cpu_set_t now;
    CPU_ZERO(&now);
    return sched_getaffinity(0, sizeof now, &now) == 0 && CPU_EQUAL(&now, &mask);
  }
};

// How often the kernel has moved thread `tid` of this process from one CPU to another,
// or -1 where it does not say.
long migrations_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/sched");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("se.nr_migrations")) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

TEST(Team, AThreadThatWaitsOnATeammatesCpuMovesOffItAndKeepsItsMask) {
  const OnOneCpu cpu;
  // A team moves its threads only where it holds no more than half the cores.
  if (!cpu.usable || team::usable_cpus() < 4) GTEST_SKIP() << "fewer than four cores";
  if (migrations_of(static_cast<pid_t>(syscall(SYS_gettid))) < 0) GTEST_SKIP() << "the kernel counts no moves";
  // Where it is seen is up to the kernel (with other work on the machine it may take the
  // waiter back to the CPU its sleeping teammate leaves idle); that it moved is not. A try
  // counts where the waiter is still on its teammate's CPU when it begins to wait.
  int tries = 0;
  bool moved = false, kept = true;
  for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
    std::atomic<pid_t> waiter{0};
    int before = -1;
    long moves_before = -1, moves_while_waiting = -1;
    bool kept_now = false;
    #pragma omp parallel num_threads(2)
    {
      cpu.join();
      #pragma omp barrier
      // Thread 0 may run anywhere again but stays where it is; thread 1 holds that CPU, and
      // counts thread 0's moves while it waits (once woken, the kernel would move it anyway).
      if (omp_get_thread_num() == 0) {
        cpu.part();
        const auto tid = static_cast<pid_t>(syscall(SYS_gettid));
        moves_before = migrations_of(tid);
        before = sched_getcpu();
        waiter = tid;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        moves_while_waiting = migrations_of(waiter.load());
      }
      #pragma omp barrier
      if (omp_get_thread_num() == 0) kept_now = cpu.has_its_mask();
      cpu.part();
    }
    if (!CPU_ISSET(before, &cpu.one)) continue;
    ++tries;
    moved = moves_while_waiting > moves_before;
    kept = kept && kept_now;
  }
  ASSERT_GT(tries, 0) << "the waiter was never on its teammate's CPU when it began to wait";
  EXPECT_TRUE(moved) << "waited on its teammate's CPU in " << tries << " tries";
  EXPECT_TRUE(kept);
}

TEST(Team, AThreadThatWaitsOnATeammatesCpuWithNowhereToGoSleepsAtOnce) {
  const OnOneCpu cpu;
  if (!cpu.usable) GTEST_SKIP() << "one CPU";
  double waited_cpu = 0;
  #pragma omp parallel num_threads(2)
  {
    cpu.join();
    #pragma omp barrier
    if (omp_get_thread_num() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double t0 = thread_cpu_seconds();
    #pragma omp barrier
    if (omp_get_thread_num() == 0) waited_cpu = thread_cpu_seconds() - t0;
    cpu.part();
  }
  // Polling would have taken some 0.8 ms (at least some 50 us on any processor).
  EXPECT_LT(waited_cpu, 50e-6);
}

TEST(Team, WaitsAreShortWhileTeamsHoldMoreThreadsThanCores) {
  const int cpus = usable_cpus();
  EXPECT_EQ(team::spins_now(), team::kSpins);
  uint64_t inside_small = 0, inside_crowded = 0;
  #pragma omp parallel num_threads(2)
  {
    #pragma omp single
    inside_small = team::spins_now();
  }
  #pragma omp parallel num_threads(cpus + 1)
  {
    #pragma omp single
    inside_crowded = team::spins_now();
  }
  EXPECT_EQ(inside_small, cpus >= 2 ? team::kSpins : team::kCrowdedSpins);
  EXPECT_EQ(inside_crowded, team::kCrowdedSpins);
  EXPECT_EQ(team::threads_in_teams(), 0u);
  EXPECT_EQ(team::spins_now(), team::kSpins);
}

}  // namespace

namespace cpus_test {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// Each case a folder of cgroup files as the kernel mounts them, the process's
// /proc/self/cgroup, and the cores granted.
TEST(Cpus, ACgroupQuotaBoundsTheCores) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string self;
    uint32_t cores;
  };
  const Case cases[] = {
      {"v2, no quota", {{"cpu.max", "max 100000\n"}}, "0::/\n", 0},
      {"v2, two cores", {{"cpu.max", "200000 100000\n"}}, "0::/\n", 2},
      {"v2, a core and a half counts one", {{"cpu.max", "150000 100000\n"}}, "0::/\n", 1},
      {"v2, half a core is still one", {{"cpu.max", "50000 100000\n"}}, "0::/\n", 1},
      {"v2, a parent grants fewer than the process's own group",
       {{"a/cpu.max", "300000 100000\n"}, {"a/b/cpu.max", "800000 100000\n"}}, "0::/a/b\n", 3},
      {"v2 mounted beside v1", {{"unified/a/cpu.max", "400000 100000\n"}}, "1:cpu:/\n0::/a\n", 4},
      {"v1, no quota", {{"cpu,cpuacct/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       "3:cpu,cpuacct:/\n", 0},
      {"v1, three cores", {{"cpu,cpuacct/x/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/x/cpu.cfs_period_us", "100000\n"}},
       "3:cpu,cpuacct:/x\n", 3},
      {"v1, cpuacct alone is no cpu controller",
       {{"cpuacct/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/cpu.cfs_period_us", "100000\n"}}, "2:cpuacct:/\n", 0},
      {"no cgroup files", {}, "0::/\n", 0},
  };
  for (const Case& c : cases) {
    const fs::path root = fs::temp_directory_path() / ("cpus_test_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto& [file, text] : c.files) write(root / file, text);
    EXPECT_EQ(team::cgroup_cores(root.string(), c.self), c.cores) << c.what;
    fs::remove_all(root);
  }
}

TEST(Cpus, UsableCoresAreWithinTheAffinityMask) {
  const uint32_t n = team::usable_cpus();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, static_cast<uint32_t>(usable_cpus()));
}

}  // namespace cpus_test
