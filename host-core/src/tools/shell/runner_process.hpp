#pragma once
// The host's hold on one shell-runner child: the child in a process group of its own, its
// three standard pipes, its failure channel and its status channel. The runner holds the
// shell's whole tree (also what left the group); closing the control pipe ends that tree, and
// letting go of the runner does too, so nothing the command started outlives the run.
#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>

#include "tools/hashline/tool_error.hpp"

namespace host::tools::shell {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct RunnerExit {
  int code = 0;  // 128+N for a runner ended by signal N
};

class RunnerProcess {
 public:
  RunnerProcess() = default;
  RunnerProcess(RunnerProcess&& o) noexcept
      : pid(std::exchange(o.pid, -1)), pidfd(std::move(o.pidfd)), control(std::move(o.control)), out(std::move(o.out)),
        err(std::move(o.err)), failure(std::move(o.failure)), status(std::move(o.status)) {}
  RunnerProcess& operator=(RunnerProcess&&) = delete;
  ~RunnerProcess();

  pid_t pid = -1;  // also the id of its process group
  UniqueFd pidfd;  // readable once the runner has ended
  UniqueFd control;  // the runner's standard input
  UniqueFd out;
  UniqueFd err;
  UniqueFd failure;  // the runner's failure channel
  UniqueFd status;   // the shell's exit code, four bytes, once the shell has ended

  // Asks the runner to end the tree and itself: the control pipe closes and the runner gets
  // SIGTERM. "" when asked (or nobody was left), else why not.
  std::string terminate_group();
  // The last resort when the runner does not end: SIGKILL to its whole process group.
  std::string kill_group() const;
  // Waits at most `ms` for the runner to end; whether it did.
  bool wait_ended(int ms) const;
  // The runner's exit once it has ended, without reaping it: an unreaped runner keeps its
  // id, so the group id can never name someone else's processes.
  std::expected<RunnerExit, std::string> exit_status() const;
};

// Starts `executable` as a runner child with the retry of process starts.
std::expected<RunnerProcess, hashline::ToolError> spawn_runner(const std::string& executable);

// The path of the running program.
std::expected<std::string, std::string> own_executable();

}  // namespace host::tools::shell
