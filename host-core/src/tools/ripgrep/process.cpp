#include "tools/ripgrep/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace host::tools::ripgrep_detail {
namespace {

constexpr int kPipeBytes = 1 << 20;

}  // namespace

std::optional<SearchProcess> SearchProcess::start(const std::string& program, const std::vector<std::string>& args,
                                                  const std::string& working_dir) {
  int fds[2];
  // Close-on-exec, so that programs other threads start never hold the pipe open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  shell::UniqueFd read_end(fds[0]);
  shell::UniqueFd write_end(fds[1]);
  // A pipe deeper than the default 64 KiB lets rg's threads write on while the host reads;
  // where the system refuses, the default stays.
  ::fcntl(write_end.get(), F_SETPIPE_SZ, kPipeBytes);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return SearchProcess(pid, std::move(read_end));
}

SearchProcess::~SearchProcess() {
  if (pid_ < 0) return;
  kill();
  wait();
}

void SearchProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

std::optional<int> SearchProcess::wait() {
  out_.reset();
  if (pid_ < 0) return std::nullopt;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  if (got < 0 || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace host::tools::ripgrep_detail
