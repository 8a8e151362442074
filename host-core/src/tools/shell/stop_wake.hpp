// An eventfd that becomes readable once either stop token is stopped, so a poll
// over a child's pipes wakes at once when its call is aborted or dropped.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stop_token>

#include "tools/shell/runner_process.hpp"

namespace host::tools::shell {

class StopWake {
 public:
  explicit StopWake(const std::stop_token& first, const std::stop_token& second = {})
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_first_(first, Ring{fd_.get()}), on_second_(second, Ring{fd_.get()}) {}
  int fd() const { return fd_.get(); }

 private:
  struct Ring {
    int fd;
    void operator()() const {
      const std::uint64_t one = 1;
      (void)!::write(fd, &one, sizeof one);
    }
  };
  UniqueFd fd_;
  std::stop_callback<Ring> on_first_;
  std::stop_callback<Ring> on_second_;
};

}  // namespace host::tools::shell
