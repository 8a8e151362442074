#include "domain/local_terminal/local_terminal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/base/base64.hpp"

namespace host::local_terminal {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Collects the events of the output threads.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::string output;
  std::vector<Json> exits;

  TerminalEventSink sink() {
    return std::make_shared<std::function<void(const std::string&, Json)>>([this](const std::string&, Json e) {
      std::lock_guard lock(mu);
      if (e["type"] == "output") output += *base::base64_decode(e["data"].get<std::string>());
      if (e["type"] == "exit") exits.push_back(e);
      cv.notify_all();
    });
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
