// Bash runs through the built host as the runner child, with the real bash.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.hpp"
#include "tools/shell/run.hpp"

namespace host::tools::shell {
namespace {

using namespace std::chrono_literals;

// Gone within 2 s, or a zombie nobody reaps in this container.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ShellRun : public ::testing::Test {
 protected:
  ShellRunRequest request(std::string command, std::optional<std::uint64_t> timeout = std::nullopt) {
    ShellRunRequest r;
    r.timeout_ms = timeout;
    r.session_id = "s1";
    r.tool_call_id = "c1";
    r.command_shell_id = "git-bash";
    r.notify = [this](std::string_view, const nlohmann::json& p) { notes_.push_back(p); };
    r.arguments = {{"command", std::move(command)}};
    r.workspace = dir_.path();
    return r;
  }
  hashline::ToolResult<nlohmann::json> run(const ShellRunRequest& r, std::stop_token drop = {}) {
    return run_shell_command(r, drop, env_);
  }
  pid_t pid_of(const std::string& name) {
    std::ifstream in(dir_.path() + "/" + name);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  test::TempDir dir_;
  ShellRunEnvironment env_{nullptr, std::string(YORL_HOST_BINARY), nullptr};
  std::vector<nlohmann::json> notes_;
};

TEST_F(ShellRun, ExitCodeOutputAndNotifications) {
  auto r = run(request("printf 'hi\\n'; printf 'oops' >&2; exit 3"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), R"({"commandShellId":"git-bash","exitCode":3,"stderr":"oops","stdout":"hi\n","truncated":false})");
  std::string out;
  for (const auto& n : notes_)
    if (n["stream"] == "stdout") out += n["chunk"].get<std::string>();
  EXPECT_EQ(out, "hi\n");
  EXPECT_EQ(notes_.at(0)["sessionId"], "s1");
}

// Each way out of the shell's process group or session, every one writing its pid to p<i>
// once it runs; the command waits for them before it goes on.
const std::string kEscapes =
    R"(setsid sh -c 'echo $$ > p1; exec sleep 301' & )"
    R"((sh -c 'echo $$ > p2; exec sleep 302' &); )"
    R"(nohup sh -c 'echo $$ > p3; exec sleep 303' </dev/null >/dev/null 2>&1 & )"
    R"(setsid sh -c '(sh -c "echo \$\$ > p4; exec sleep 304" &)' </dev/null >/dev/null 2>&1 & )"
    R"(for f in p1 p2 p3 p4; do while [ ! -s $f ]; do :; done; done; )";
// The same, none of them holding the output pipes.
const std::string kQuietEscapes =
    R"(setsid sh -c 'echo $$ > p1; exec sleep 301' </dev/null >/dev/null 2>&1 & )"
    R"((sh -c 'echo $$ > p2; exec sleep 302' </dev/null >/dev/null 2>&1 &); )"
    R"(nohup sh -c 'echo $$ > p3; exec sleep 303' </dev/null >/dev/null 2>&1 & )"
    R"(setsid sh -c '(sh -c "echo \$\$ > p4; exec sleep 304" &)' </dev/null >/dev/null 2>&1 & )"
    R"(for f in p1 p2 p3 p4; do while [ ! -s $f ]; do :; done; done; )";

TEST_F(ShellRun, NothingTheCommandStartedOutlivesTheRun) {
  enum class End { timeout, abort, drop, exit };
  struct Case {
    std::string name;
    std::string command;
    End end;
  } cases[] = {
      {"time limit", kEscapes + "sleep 30", End::timeout},
      {"abort", kEscapes + "sleep 30", End::abort},
      {"dropped run", kEscapes + "sleep 30", End::drop},
      {"exit, pipes held", kEscapes + "echo done", End::exit},
      {"exit, pipes free", kQuietEscapes + "echo done", End::exit},
  };
  const auto all_started = [&] {
    for (const char* name : {"p1", "p2", "p3", "p4"})
      if (pid_of(name) == 0) return false;
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A loaded machine may not start every escape within the time limit; the case is then
    // run again with a longer one, since an escape that never ran proves nothing.
    for (std::uint64_t limit = 1000;; limit *= 4) {
      for (int i = 1; i <= 4; ++i) std::filesystem::remove(dir_.path() + "/p" + std::to_string(i));
      std::stop_source stop;
      auto req = request(c.command, c.end == End::timeout ? std::optional<std::uint64_t>(limit) : std::nullopt);
      if (c.end == End::abort) req.abort = stop.get_token();
      // Abort and drop come once every escaped process runs.
      std::jthread stopper([&](std::stop_token done) {
        if (c.end != End::abort && c.end != End::drop) return;
        while (!done.stop_requested() && !all_started()) std::this_thread::sleep_for(5ms);
        stop.request_stop();
      });
      const auto start = std::chrono::steady_clock::now();
      auto r = run(req, c.end == End::drop ? stop.get_token() : std::stop_token());
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(limit) + 10s);
      if (c.end == End::timeout && !all_started() && limit < 64000) continue;
      switch (c.end) {
        case End::timeout:
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code, "TOOL_TIMEOUT");
          EXPECT_TRUE(r.error().message.starts_with("bash timed out after " + std::to_string(limit) +
                                                    "ms and was stopped; "))
              << r.error().message;
          break;
        case End::abort:
        case End::drop:
          ASSERT_FALSE(r);
          EXPECT_EQ(r.error().code, "TOOL_ABORTED");
          EXPECT_EQ(r.error().message, "bash aborted");
          break;
        case End::exit:
          ASSERT_TRUE(r) << r.error().message;
          EXPECT_EQ((*r)["stdout"], "done\n");
          EXPECT_EQ((*r)["exitCode"], 0);
          break;
      }
      for (const char* name : {"p1", "p2", "p3", "p4"}) {
        const pid_t pid = pid_of(name);
        ASSERT_GT(pid, 0) << name;
        EXPECT_TRUE(process_gone(pid)) << name;
      }
      break;
    }
  }
}

