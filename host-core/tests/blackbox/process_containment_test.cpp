// Commands that try to outlive their Bash call: one that kills its own runner after starting a
// background process (in a session of its own, or not), one that keeps changing its pid, and
// that one again after it stopped its own runner. Each under a time limit, an abort and a
// SIGKILLed host, on both ways the host holds a tree: the cgroup of its own where the machine
// offers one, and the process tree alone where it does not (the host is put in a cgroup that
// may have no children). Nothing the command started may be alive 2 s after the call ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "blackbox/host_children.hpp"
#include "blackbox/host_fixture.hpp"
#include "core/platform/life_pipe.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

enum class Route { cgroup, process_tree };
enum class End { time_limit, abort, killed_host };

struct Command {
  const char* name;
  std::string (*text)(const std::string& marker);
  bool stops_runner;
  bool kills_runner;
};

// Every process the command leaves behind holds the FIFO `life` as descriptor 9; the ready
// byte comes from one of them.
const Command kCommands[] = {
    {"SetsidThenKillsItsRunner",
     [](const std::string& m) {
       return "setsid sh -c 'printf r >&9; exec sleep " + m + "' >/dev/null 2>&1 </dev/null 9>life & sleep 0.3; "
              "kill -9 $PPID; sleep 5";
     },
     false, true},
    {"KillsItsRunner",
     [](const std::string& m) {
       return "sh -c 'printf r >&9; exec sleep " + m + "' >/dev/null 2>&1 </dev/null 9>life & sleep 0.3; "
              "kill -9 $PPID; sleep 5";
     },
     false, true},
    {"ChangesItsPid",
     [](const std::string& m) {
       return "setsid " + hopper(100, false, "hop" + m, 0.0005) + " </dev/null >/dev/null 2>&1 9>life & sleep 30";
     },
     false, false},
    {"ChangesItsPidAfterStoppingItsRunner",
     [](const std::string& m) {
       return "setsid " + hopper(100, false, "hop" + m, 0.0005) +
              " </dev/null >/dev/null 2>&1 9>life & sleep 0.5; kill -STOP $PPID; : > stopped; sleep 30";
     },
     true, false},
};

// This process's cgroup v2 folder, when the machine has one.
std::optional<std::string> own_cgroup_dir() {
  std::string point;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, device, root;
    head >> id >> parent >> device >> root >> point;
    if (root != "/") return std::nullopt;
    break;
  }
  if (point.empty()) return std::nullopt;
  std::ifstream in("/proc/self/cgroup");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return point + (line.substr(3) == "/" ? "" : line.substr(3));
  return std::nullopt;
}

// A child cgroup of this process's own with the given limit of descendants, or none.
std::optional<std::string> make_cgroup(const std::string& name, std::optional<int> max_descendants) {
  auto own = own_cgroup_dir();
  if (!own) return std::nullopt;
  const std::string dir = *own + "/" + name;
  if (::mkdir(dir.c_str(), 0755) != 0 || !std::filesystem::exists(dir + "/cgroup.kill")) {
    ::rmdir(dir.c_str());
    return std::nullopt;
  }
  if (max_descendants) std::ofstream(dir + "/cgroup.max.descendants") << *max_descendants;
  return dir;
}

void remove_cgroup(const std::string& dir) {
  std::ofstream(dir + "/cgroup.kill") << 1;
  for (int i = 0; i < 200 && ::rmdir(dir.c_str()) != 0; ++i) std::this_thread::sleep_for(10ms);
}

// Lines of `ps -eo pid,ppid,pgid,sid,stat,args` that hold `marker`, zombies left out.
std::string ps_lines(const std::string& marker) {
  std::string out;
  FILE* ps = ::popen("ps -eo pid,ppid,pgid,sid,stat,args", "r");
  if (!ps) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, ps)) {
    const std::string text(line);
    std::istringstream fields(text);
    std::string pid, ppid, pgid, sid, stat;
    fields >> pid >> ppid >> pgid >> sid >> stat;
    if (text.find(marker) != std::string::npos && !stat.starts_with('Z')) out += text;
  }
  ::pclose(ps);
  return out;
}

using Param = std::tuple<Route, int, End>;

// Long enough for a loaded machine to start the command's background work before it.
constexpr int kTimeLimitMs = 5000;

