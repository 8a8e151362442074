#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Gone, or left only as a zombie nobody reaped yet.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, name, state;
  stat >> pid_text >> name >> state;
  return state == "Z";
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!process_gone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class WorkspaceBash : public HostFixture {
 protected:
  void SetUp() override { start_host(tmp_.path()); }

  Json params(const std::string& command, const std::string& call_id = "call-1") {
    return {{"sessionId", "s1"},          {"toolCallId", call_id},
            {"path", ws_.path()},          {"toolName", "Bash"},
            {"mode", "agent"},             {"args", {{"command", command}}},
            {"expectedCommandShellId", "git-bash"}, {"expectedCommandShellDialect", "posix"}};
  }
  void send(const std::string& method, const Json& p, int id) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", p}});
  }
  // Lines up to the answer of `id`; notifications are kept in notes_.
  Json answer_of(int id, std::chrono::milliseconds limit = 20s) {
    for (;;) {
      auto line = host_->read_json(limit);
      if (!line) return Json::object();
      if (line->contains("id") && (*line)["id"] == id) return *line;
      if (line->contains("method")) notes_.push_back(*line);
      else pending_.push_back(*line);
    }
  }
  pid_t wait_for_pid_file(const std::string& name = "bg.pid") {
    const std::string path = ws_ / name;
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(path);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  TempDir ws_;
  std::vector<Json> notes_;
  std::vector<Json> pending_;
};

TEST_F(WorkspaceBash, ANonZeroExitIsAFailedCallWithTheOutputStreamed) {
  send("tools.workspaceExecute", params("printf 'hi\\n'; exit 3"), 1);
  Json r = answer_of(1)["result"];
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(r["errorCode"], "TOOL_FAILED");
  EXPECT_EQ(r["commandShellId"], "git-bash");
  EXPECT_EQ(r["content"], (Json{{"commandShellId", "git-bash"}, {"exitCode", 3}, {"stderr", ""}, {"stdout", "hi\n"},
                                {"truncated", false}}));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0]["method"], "tools.output");
  EXPECT_EQ(notes_[0]["params"], (Json{{"chunk", "hi\n"}, {"commandShellId", "git-bash"}, {"sessionId", "s1"},
                                       {"stream", "stdout"}, {"toolCallId", "call-1"}}));

  send("tools.workspaceExecute", params("pwd", "call-2"), 2);
  r = answer_of(2)["result"];
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_FALSE(r.contains("errorCode"));
  EXPECT_EQ(r["commandShellId"], "git-bash");
  EXPECT_EQ(r["content"]["stdout"], std::filesystem::canonical(ws_.path()).string() + "\n");
}

// The two reads meet right after a four-byte lead: the character is whole in the result and
// in the stream, never replaced.
TEST_F(WorkspaceBash, ACharacterSplitBetweenTwoReadsArrivesWhole) {
  send("tools.workspaceExecute", params("printf '\\360'; sleep 0.3; printf '\\237\\230\\200\\n'"), 1);
  Json r = answer_of(1)["result"];
  EXPECT_EQ(r["content"]["stdout"], "\xF0\x9F\x98\x80\n") << r.dump();
  std::string streamed;
  for (const auto& note : notes_)
    if (note["method"] == "tools.output" && note["params"]["stream"] == "stdout") streamed += note["params"]["chunk"];
  EXPECT_EQ(streamed, "\xF0\x9F\x98\x80\n");
}

TEST_F(WorkspaceBash, TheTimeLimitEndsEverythingTheCommandStarted) {
  Json p = params("sleep 30 & echo $! > bg.pid; sleep 30");
  p["timeoutMs"] = 1000;
  const auto started = std::chrono::steady_clock::now();
  send("tools.workspaceExecute", p, 1);
  Json r = answer_of(1)["result"];
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(r["errorCode"], "TOOL_TIMEOUT");
  EXPECT_TRUE(r["content"]["error"].get<std::string>().starts_with("bash timed out after 1000ms and was stopped; "))
      << r.dump();
  EXPECT_EQ(r["commandShellId"], "git-bash");
  const pid_t bg = wait_for_pid_file();
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(gone_within(bg, 3s));
}

