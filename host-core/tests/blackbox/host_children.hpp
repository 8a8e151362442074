#pragma once
// The processes a test's host started, looked up in /proc: the host itself among the test's
// children, and its own children by their program.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace host::test {

// The children of `pid` as the kernel lists them per thread.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) out.push_back(child);
  }
  return out;
}

// The program a process runs, or "" once it has none (a zombie) or is gone.
inline std::string program_of(pid_t pid) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// The host: this test's child that runs the host program.
inline pid_t host_pid() {
  const auto program = std::filesystem::canonical(YORL_HOST_BINARY).string();
  for (pid_t pid : children_of(::getpid()))
    if (program_of(pid) == program) return pid;
  return -1;
}

// Alive and not a zombie.
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

}  // namespace host::test
