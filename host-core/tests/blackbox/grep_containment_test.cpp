// The search program that Grep starts ends with its call: a file that turns into a FIFO while
// rg walks holds no search, an aborted Grep takes its program with it, and so does a killed
// host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "blackbox/host_children.hpp"
#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

bool rg_on_path() {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  for (std::size_t start = 0; start <= rest.size();) {
    const auto colon = rest.find(':', start);
    const std::string dir = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && ::access((dir + "/rg").c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return false;
}

struct HeldFd {
  explicit HeldFd(int fd) : fd_(fd) {}
  HeldFd(HeldFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  HeldFd& operator=(HeldFd&&) = delete;
  ~HeldFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

class GrepContainment : public HostFixture {
 protected:
  void start(std::optional<std::string> rg) {
    host_ = std::make_unique<HostProcess>(HostOptions{
        {{"YORL_VODE_DATA_DIR", tmp_ / "data"}, {"YORL_VODE_DISABLE_RG", std::nullopt}, {"YORL_VODE_RG", rg}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  int grep(const std::string& call_id, const std::string& pattern) {
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"},
                      {"id", id},
                      {"method", "tools.workspaceExecute"},
                      {"params", {{"sessionId", "s1"},
                                  {"toolCallId", call_id},
                                  {"path", ws_.path()},
                                  {"toolName", "Grep"},
                                  {"mode", "agent"},
                                  {"args", {{"pattern", pattern}}}}}});
    return id;
  }
  // The host's children that run `program` now.
  std::vector<pid_t> host_children_running(const std::string& program) const {
    std::vector<pid_t> out;
    for (pid_t pid : children_of(host_pid_))
      if (running(pid) && program_of(pid) == program) out.push_back(pid);
    return out;
  }
  // A search left behind by a failed case is ended while its host can still be found.
  void TearDown() override {
    if (host_pid_ <= 0) return;
    for (pid_t pid : children_of(host_pid_))
      if (running(pid) && program_of(pid) != std::filesystem::canonical(YORL_HOST_BINARY).string()) ::kill(pid, SIGKILL);
  }

  TempDir ws_;
  pid_t host_pid_ = -1;
};

// A file that rg lists as regular and opens as a FIFO would hold its open for ever; the walk
// meets such a file again and again while a loop swaps it.
TEST_F(GrepContainment, AFileThatTurnsIntoAFifoDuringTheWalkHoldsNoSearch) {
  if (!rg_on_path()) GTEST_SKIP() << "no rg on the PATH";
  start(std::nullopt);
  host_pid_ = host_pid();
  ASSERT_GT(host_pid_, 0);
  const std::string dir = ws_ / "d";
  std::filesystem::create_directory(dir);
  for (int i = 0; i < 3000; ++i) write_all(dir + "/f" + std::to_string(i) + ".txt", "nothing here\n");
  write_all(dir + "/swapped.txt", "needle\n");
  // A failed assertion leaves the case early: the thread's end is asked and waited for then too.
  std::jthread swapper([&](std::stop_token done) {
    for (int n = 0; !done.stop_requested(); ++n) {
      const std::string fifo = dir + "/.swap" + std::to_string(n);
      ::mkfifo(fifo.c_str(), 0600);
      std::filesystem::rename(fifo, dir + "/swapped.txt");
      std::this_thread::sleep_for(1ms);
      const std::string plain = dir + "/.plain" + std::to_string(n);
      write_all(plain, "needle\n");
      std::filesystem::rename(plain, dir + "/swapped.txt");
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int k = 0; k < 20; ++k) {
    const int id = grep("g" + std::to_string(k), "needle");
    auto answer = host_->read_answer(id, 20s);
    ASSERT_TRUE(answer) << "Grep " << k << " held by a FIFO";
    EXPECT_EQ((*answer)["result"]["ok"], true) << answer->dump();
  }
  swapper.request_stop();
  swapper.join();
  for (pid_t pid : children_of(host_pid_)) EXPECT_FALSE(running(pid) && program_of(pid).ends_with("/rg")) << pid;
}

// The same with a writer that holds every FIFO open and never writes, so that rg's open
// returns and its read would wait for ever. The listed folder is swapped whole against one of
// FIFOs, so that rg opens FIFOs on every search.
TEST_F(GrepContainment, AFifoHeldOpenByASilentWriterHoldsNoSearch) {
  if (!rg_on_path()) GTEST_SKIP() << "no rg on the PATH";
  start(std::nullopt);
  host_pid_ = host_pid();
  ASSERT_GT(host_pid_, 0);
  const std::string plain = ws_ / "d";
  const std::string fifos = ws_ / "d2";
  std::filesystem::create_directory(plain);
  std::filesystem::create_directory(fifos);
  std::vector<HeldFd> writers;
  for (int i = 0; i < 200; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    write_all(plain + "/" + name, "needle\n");
    ASSERT_EQ(::mkfifo((fifos + "/" + name).c_str(), 0600), 0);
    // Read and write: the open does not wait, and the FIFO has a writer while it stays open.
    writers.emplace_back(::open((fifos + "/" + name).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_GE(writers.back().get(), 0);
  }
  std::jthread swapper([&](std::stop_token done) {
    while (!done.stop_requested()) {
      ::renameat2(AT_FDCWD, plain.c_str(), AT_FDCWD, fifos.c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int k = 0; k < 10; ++k) {
    const int id = grep("h" + std::to_string(k), "needle");
    auto answer = host_->read_answer(id, 30s);
    ASSERT_TRUE(answer) << "Grep " << k << " held by a FIFO";
    EXPECT_EQ((*answer)["result"]["ok"], true) << answer->dump();
  }
  swapper.request_stop();
  swapper.join();
  for (pid_t pid : children_of(host_pid_)) EXPECT_FALSE(running(pid) && program_of(pid).ends_with("/rg")) << pid;
}

// A search program that never ends, in place of rg: the abort takes it with the call, and so
// does the host's death.
TEST_F(GrepContainment, AnAbortedOrOrphanedSearchProgramEnds) {
  write_all(ws_ / "a.txt", "needle\n");
  const std::string stand_in = tmp_ / "rg";
  write_all(stand_in, "#!/bin/sh\nexec sleep 8700\n");
  ::chmod(stand_in.c_str(), 0755);
  start(stand_in);
  host_pid_ = host_pid();
  ASSERT_GT(host_pid_, 0);
  const std::string sleep = std::filesystem::canonical("/bin/sleep").string();
  auto wait_started = [&] {
    for (int i = 0; i < 1000; ++i) {
      auto found = host_children_running(sleep);
      if (!found.empty()) return found.front();
      std::this_thread::sleep_for(10ms);
    }
    return pid_t{-1};
  };
  auto gone_within = [](pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running(pid)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  };

  const int id = grep("g1", "needle");
  const pid_t first = wait_started();
  ASSERT_GT(first, 0);
  auto aborted = call("tools.workspaceAbort", {{"sessionId", "s1"}, {"toolCallId", "g1"}});
  EXPECT_EQ(aborted["result"]["found"], true) << aborted.dump();
  auto answer = host_->read_answer(id, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["errorCode"], "TOOL_ABORTED") << answer->dump();
  EXPECT_TRUE(gone_within(first, 2s));
  if (running(first)) ::kill(first, SIGKILL);

  grep("g2", "needle");
  const pid_t second = wait_started();
  ASSERT_GT(second, 0);
  host_->kill_now();
  EXPECT_TRUE(gone_within(second, 2s));
  if (running(second)) ::kill(second, SIGKILL);
}

}  // namespace
}  // namespace host::test
