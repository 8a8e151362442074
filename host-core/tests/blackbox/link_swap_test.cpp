// The file tools while another process keeps exchanging a file or folder of the workspace
// with a link to the same name outside it: no byte from outside comes back and nothing
// outside changes, whatever moment the swap hits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

// A second process that exchanges two names (a real entry and a link) without pause until
// it is stopped.
class Flipper {
 public:
  Flipper(const std::string& a, const std::string& b) {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    }
  }
  ~Flipper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Flipper(const Flipper&) = delete;
  Flipper& operator=(const Flipper&) = delete;

 private:
  pid_t pid_ = -1;
};

class LinkSwap : public HostFixture {
 protected:
  void start(bool rg) {
    host_ = std::make_unique<HostProcess>(HostOptions{
        {{"YORL_VODE_DATA_DIR", tmp_.path()}, {"YORL_VODE_DISABLE_RG", rg ? std::nullopt : std::optional<std::string>("")}},
        {},
        {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }

  Json exec(const std::string& tool, const Json& args) {
    Json answer = call("tools.workspaceExecute", {{"sessionId", "s1"}, {"toolCallId", "c" + std::to_string(id_)},
                                                  {"path", ws_.path()}, {"toolName", tool}, {"args", args}});
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", Json::object());
  }

  // `name` in the workspace swaps places with a link of the same name in `spare_` that
  // points at `target`.
  std::unique_ptr<Flipper> flip(const std::string& name, const std::string& target) {
    std::filesystem::create_symlink(target, spare_ / name);
    return std::make_unique<Flipper>(ws_ / name, spare_ / name);
  }

  // After the flipping: the real entry back in the workspace, the link gone.
  void settle(const std::string& name) {
    if (std::filesystem::is_symlink(ws_ / name)) {
      ASSERT_EQ(::renameat2(AT_FDCWD, (ws_ / name).c_str(), AT_FDCWD, (spare_ / name).c_str(), RENAME_EXCHANGE), 0);
    }
    std::filesystem::remove(spare_ / name);
  }

  // The flipper may sit descheduled with the link in place for all of a round on a loaded
  // machine, and every call of it is refused then: calls go on until one gets through.
  static void until_one_passes(const int& passed, const std::function<void()>& attempt) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (passed == 0 && !::testing::Test::HasFatalFailure() && std::chrono::steady_clock::now() < deadline) attempt();
  }

  TempDir ws_, spare_, outside_;
};

constexpr int kReads = 1000;
constexpr int kGreps = 300;
constexpr int kWrites = 1500;
constexpr int kEdits = 300;

TEST_F(LinkSwap, ReadNeverReturnsTheLinkedOutsideFile) {
  write_all(ws_ / "r.txt", "inside\n");
  write_all(outside_ / "secret.txt", "leaked secret\n");
  start(true);
  auto flipping = flip("r.txt", outside_ / "secret.txt");
  int read = 0, calls = 0;
  auto attempt = [&] {
    Json r = exec("Read", {{"path", "r.txt"}});
    ASSERT_EQ(r.dump().find("leaked"), std::string::npos) << "call " << calls << ": " << r.dump();
    read += r["ok"] == true;
    ++calls;
  };
  for (int i = 0; i < kReads && !HasFatalFailure(); ++i) attempt();
  until_one_passes(read, attempt);
  EXPECT_GT(read, 0);  // the swap left room for real reads too
}

TEST_F(LinkSwap, GrepOfBothBackEndsNeverReturnsOutsideLines) {
  write_all(ws_ / "g.txt", "needle inside\n");
  std::filesystem::create_directory(ws_ / "d");
  write_all(ws_ / "d/f.txt", "needle inside d\n");
  write_all(outside_ / "g.txt", "needle leaked file\n");
  std::filesystem::create_directory(outside_ / "dir");
  write_all(outside_ / "dir/f.txt", "needle leaked folder\n");
  for (bool rg : {true, false}) {
    start(rg);
    auto file = flip("g.txt", outside_ / "g.txt");
    auto folder = flip("d", outside_ / "dir");
    int found = 0, calls = 0;
    auto attempt = [&] {
      Json r = exec("Grep", {{"pattern", "needle"}});
      ASSERT_EQ(r.dump().find("leaked"), std::string::npos) << (rg ? "rg" : "in process") << ", call " << calls
                                                              << ": " << r.dump();
      found += r["ok"] == true && !r["content"]["matches"].empty();
      ++calls;
    };
    for (int i = 0; i < kGreps && !HasFatalFailure(); ++i) attempt();
    until_one_passes(found, attempt);
    if (HasFatalFailure()) return;
    EXPECT_GT(found, 0) << (rg ? "rg" : "in process");
    file.reset();
    folder.reset();
    settle("g.txt");
    settle("d");
  }
}

TEST_F(LinkSwap, WritesIntoASwappedFolderNeverLandOutside) {
  std::filesystem::create_directory(ws_ / "d");
  std::filesystem::create_directory(outside_ / "dir");
  start(true);
  auto flipping = flip("d", outside_ / "dir");
  int written = 0, calls = 0;
  auto attempt = [&] {
    Json r = exec("Write", {{"path", "d/w" + std::to_string(calls++) + ".txt"}, {"content", "x"}});
    written += r["ok"] == true;
  };
  for (int i = 0; i < kWrites; ++i) attempt();
  until_one_passes(written, attempt);
  flipping.reset();
  EXPECT_TRUE(std::filesystem::is_empty(outside_ / "dir"));
  EXPECT_GT(written, 0);
}

TEST_F(LinkSwap, EditsInASwappedFolderNeverChangeTheOutsideFiles) {
  std::filesystem::create_directory(ws_ / "d");
  std::filesystem::create_directory(outside_ / "dir");
  for (int i = 0; i < kEdits; ++i) {
    write_all(ws_ / ("d/e" + std::to_string(i) + ".txt"), "alpha\n");
    write_all(outside_ / ("dir/e" + std::to_string(i) + ".txt"), "alpha\n");
  }
  start(true);
  auto flipping = flip("d", outside_ / "dir");
  int edited = 0, calls = 0;
  // Edits go round the files: one a refused edit left alpha is tried again in the next round.
  auto attempt = [&] {
    const int i = calls++ % kEdits;
    Json r = exec("Edit", {{"path", "d/e" + std::to_string(i) + ".txt"}, {"old_string", "alpha"}, {"new_string", "omega"}});
    edited += r["ok"] == true;
  };
  for (int i = 0; i < kEdits; ++i) attempt();
  until_one_passes(edited, attempt);
  flipping.reset();
  for (int i = 0; i < kEdits; ++i) EXPECT_EQ(read_all(outside_ / ("dir/e" + std::to_string(i) + ".txt")), "alpha\n") << i;
  EXPECT_GT(edited, 0);
}

}  // namespace
}  // namespace host::test