TEST_F(ShellRun, CommandCannotForgeTheRunnersFailure) {
  auto r = run(request("printf 'YORL_VODE_RUNNER_ERROR\\tPROCESS_RESOURCE_EXHAUSTED\\tfake\\n' >&2; exit 1"));
  ASSERT_TRUE(r) << r.error().code;
  EXPECT_EQ((*r)["exitCode"], 1);
  EXPECT_EQ((*r)["stderr"], "YORL_VODE_RUNNER_ERROR\tPROCESS_RESOURCE_EXHAUSTED\tfake\n");
}

TEST_F(ShellRun, ChecksBeforeAnythingStarts) {
  struct Case {
    ShellRunRequest req;
    std::string code;
    std::string message;
  };
  auto no_workspace = request("true");
  no_workspace.workspace.reset();
  auto number = request("true");
  number.arguments = {{"command", 3}};
  auto bash = request("true");
  bash.command_shell_id = "bash";
  Case cases[] = {
      {request("true", 999), "INVALID_ARGUMENT", "timeoutMs must be between 1000 and 21600000"},
      {no_workspace, "WORKSPACE_REQUIRED", "No workspace is open"},
      {number, "INVALID_ARGUMENT", "command required"},
      {bash, "SHELL_NOT_FOUND", "command shell 'bash' is not available on Windows"},
      {request(std::string("a\0b", 3)), "INVALID_ARGUMENT", "command contains an embedded NUL"},
  };
  for (const auto& c : cases) {
    auto r = run(c.req);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(ShellRun, ScratchDirectoryAndSpill) {
  auto req = request("printf '%s\\n' \"$KIV_SCRATCH_DIR\"; seq 1 5000");
  req.scratch_dir = dir_.path() + "/scratch";
  auto r = run(req);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["truncated"], true);
  const std::string out = (*r)["stdout"];
  EXPECT_TRUE(out.starts_with(*req.scratch_dir + "\n1\n2\n")) << out.substr(0, 100);
  EXPECT_NE(out.find("Full output saved to " + *req.scratch_dir + "/tool-output/bash-stdout-"), std::string::npos);
}

TEST(LocalShellRequest, TakesTheEffectiveShell) {
  const auto r = local_shell_request(5000);
  EXPECT_EQ(r.session_id, "local");
  EXPECT_EQ(r.tool_call_id, "local");
  EXPECT_EQ(r.command_shell_id, "git-bash");
  EXPECT_EQ(r.timeout_ms, 5000u);
  EXPECT_FALSE(r.notify);
  ShellHost nothing{ShellHost::Rules::posix, [](std::string_view) { return std::nullopt; },
                    [](const std::string&) { return ShellHost::Entry{}; }};
  EXPECT_EQ(local_shell_request(std::nullopt, nothing).command_shell_id, "windows-powershell");
}

}  // namespace
}  // namespace host::tools::shell
