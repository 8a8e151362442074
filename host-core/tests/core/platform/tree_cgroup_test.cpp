// A tree's own cgroup on the machine's real cgroup v2, where it lets this user make one.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/platform/life_pipe.hpp"
#include "core/platform/tree_cgroup.hpp"
#include "support/wait_exit.hpp"

namespace host::platform {
namespace {

using namespace std::chrono_literals;
using test::wait_exit;
using test::hopper;
using test::LifePipe;

// Escapes that a process tree route would have to chase; a group holds them without a chase.
const std::string kTree = hopper(200, false, "hop8521") + " & " + hopper(200, true, "hop8522") +
                          " & setsid sleep 8523 & (printf r >&9; kill -STOP $BASHPID) & sleep 100";

// A child that waits until it is in `group`, then runs `command` with bash, the life pipe on 9.
pid_t start_in(const TreeCgroup& group, const std::string& command, int life) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    char byte;
    (void)!::read(in[0], &byte, 1);
    ::dup2(life, 9);
    ::execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  const bool added = group.add(pid);
  (void)!::write(in[1], "x", 1);
  ::close(in[1]);
  return added ? pid : -1;
}

TEST(TreeCgroup, AKillEndsTheWholeGroupAndItsFolderGoes) {
  auto group = TreeCgroup::create();
  if (!group) GTEST_SKIP() << "this machine offers no cgroup v2 this user may write below";
  const std::string path = group->path();
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with(kTreeCgroupPrefix));
  LifePipe life;
  const pid_t shell = start_in(*group, kTree, life.write_end());
  ASSERT_GT(shell, 0);
  life.close_write();
  ASSERT_TRUE(life.wait_ready(3, 30s));
  std::ifstream procs(path + "/cgroup.procs");
  int members = 0;
  for (pid_t pid; procs >> pid;) ++members;
  EXPECT_GE(members, 4);

  EXPECT_TRUE(group->kill());
  EXPECT_TRUE(life.all_gone(2s)) << life.holders().size() << " left";
  group->remove(2000ms);
  EXPECT_FALSE(std::filesystem::exists(path));
  wait_exit(shell, 5s);
}

// The runner's way once the host is gone: it steps out of its group, ends the rest, and
// removes the folder.
TEST(TreeCgroup, FromInsideTheHolderStepsOutAndEndsTheRest) {
  auto group = TreeCgroup::create();
  if (!group) GTEST_SKIP() << "this machine offers no cgroup v2 this user may write below";
  const std::string path = group->path();
  LifePipe life;
  int go[2];
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    char byte;
    (void)!::read(in[0], &byte, 1);
    const pid_t shell = ::fork();
    if (shell == 0) {
      ::dup2(life.write_end(), 9);
      ::execl("/bin/bash", "bash", "-c", kTree.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(life.write_end());
    (void)!::read(go[0], &byte, 1);
    ::_exit(end_own_tree_cgroup(2000ms) ? 0 : 1);
  }
  ASSERT_TRUE(group->add(holder));
  ASSERT_EQ(::write(in[1], "x", 1), 1);
  life.close_write();
  ASSERT_TRUE(life.wait_ready(3, 30s));
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  EXPECT_EQ(wait_exit(holder, 10s), 0);
  EXPECT_TRUE(life.all_gone(2s)) << life.holders().size() << " left";
  EXPECT_FALSE(std::filesystem::exists(path));
  // The host's own kill after the holder removed the group finds nobody to end: not a failure.
  EXPECT_TRUE(group->kill());
  group->remove(100ms);
}

}  // namespace
}  // namespace host::platform
