#include <gtest/gtest.h>

#include "rpc/pipeline/checklist_tool.hpp"
#include "services/state/host_state.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class TodoWrite : public ::testing::Test {
 protected:
  TempDir tmp;
  state::StateHandle state;
  // Must stay ahead of sender: members are initialised in the order of declaration, and sender is
  // built from this pointer.
  std::shared_ptr<rpc::detail::OutboundChannel> channel = std::make_shared<rpc::detail::OutboundChannel>();
  rpc::OutboundLineSender sender{channel};

  void SetUp() override {
    auto built = state::build_host_state(tmp.path());
    ASSERT_TRUE(built) << built.error().chain();
    state = std::make_shared<state::SharedState>(std::move(*built));
    // The guard is a local, so the lock is given up when SetUp returns, before a test hands the
    // state to the tool.
    auto guard = state->lock();
    auto& db = (*guard)->db;
    // The ids 's' and 't' are the ones call() sends by default; without both rows each call would
    // be refused.
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s', 'agent', 1, 1)"));
    ASSERT_TRUE(db.execute("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's', 'running', 1)"));
  }
  json call(const json& args, std::optional<std::string> turn = "t", std::optional<std::string> scope = std::nullopt) {
    records::ToolsExecuteParams p;
    p.sessionId = "s";
    p.turnId = std::move(turn);
    p.toolCallId = "call-1";
    p.toolName = "TodoWrite";
    p.args = args;
    p.mode = "agent";
    p.permissionScope = std::move(scope);
    auto r = rpc::todos::run_todo_write(state, sender, p, state::monotonic_now());
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : json();
  }
  std::vector<std::string> lines() {
    // Copies the lines under the channel's own mutex, so a test can look at them after the lock is
    // gone.
    std::lock_guard lock(channel->mu);
    return {channel->lines.begin(), channel->lines.end()};
  }
};

TEST_F(TodoWrite, ReplacesTheListAndTellsTheShell) {
  auto result = call({{"todos", {{{"content", "a"}, {"status", "in_progress"}}}}});
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["toolCallId"], "call-1");
  EXPECT_EQ(result["content"]["text"], "Checklist updated: 0/1 completed; current: a");
  EXPECT_EQ(result["content"]["revision"], 1);
  auto sent = lines();
  ASSERT_EQ(sent.size(), 1u);
  auto note = json::parse(sent[0]);
  EXPECT_EQ(note["method"], "todos.changed");
  EXPECT_EQ(note["params"]["revision"], 1);
  // The call gave no priority, so this is the default, already filled in when the shell is told.
  EXPECT_EQ(note["params"]["todos"][0]["priority"], "medium");
}

TEST_F(TodoWrite, RefusalsAreToolErrors) {
  struct Case {
    json args;
    std::optional<std::string> turn, scope;
    std::string code, message;
    bool denied;
  } cases[] = {
      {{{"todos", json::array()}}, "t", "sub", "TOOL_DENIED", "TodoWrite is not available to delegated subagent calls",
       true},
      {json::object(), "t", std::nullopt, "INVALID_ARGUMENT", "TodoWrite requires a todos array", false},
      {{{"todos", json::array()}}, std::nullopt, std::nullopt, "TOOL_TURN_CANCELLED",
       "TodoWrite requires the running turn of the calling session", false},
      {{{"todos", json::array()}}, "other", std::nullopt, "TOOL_TURN_CANCELLED",
       "the calling turn is no longer running for this session", false},
  };
  // The first case has a running turn and a valid list, so only its permission scope can be the
  // cause. The last names a turn that has no row at all.
  for (const auto& c : cases) {
    auto r = call(c.args, c.turn, c.scope);
    EXPECT_EQ(r["ok"], false) << c.code;
    EXPECT_EQ(r["isError"], true);
    EXPECT_EQ(r["errorCode"], c.code);
    EXPECT_EQ(r["content"], json({{"error", c.message}, {"code", c.code}}));
    // The denied key is left out of the other refusals, not set to false, hence the test for its
    // presence.
    EXPECT_EQ(r.contains("denied"), c.denied) << c.code;
  }
  // None of the four refusals may announce a change, since the list stayed as it was.
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace host::test
