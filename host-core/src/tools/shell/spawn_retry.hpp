#pragma once
// Starting a process, tried again after 50 ms and 100 ms while the system is out of a
// resource (EAGAIN); any other failure ends the attempts at once.
#include <chrono>
#include <expected>
#include <thread>

#include "tools/shell/runner_config.hpp"

namespace host::tools::shell {

template <typename Start>
auto spawn_with_retry(Start&& start) -> decltype(start()) {
  constexpr std::chrono::milliseconds kDelays[] = {std::chrono::milliseconds(50), std::chrono::milliseconds(100)};
  for (int attempt = 0;; ++attempt) {
    auto started = start();
    if (started || attempt == 2 || !is_resource_exhausted(started.error())) return started;
    std::this_thread::sleep_for(kDelays[attempt]);
  }
}

}  // namespace host::tools::shell
