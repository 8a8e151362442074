#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "core/base/case.hpp"
#include "core/network_proxy/network_proxy.hpp"

extern char** environ;

namespace host::network_proxy {
namespace {

// Standard output of `curl args...` with empty stdin, or "" when it cannot start or fails.
std::string run_curl(std::vector<std::string> args) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  args.insert(args.begin(), "curl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string captured;
  if (spawned == 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n > 0) {
        captured.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
  }
  ::close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return captured;
}


}  // namespace

namespace {
bool is_schannel(const std::string& version) {
  // Only ASCII letters are folded; invalid bytes cannot spell "schannel" either way.
  return base::ascii_lower(version).find("schannel") != std::string::npos;
}
}  // namespace

CurlProbe run_curl_probe() {
  CurlProbe probe;
  probe.version = run_curl({"--version"});
  // The help text matters only to a Schannel curl; any other is not started a second time.
  if (is_schannel(probe.version)) probe.help = run_curl({"--help", "all"});
  return probe;
}

const CurlProbe& probe_curl() {
  static std::once_flag once;
  static CurlProbe probe;
  std::call_once(once, [] { probe = run_curl_probe(); });
  return probe;
}

std::vector<std::string> tls_args_for(const CurlProbe& probe) {
  if (is_schannel(probe.version) && probe.help.find("--ssl-revoke-best-effort") != std::string::npos)
    return {"--ssl-revoke-best-effort"};
  return {};
}

std::vector<std::string> build_curl_tls_args() { return tls_args_for(probe_curl()); }

}  // namespace host::network_proxy
