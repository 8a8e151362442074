// Ending process trees that try to get away: real bash and perl processes below a holder that
// does what the shell runner does, and orphans that come back to a process holding its own
// children by id, as the host does.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "core/platform/life_pipe.hpp"
#include "core/platform/process_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_exit.hpp"

namespace host::platform {
namespace {

using namespace std::chrono_literals;
using test::wait_exit;
using test::hopper;
using test::LifePipe;

// Runs `command` with bash, the life pipe on descriptor 9; `setup` runs in the child first.
pid_t start_bash(const std::string& command, int life, const std::function<void()>& setup = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (setup) setup();
    ::dup2(life, 9);
    ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  return close == std::string::npos || text.size() < close + 3 ? '?' : text[close + 2];
}

std::set<pid_t> own_children() {
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.insert(pid);
  }
  return out;
}

// Processes that leave the session or group, lose their parent, keep changing their id, stop
// themselves, or are many; each case writes its ready bytes once all of it runs.
struct Escape {
  std::string name;
  std::string command;
  int ready;
};

const Escape kEscapes[] = {
    {"a process that changes its id", hopper(300, false, "hop8501") + " & sleep 100", 1},
    {"one that also leaves its session each time", hopper(300, true, "hop8502") + " & sleep 100", 1},
    {"setsid, a double fork, nohup, a stopped one, many",
     "setsid sleep 8503 & (sleep 8504 &); nohup sleep 8505 >/dev/null 2>&1 & "
     "(printf r >&9; kill -STOP $BASHPID) & for i in $(seq 100); do sleep 8506 & done; printf r >&9; sleep 100",
     2},
};

TEST(ProcessTree, TheHolderEndsEverythingBelowIt) {
  for (const auto& c : kEscapes) {
    SCOPED_TRACE(c.name);
    LifePipe life;
    int go[2];
    ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
    // The holder: sub-reaper of the tree, as a shell runner is; told through `go` to end it.
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(go[1]);
      become_subreaper();
      start_bash(c.command, life.write_end());
      ::close(life.write_end());
      // Reaps as a runner does while it waits, so the hopper's dead parents go.
      for (pollfd p{go[0], POLLIN, 0}; ::poll(&p, 1, 5) == 0;) reap_ended_children(nullptr);
      end_descendants(SIGKILL, 0ms, nullptr);
      ::_exit(own_children().empty() ? 0 : 3);
    }
    ::close(go[0]);
    life.close_write();
    ASSERT_TRUE(life.wait_ready(c.ready, 60s));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    // Within the 2 s a call's end allows; then the holder has reaped all it had.
    EXPECT_EQ(wait_exit(holder, 2s), 0);
    EXPECT_TRUE(life.all_gone(2s)) << life.holders().size() << " left";
  }
}

// The keeper's way: a hang-up first, which a process may answer before it is killed.
TEST(ProcessTree, TheFirstSignalComesBeforeTheKill) {
  test::TempDir dir;
  LifePipe life;
  const pid_t holder = ::fork();
  if (holder == 0) {
    become_subreaper();
    start_bash("setsid bash -c 'trap \"echo hup > " + dir / "saw" + "; exit 0\" HUP; printf r >&9; "
               "while :; do sleep 0.01; done' & sleep 100",
               life.write_end());
    ::close(life.write_end());
    while (::access((dir / "go").c_str(), F_OK) != 0) std::this_thread::sleep_for(5ms);
    end_descendants(SIGHUP, 2000ms, nullptr);
    ::_exit(0);
  }
  life.close_write();
  ASSERT_TRUE(life.wait_ready(1, 20s));
  test::write_all(dir / "go", "");
  EXPECT_EQ(wait_exit(holder, 20s), 0);
  EXPECT_TRUE(life.all_gone(2s));
  EXPECT_EQ(test::read_all(dir / "saw"), "hup\n");
}

// As the host: a tree in a session of its own loses its holder, its orphans come here and are
// ended; the process's own starts stay, a finished one unreaped for its owner.
TEST(ProcessTree, AdoptedOrphansEndAndOwnChildrenStay) {
  ASSERT_TRUE(become_subreaper());
  // Own starts: one in this session, one leading its own session in this same program, and
  // one such that ended and waits for its owner to reap it.
  const pid_t plain = start_bash("exec sleep 8510", -1);
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setsid();
    ::pause();
    ::_exit(0);
  }
  const pid_t ended = ::fork();
  if (ended == 0) {
    ::setsid();
    ::_exit(5);
  }
  LifePipe life;  // after the own starts: the one that does not exec would hold it
  // The dead holder: its shell leads a session of its own, starts the escapes and exits.
  const pid_t shell = start_bash(hopper(100, false, "hop8511", 0.002) + " & " + hopper(100, true, "hop8512", 0.002) +
                                     " & setsid sleep 8513 & sleep 8514 & (printf r >&9; kill -STOP $BASHPID) & exit 0",
                                 life.write_end(), [] { ::setsid(); });
  life.close_write();
  ASSERT_TRUE(life.wait_ready(3, 20s));
  EXPECT_EQ(wait_exit(shell, 10s), 0);
  while (state_of(ended) != 'Z') std::this_thread::sleep_for(5ms);

  end_adopted_orphans(10000ms);
  EXPECT_TRUE(life.all_gone(2s)) << life.holders().size() << " left";
  EXPECT_EQ(own_children(), (std::set<pid_t>{plain, leader, ended}));
  EXPECT_NE(state_of(plain), 'Z');
  EXPECT_NE(state_of(leader), 'Z');
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOHANG), 0);
  EXPECT_EQ(info.si_status, 5);
  ::kill(plain, SIGKILL);
  ::kill(leader, SIGKILL);
  wait_exit(plain, 5s);
  wait_exit(leader, 5s);
}

}  // namespace
}  // namespace host::platform
