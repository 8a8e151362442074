// The peak memory of a Read with limit 1 of a 256 MiB text file, and of a Write of 50 MB,
// each in a fresh child process so one peak cannot hide another. The aim: the Read stays
// within a few MiB of the baseline, the Write within twice its content.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/temp_dir.hpp"
#include "tools/file_dispatch/file_dispatch.hpp"

namespace {

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Runs `work` in a child and prints how far it raised the child's peak.
template <typename Work>
void measure(const char* what, Work work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const long before = peak_kib();
    work();
    const long grown = peak_kib() - before;
    (void)!::write(pipe_fds[1], &grown, sizeof grown);
    ::_exit(0);
  }
  long grown = -1;
  (void)!::read(pipe_fds[0], &grown, sizeof grown);
  ::waitpid(pid, nullptr, 0);
  std::printf("%-40s peak grew by %ld KiB\n", what, grown);
}

}  // namespace

int main() {
  host::test::TempDir ws;
  {
    std::FILE* f = std::fopen((ws / "big.txt").c_str(), "wb");
    const std::string line = std::string(99, 'x') + "\n";
    for (int i = 0; i < 256 * 1024 * 1024 / 100; ++i) std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
  host::tools::FileToolContext ctx;
  ctx.workspace_root = ws.path();
  measure("Read of 256 MiB with limit 1", [&] {
    auto r = host::tools::run_file_tool({&host::tools::find_tool("Read"), "Read", ctx, {{"path", "big.txt"}, {"limit", 1}}});
    if (!r) std::printf("read failed: %s\n", r.error().message.c_str());
  });
  std::string content;
  for (int i = 0; i < 625'000; ++i) content += std::string(79, 'y') + "\n";
  nlohmann::json args{{"path", "out.txt"}, {"content", std::move(content)}};
  measure("Write of 50 MB (content held by the call)", [&] {
    auto r = host::tools::run_file_tool({&host::tools::find_tool("Write"), "Write", ctx, args});
    if (!r) std::printf("write failed: %s\n", r.error().message.c_str());
  });
  return 0;
}
