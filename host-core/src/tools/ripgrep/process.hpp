#pragma once
// One run of the search program: standard input from nothing, standard output to a pipe,
// standard error discarded, in a given working folder. It dies with the host.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/shell/runner_process.hpp"

namespace host::tools::ripgrep_detail {

class SearchProcess {
 public:
  // None when the program cannot be started.
  static std::optional<SearchProcess> start(const std::string& program, const std::vector<std::string>& args,
                                            const std::string& working_dir);
  SearchProcess(SearchProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), out_(std::move(o.out_)) {}
  SearchProcess& operator=(SearchProcess&&) = delete;
  // A run let go of early is killed and reaped.
  ~SearchProcess();

  int out_fd() const { return out_.get(); }
  pid_t pid() const { return pid_; }
  void kill();
  // The exit code, or none when it ended by a signal or the wait failed.
  std::optional<int> wait();

 private:
  SearchProcess(pid_t pid, shell::UniqueFd out) : pid_(pid), out_(std::move(out)) {}
  pid_t pid_ = -1;
  shell::UniqueFd out_;
};

}  // namespace host::tools::ripgrep_detail