TEST_F(WorkspaceBash, AnAbortEndsTheRunAndASecondCallWithTheSameIdsIsBusy) {
  send("tools.workspaceExecute", params("sleep 30 & echo $! > bg.pid; sleep 30"), 1);
  const pid_t bg = wait_for_pid_file();
  ASSERT_GT(bg, 0);
  send("tools.workspaceExecute", params("true"), 2);
  Json busy = answer_of(2);
  EXPECT_EQ(busy["error"]["code"], 1008) << busy.dump();
  EXPECT_EQ(busy["error"]["data"]["errorCode"], "TOOL_BUSY");
  EXPECT_EQ(busy["error"]["message"], "tool already executing");

  send("tools.workspaceAbort", {{"sessionId", "s1"}, {"toolCallId", "call-1"}}, 3);
  Json aborted = answer_of(3);
  EXPECT_EQ(aborted["result"]["found"], true) << aborted.dump();
  Json r;
  if (!pending_.empty() && pending_[0]["id"] == 1) r = pending_[0]["result"];
  else r = answer_of(1, 5s)["result"];
  EXPECT_EQ(r["errorCode"], "TOOL_ABORTED") << r.dump();
  EXPECT_TRUE(gone_within(bg, 3s));
}

TEST_F(WorkspaceBash, AShellOtherThanTheOneTheCallerSawIsRefused) {
  Json p = params("true");
  p["expectedCommandShellDialect"] = "powershell";
  send("tools.workspaceExecute", p, 1);
  Json r = answer_of(1)["result"];
  EXPECT_EQ(r["errorCode"], "COMMAND_SHELL_CHANGED") << r.dump();
  EXPECT_EQ(r["commandShellId"], "git-bash");
  p = params("true");
  p.erase("expectedCommandShellId");
  send("tools.workspaceExecute", p, 2);
  EXPECT_EQ(answer_of(2)["result"]["errorCode"], "COMMAND_SHELL_CHANGED");
}

TEST_F(WorkspaceBash, AKilledHostLeavesNothingOfARunningCommandBehind) {
  // Out of the group, out of the session, orphaned, and hang-ups ignored.
  const std::string command =
      R"(setsid sh -c 'echo $$ > p1; exec sleep 301' & )"
      R"((sh -c 'echo $$ > p2; exec sleep 302' &); )"
      R"(nohup sh -c 'echo $$ > p3; exec sleep 303' </dev/null >/dev/null 2>&1 & )"
      R"(setsid sh -c '(sh -c "echo \$\$ > p4; exec sleep 304" &)' </dev/null >/dev/null 2>&1 & )"
      R"(echo $PPID > runner.pid; sleep 30)";
  send("tools.workspaceExecute", params(command), 1);
  std::vector<pid_t> escaped;
  for (const char* name : {"p1", "p2", "p3", "p4"}) escaped.push_back(wait_for_pid_file(name));
  const pid_t runner = wait_for_pid_file("runner.pid");
  ASSERT_GT(runner, 0);
  std::ifstream stat("/proc/" + std::to_string(runner) + "/stat");
  std::string pid_text, name, state;
  pid_t host = 0;
  stat >> pid_text >> name >> state >> host;
  ASSERT_GT(host, 1);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    ASSERT_GT(escaped[i], 0) << i;
    EXPECT_TRUE(gone_within(escaped[i], 2s)) << "p" << i + 1;
  }
}

TEST_F(WorkspaceBash, WithoutAUsableShellTheRequestFails) {
  host_ = std::make_unique<HostProcess>(
      HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "no-shell"}, {"YORL_VODE_BASH", ws_ / "no-such-bash"}}, {}, {}});
  send("app.handshake", {{"protocolVersion", 11}}, 1);
  ASSERT_TRUE(answer_of(1).contains("result"));
  send("tools.workspaceExecute", params("true"), 2);
  const Json e = answer_of(2);
  EXPECT_EQ(e["error"]["code"], 1002) << e.dump();
  EXPECT_EQ(e["error"]["data"]["errorCode"], "SHELL_NOT_FOUND");
  EXPECT_EQ(e["error"]["message"], "command shell unavailable");
}

}  // namespace
}  // namespace host::test
