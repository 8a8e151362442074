// The cores a process may use: those its affinity mask lets it run on, and no more than
// the CPU time its cgroup grants keeps busy (cpu.max, or cpu.cfs_quota_us and
// cpu.cfs_period_us where the cpu controller is on cgroup v1). A container given two
// cores' time on a 64-core machine sees 64 cores in its mask; threads past its quota
// are throttled in turn, and the others wait for them at every barrier.
// Header only: the engine and the CPU backend modules, which share no library, both ask.
#pragma once

#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace transcribe::omp_team {

// Whole cores that `quota` us of CPU time per `period` us keeps busy, at least one;
// 0 when there is no quota.
inline uint32_t quota_cores(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<uint32_t>(std::max<long long>(1, quota / period));
}

// The fewest cores any cgroup on the way from the process's own up to the root grants,
// `self` being the text of /proc/self/cgroup and `root` where the hierarchies are
// mounted (/sys/fs/cgroup); 0 when none sets a quota.
inline uint32_t cgroup_cores(const std::string& root, const std::string& self) {
  uint32_t fewest = 0;
  const auto take = [&](uint32_t n) {
    if (n > 0 && (fewest == 0 || n < fewest)) fewest = n;
  };
  // `dir` and each folder above it, up to `top`.
  const auto up_from = [](const std::string& top, std::string path, auto&& each) {
    for (;;) {
      each(top + path);
      if (path.empty() || path == "/") return;
      const size_t cut = path.find_last_of('/');
      path = cut == 0 || cut == std::string::npos ? std::string() : path.substr(0, cut);
    }
  };
  std::istringstream lines(self);
  for (std::string line; std::getline(lines, line);) {
    const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    std::string path = line.substr(b + 1);
    if (!path.empty() && path.back() == '/') path.pop_back();
    if (controllers.empty()) {  // cgroup v2, mounted alone or beside v1 as "unified"
      for (const char* mount : {"", "/unified"})
        up_from(root + mount, path, [&](const std::string& dir) {
          std::ifstream f(dir + "/cpu.max");
          std::string quota;
          long long period = 0;
          if (f >> quota >> period && quota != "max") take(quota_cores(std::atoll(quota.c_str()), period));
        });
      continue;
    }
    if (("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
    for (const std::string& mount : {"/" + controllers, std::string("/cpu")})
      up_from(root + mount, path, [&](const std::string& dir) {
        std::ifstream q(dir + "/cpu.cfs_quota_us"), p(dir + "/cpu.cfs_period_us");
        long long quota = 0, period = 0;
        if (q >> quota && p >> period) take(quota_cores(quota, period));
      });
  }
  return fewest;
}

// The cores the cgroups grant this process, read once: 0 for no quota.
inline uint32_t granted_cores() {
  static const uint32_t n = [] {
    std::ifstream f("/proc/self/cgroup");
    std::stringstream text;
    text << f.rdbuf();
    return cgroup_cores("/sys/fs/cgroup", text.str());
  }();
  return n;
}

// The cores this process may use now, at least one.
inline uint32_t usable_cpus() {
  uint32_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) n = static_cast<uint32_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (const uint32_t granted = granted_cores(); granted > 0) n = std::min(n, granted);
  return std::max(1u, n);
}

}  // namespace transcribe::omp_team