class ProcessContainment : public HostFixture, public ::testing::WithParamInterface<Param> {
 protected:
  void SetUp() override {
    const auto [route, command, end] = GetParam();
    if (route == Route::cgroup) {
      // The host takes this route where this process could make a group below its own.
      auto probe = make_cgroup("yorl-test-probe-" + std::to_string(::getpid()), std::nullopt);
      if (!probe) GTEST_SKIP() << "this machine offers no cgroup v2 to make a group in";
      remove_cgroup(*probe);
    } else {
      confined_ = make_cgroup("yorl-test-confined-" + std::to_string(::getpid()), 0);
      if (!confined_) GTEST_SKIP() << "no cgroup v2 here to confine the host in";
    }
    start_host(tmp_ / "data");
    if (confined_) {
      const pid_t host = host_pid();
      ASSERT_GT(host, 0);
      std::ofstream(*confined_ + "/cgroup.procs") << host;
    }
    // Its own among parallel runs: the check looks for these words in the process list.
    marker_ = "8" + std::to_string(static_cast<int>(route)) + std::to_string(command) +
              std::to_string(static_cast<int>(end)) + std::to_string(::getpid());
  }

  void TearDown() override {
    host_.reset();
    if (confined_) remove_cgroup(*confined_);
  }

  Json params(const std::string& command, std::optional<int> timeout) const {
    Json p = {{"sessionId", "s1"},
              {"toolCallId", "c1"},
              {"path", ws_.path()},
              {"toolName", "Bash"},
              {"mode", "agent"},
              {"args", {{"command", command}}},
              {"expectedCommandShellId", "git-bash"},
              {"expectedCommandShellDialect", "posix"}};
    if (timeout) p["timeoutMs"] = *timeout;
    return p;
  }

  bool wait_for_file(const std::string& name, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(ws_ / name)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  TempDir ws_;
  std::optional<std::string> confined_;
  std::string marker_;
};

TEST_P(ProcessContainment, NothingTheCommandStartedOutlivesTheCall) {
  const auto [route, index, end] = GetParam();
  const Command& command = kCommands[index];
  LifePipe life(ws_ / "life");
  const std::string text = "grep -q yorl-work-run- /proc/self/cgroup && : > in-group; " + command.text(marker_);
  const int id = 100;
  host_->send_json({{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools.workspaceExecute"},
                    {"params", params(text, end == End::time_limit ? std::optional<int>(kTimeLimitMs) : std::nullopt)}});
  // A loaded machine may take long to start the background process.
  ASSERT_TRUE(life.wait_ready(1, 60s));
  life.close_write();
  if (command.stops_runner) {
    ASSERT_TRUE(wait_for_file("stopped", 30s));
  }
  EXPECT_EQ(std::filesystem::exists(ws_ / "in-group"), route == Route::cgroup);

  switch (end) {
    case End::time_limit: {
      auto answer = host_->read_answer(id, 60s);
      ASSERT_TRUE(answer);
      const Json& r = (*answer)["result"];
      if (command.kills_runner) {
        EXPECT_EQ(r["content"]["exitCode"], 137) << r.dump();
      } else {
        EXPECT_EQ(r["errorCode"], "TOOL_TIMEOUT") << r.dump();
      }
      break;
    }
    case End::abort: {
      host_->send_json({{"jsonrpc", "2.0"},
                        {"id", id + 1},
                        {"method", "tools.workspaceAbort"},
                        {"params", {{"sessionId", "s1"}, {"toolCallId", "c1"}}}});
      auto answer = host_->read_answer(id, 60s);
      ASSERT_TRUE(answer);
      // A runner killed by its command may have ended the call before the abort came.
      if (!command.kills_runner) {
        EXPECT_EQ((*answer)["result"]["errorCode"], "TOOL_ABORTED") << answer->dump();
      }
      break;
    }
    case End::killed_host:
      host_->kill_now();
      break;
  }
  EXPECT_TRUE(life.all_gone(2s)) << life.holders().size() << " left";
  EXPECT_EQ(ps_lines("sleep " + marker_) + ps_lines("hop" + marker_), "");
}

std::string name_of(const ::testing::TestParamInfo<Param>& info) {
  const auto [route, command, end] = info.param;
  static const char* routes[] = {"Cgroup", "ProcessTree"};
  static const char* ends[] = {"TimeLimit", "Abort", "KilledHost"};
  return std::string(routes[static_cast<int>(route)]) + "_" + kCommands[command].name + "_" +
         ends[static_cast<int>(end)];
}

INSTANTIATE_TEST_SUITE_P(Routes, ProcessContainment,
                         ::testing::Combine(::testing::Values(Route::cgroup, Route::process_tree),
                                            ::testing::Range(0, static_cast<int>(std::size(kCommands))),
                                            ::testing::Values(End::time_limit, End::abort, End::killed_host)),
                         name_of);

}  // namespace
}  // namespace host::test
