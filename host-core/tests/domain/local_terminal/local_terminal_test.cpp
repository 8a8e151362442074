#include "domain/local_terminal/local_terminal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "core/base/base64.hpp"
#include "core/base/digest.hpp"

namespace host::local_terminal {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Collects the events of the output threads. `queued` stands for the bytes its reader has
// not taken yet.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  std::vector<Json> exits;
  std::atomic<std::size_t> queued = 0;

  TerminalEventSink sink() {
    auto sink = std::make_shared<TerminalEvents>();
    sink->emit = [this](const std::string&, Json e) {
      std::lock_guard lock(mu);
      if (e["type"] == "output") output += *base::base64_decode(e["data"].get<std::string>());
      if (e["type"] == "exit") exits.push_back(e);
      cv.notify_all();
    };
    sink->queued_bytes = [this] { return queued.load(); };
    return sink;
  }
  std::size_t output_size() {
    std::lock_guard lock(mu);
    return output.size();
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, done);
  }
};

// The built host keeps each terminal's processes; this test program cannot.
std::shared_ptr<TerminalRegistry> new_registry() {
  auto registry = std::make_shared<TerminalRegistry>();
  registry->keeper = YORL_HOST_BINARY;
  return registry;
}

TEST(LocalTerminal, SizeRule) {
  const std::pair<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint32_t, std::uint32_t>> cases[] = {
      {{0, 0}, {80, 24}}, {{5, 1}, {20, 5}}, {{10000, 1000}, {500, 200}}, {{120, 40}, {120, 40}}};
  for (const auto& [in, out] : cases) EXPECT_EQ(clamp_size(in.first, in.second), out);
}

TEST(LocalTerminal, HandBackKeepsTheLastOutputOnly) {
  auto registry = new_registry();
  Events events;
  auto opened = open_remote_terminal(registry, "s", "sh", {"-c", "head -c 140000 /dev/zero | tr '\\0' a; echo END; sleep 30"},
                                     {}, "/", 0, 0, events.sink());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(events.wait([&] { return events.output.find("END") != std::string::npos; }));
  auto again = open_local_terminal(registry, "s", "/tmp", 100, 30, events.sink());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->terminal_id, opened->terminal_id);
  EXPECT_EQ(again->replay.size(), kReplayLimit);
  EXPECT_TRUE(again->replay.ends_with("END\r\n"));
  EXPECT_EQ(again->cwd, "/tmp");

  auto other = open_remote_terminal(registry, "other", "sh", {"-c", "sleep 30"}, {}, "/", 0, 0, events.sink());
  ASSERT_TRUE(other);
  close_session_terminals(*registry, "s");
  ASSERT_TRUE(events.wait([&] { return events.exits.size() == 1; }));
  EXPECT_TRUE(find_open_terminal(*registry, other->terminal_id));
  EXPECT_EQ(write_terminal_input(*registry, opened->terminal_id, "x").error(),
            "terminal " + opened->terminal_id + " is not open");
  EXPECT_EQ(write_terminal_input(*registry, other->terminal_id, std::string(kInputLimit + 1, 'x')).error(),
            "terminal input is too large");
  close_all_terminals(*registry);
  ASSERT_TRUE(events.wait([&] { return events.exits.size() == 2; }));
  EXPECT_TRUE(registry->terminals.empty());
}

TEST(LocalTerminal, OutputWaitsWhileItsReaderLags) {
  auto registry = new_registry();
  Events events;
  events.queued = kOutputBacklogLimit + 1;
  constexpr std::size_t kBytes = 3'000'000;
  auto opened = open_remote_terminal(registry, "s", "sh",
                                     {"-c", "head -c " + std::to_string(kBytes) + " /dev/zero | tr '\\0' a; echo END"}, {},
                                     "/", 0, 0, events.sink());
  ASSERT_TRUE(opened) << opened.error();
  // Held back: nothing is read, so the program waits on the full pty.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(events.output_size(), 0u);
  EXPECT_TRUE(events.exits.empty());
  events.queued = 0;
  ASSERT_TRUE(events.wait([&] { return events.exits.size() == 1; }));
  EXPECT_EQ(events.output, std::string(kBytes, 'a') + "END\r\n");
}

TEST(LocalTerminal, InputNeverWaitsForTheProgram) {
  auto registry = new_registry();
  Events events;
  // Raw, so the pty passes every byte as it is; the program reads nothing for two seconds.
  auto opened = open_remote_terminal(registry, "s", "sh", {"-c", "stty raw -echo; echo READY; sleep 2; head -c 1048576 | sha256sum"},
                                     {}, "/", 0, 0, events.sink());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(events.wait([&] { return events.output.find("READY") != std::string::npos; }));
  std::mt19937 random(7);
  std::string sent;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    std::string part(kInputLimit, ' ');
    for (char& c : part) c = static_cast<char>('a' + random() % 26);
    ASSERT_TRUE(write_terminal_input(*registry, opened->terminal_id, part));
    sent += part;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  const auto full = write_terminal_input(*registry, opened->terminal_id, std::string(kInputLimit, 'x'));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().starts_with("terminal input is full")) << full.error();
  // Everything queued reaches the program whole and in order, once it reads.
  ASSERT_TRUE(events.wait([&] { return events.exits.size() == 1; }));
  EXPECT_NE(events.output.find(base::sha256_hex(sent)), std::string::npos) << events.output;
}

TEST(LocalTerminal, CloseDoesNotWaitForUnreadInput) {
  auto registry = new_registry();
  Events events;
  auto opened = open_remote_terminal(registry, "s", "sh", {"-c", "sleep 30"}, {}, "/", 0, 0, events.sink());
  ASSERT_TRUE(opened) << opened.error();
  std::string lines;
  while (lines.size() < kInputLimit) lines += std::string(63, 'x') + "\n";
  ASSERT_TRUE(write_terminal_input(*registry, opened->terminal_id, lines.substr(0, kInputLimit)));
  const auto started = std::chrono::steady_clock::now();
  close_terminal(*registry, opened->terminal_id);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_TRUE(events.wait([&] { return events.exits.size() == 1; }));
}

TEST(LocalTerminal, CommandThatCannotStart) {
  auto registry = new_registry();
  Events events;
  auto opened = open_remote_terminal(registry, "s", "/no/such/program", {}, {}, "/", 0, 0, events.sink());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "cannot start shell: No such file or directory");
  EXPECT_TRUE(registry->terminals.empty());
}

}  // namespace
}  // namespace host::local_terminal
