#include "core/logging/stage_times.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/logging/logging.hpp"

namespace host::logging::stage_times {
namespace {

struct Request {
  bool running = false;
  Clock::time_point start;
  Clock::time_point last;
  std::vector<std::pair<std::string, double>> stages;  // milliseconds, few enough to scan
};

Request& current() {
  thread_local Request request;
  return request;
}

}  // namespace

bool enabled() {
  static const bool on = std::getenv("YORL_VODE_STAGE_TIMES") != nullptr;
  return on;
}

void begin(Clock::time_point since) {
  if (!enabled()) return;
  Request& r = current();
  r = Request{true, since, since, {}};
}

void mark(std::string_view stage) {
  if (!enabled()) return;
  Request& r = current();
  if (!r.running) return;
  const auto now = Clock::now();
  const double ms = std::chrono::duration<double, std::milli>(now - r.last).count();
  r.last = now;
  for (auto& [name, total] : r.stages) {
    if (name == stage) {
      total += ms;
      return;
    }
  }
  r.stages.emplace_back(std::string(stage), ms);
}

void finish(std::string_view what) {
  if (!enabled()) return;
  Request& r = current();
  if (!r.running) return;
  mark("rest");
  std::string line = "stage times " + std::string(what) + ":";
  char buf[96];
  for (const auto& [name, ms] : r.stages) {
    std::snprintf(buf, sizeof buf, " %s=%.3f", name.c_str(), ms);
    line += buf;
  }
  std::snprintf(buf, sizeof buf, " total=%.3f ms",
                std::chrono::duration<double, std::milli>(r.last - r.start).count());
  line += buf;
  get(kHostTarget)->info("{}", line);
  r = Request{};
}

}  // namespace host::logging::stage_times
