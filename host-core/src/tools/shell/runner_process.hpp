#pragma once
// The host's hold on one shell-runner child: the child leading a session and process group of
// its own, its three standard pipes, its failure channel and its status channel, and the
// tree's cgroup where the machine offers one. The runner holds the shell's whole tree (also
// what left the group); closing the control pipe ends that tree, and so does letting go of the
// runner. Whatever the runner could not hold (it was killed, or stopped, by its own command)
// ends with the run too: the cgroup takes all of it at once; without one, the group is killed
// and the orphans that came back to the host are ended (process_tree.hpp).
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "core/platform/tree_cgroup.hpp"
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
        err(std::move(o.err)), failure(std::move(o.failure)), status(std::move(o.status)),
        cgroup(std::move(o.cgroup)), finished_(o.finished_) {}
  RunnerProcess& operator=(RunnerProcess&&) = delete;
  ~RunnerProcess();

  pid_t pid = -1;  // also the id of its session and process group
  UniqueFd pidfd;  // readable once the runner has ended
  UniqueFd control;  // the runner's standard input
  UniqueFd out;
  UniqueFd err;
  UniqueFd failure;  // the runner's failure channel
  UniqueFd status;   // the shell's exit code, four bytes, once the shell has ended
  std::optional<platform::TreeCgroup> cgroup;  // none: the machine offers none

  // Ends the tree: with a cgroup everything in it is killed at once; without one the control
  // pipe closes and the runner, woken if its command stopped it, is told to end the tree and
  // itself. "" when done (or nobody was left), else why not.
  std::string terminate_group();
  // The last resort when the runner does not end: SIGKILL to its whole process group, and to
  // its cgroup.
  std::string kill_group() const;
  // Waits at most `ms` (-1: no limit) for the runner to end; whether it did.
  bool wait_ended(int ms) const;
  // The runner's exit once it has ended, without reaping it: an unreaped runner keeps its
  // id, so the group id can never name someone else's processes.
  std::expected<RunnerExit, std::string> exit_status() const;
  // After every run, however it ended: the runner is stopped if it still runs, then its
  // process group and cgroup are killed whether or not it outlived its stop, the orphans that
  // came back to this process are ended, and the cgroup is removed. The runner stays unreaped.
  void finish();

 private:
  bool finished_ = false;
};

// Starts `executable` as a runner child with the retry of process starts.
std::expected<RunnerProcess, hashline::ToolError> spawn_runner(const std::string& executable);

// The path of the running program.
std::expected<std::string, std::string> own_executable();

}  // namespace host::tools::shell
