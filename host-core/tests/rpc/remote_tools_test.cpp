/*
 * Exercises tool execution from the dispatch of a workspace call to the JSON that answers it:
 * outcomes turned into results, waiting for an abort, cancelling a tool, and the requests that
 * complete, execute or abort a call. Abort slots tie these together: a test keeps the sender or
 * registers the call, lets the abort happen and checks what the signal's holder saw. The request
 * tests share a host state through a fixture and first plant an entry in it under its lock.
 * Parsing of execution targets and the check for paths outside the workspace are tested as plain
 * functions.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "core/records/tool_results.hpp"
#include "rpc/requests/app_requests.hpp"
#include "rpc/pipeline/execution_target.hpp"
#include "rpc/requests/remote_tools.hpp"
#include "rpc/pipeline/workspace_tool_dispatch.hpp"
#include "support/temp_dir.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The fixed ids matter to the callers: expected results below spell out toolCallId c1.
records::ToolsExecuteParams params_for(const std::string& tool, Json args) {
  records::ToolsExecuteParams p;
  p.sessionId = "s1";
  p.toolCallId = "c1";
  p.toolName = tool;
  p.mode = "agent";
  p.args = std::move(args);
  return p;
}

WorkspaceToolCall call_for(const std::string& tool, Json args, const std::string& root, state::AbortSignal signal) {
  WorkspaceToolCall call;
  call.params = params_for(tool, std::move(args));
  call.workspace_root = root;
  // A new view state for every call, so no call sees what an earlier one recorded about a file.
  call.view_state = std::make_shared<tools::hashline::HashlineViewState>();
  call.abort = std::move(signal);
  return call;
}

// A call that began a second ago reports at least that second and no more than has passed
// since: an exact figure would hang on how fast this machine runs the test.
void expect_measured_from(std::uint64_t duration_ms, std::chrono::steady_clock::time_point start) {
  EXPECT_GE(duration_ms, 1000u);
  EXPECT_LE(duration_ms, records::elapsed_ms(start));
}

TEST(ToolOutcome, FailuresCarryTheirCodeDetailsAndDenial) {
  const auto start = std::chrono::steady_clock::now() - 1s;
  auto p = params_for("Edit", {{"path", "a.txt"}});
  // The details deliberately reuse the keys code and error. The merged content must keep the
  // error's own values for both, so X and Y vanish and only liveTag is added.
  tools::ToolError mismatch{"EDIT_TAG_MISMATCH", "stale", Json{{"liveTag", "ABCD"}, {"code", "X"}, {"error", "Y"}}};
  auto r = tool_outcome_to_result(p, std::unexpected(mismatch), start);
  EXPECT_EQ(r.content, (Json{{"code", "EDIT_TAG_MISMATCH"}, {"error", "stale"}, {"liveTag", "ABCD"}}));
  EXPECT_EQ(r.denied, false);
  EXPECT_EQ(r.isError, true);
  expect_measured_from(r.durationMs, start);

  // These two codes set denied, while the tag mismatch above is an error without being a denial.
  for (const char* code : {"PATH_OUTSIDE_WORKSPACE", "TOOL_DENIED"}) {
    auto denied = tool_outcome_to_result(p, std::unexpected(tools::make_tool_error(code, code)), start);
    EXPECT_EQ(denied.denied, true) << code;
  }
  auto good = tool_outcome_to_result(p, Json{{"x", 1}}, start);
  expect_measured_from(good.durationMs, start);
  // The whole object is compared, so this also pins that a success carries no isError or errorCode
  // key. The duration is taken from the result itself because it differs from run to run.
  EXPECT_EQ(records::serialize_tool_call_result(good),
            (Json{{"content", {{"x", 1}}}, {"durationMs", good.durationMs}, {"ok", true}, {"toolCallId", "c1"}}));
}

TEST(ToolOutcome, ErrorResultsNameTheirShell) {
  auto p = params_for("Bash", Json::object());
  const auto start = std::chrono::steady_clock::now() - 1s;
  auto r = records::build_tool_error_result(p, "SHELL_NOT_FOUND", "command shell unavailable", "git-bash", start);
  expect_measured_from(r.durationMs, start);
  // The shell id has to appear twice, beside the content and inside it.
  EXPECT_EQ(records::serialize_tool_call_result(r),
            (Json{{"commandShellId", "git-bash"},
                  {"content", {{"code", "SHELL_NOT_FOUND"}, {"commandShellId", "git-bash"}, {"error", "command shell unavailable"}}},
                  {"durationMs", r.durationMs},
                  {"errorCode", "SHELL_NOT_FOUND"},
                  {"isError", true},
                  {"ok", false},
                  {"toolCallId", "c1"}}));
}

TEST(AbortWait, CompletesOnAbortAndOnlyOnAbort) {
  auto [sender, signal] = state::make_abort_slot(true);
  // The slot starts out aborted and the empty stop token can never fire, so this returns only if
  // an abort made before the wait is noticed.
  EXPECT_TRUE(wait_for_tool_abort(&signal, {}));

  auto [live_sender, live] = state::make_abort_slot(false);
  std::stop_source stop;
  auto waiting = std::async(std::launch::async, [&, s = live] { return wait_for_tool_abort(&s, stop.get_token()); });
  // A timeout here shows the wait is still blocked. A slow machine cannot make this check fail,
  // since a late thread also counts as not ready.
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  live_sender.abort();
  EXPECT_TRUE(waiting.get());

  // Without a slot only the stop ends the wait.
  std::stop_source none;
  auto never = std::async(std::launch::async, [&] { return wait_for_tool_abort(nullptr, none.get_token()); });
  EXPECT_EQ(never.wait_for(50ms), std::future_status::timeout);
  // The stop must come before get, and even before the future is destroyed: a future from
  // std::async blocks in its destructor until its thread ends.
  none.request_stop();
  EXPECT_FALSE(never.get());
}

// A file system whose canonicalisation waits until the test lets it go: a Read that hangs.
class GatedFs : public fs::Filesystem {
 public:
  void open_gate() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Gives up after five seconds and returns false, so a Read that never reaches canonical fails
  // the test instead of hanging it.
  bool entered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return entered_; });
  }
  Result<std::string> canonical(const std::string& path) override {
    std::unique_lock lk(mu_);
    // Announced before parking, and the wait below releases the mutex, so entered can take it
    // while this thread is held. One condition variable serves both flags, hence the predicates
    // and notify_all.
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
    return real_.canonical(path);
  }
  // From here on every operation goes straight to the real file system; canonical alone can block.
  Result<std::string> read_file(const std::string& p, bool f) override { return real_.read_file(p, f); }
  Result<std::string> read_range(const std::string& p, std::uint64_t o, std::uint64_t l) override {
    return real_.read_range(p, o, l);
  }
  Result<std::unique_ptr<fs::WritableFile>> open_write(const std::string& p, bool t, bool f) override {
    return real_.open_write(p, t, f);
  }
  Status truncate(const std::string& p, std::uint64_t s) override { return real_.truncate(p, s); }
  Status rename(const std::string& a, const std::string& b) override { return real_.rename(a, b); }
  Status unlink(const std::string& p) override { return real_.unlink(p); }
  Status remove_dir(const std::string& p) override { return real_.remove_dir(p); }
  Status mkdir(const std::string& p) override { return real_.mkdir(p); }
  Status sync_dir(const std::string& p) override { return real_.sync_dir(p); }
  Result<std::vector<fs::DirEntry>> list_dir(const std::string& p) override { return real_.list_dir(p); }
  fs::FileInfo stat(const std::string& p, bool f) override { return real_.stat(p, f); }
  Result<std::unique_ptr<fs::ReadableFile>> open_read(const std::string& p, bool f) override {
    return real_.open_read(p, f);
  }
  Result<std::unique_ptr<fs::WritableFile>> create_new(const std::string& p) override { return real_.create_new(p); }
  Status remove_tree(const std::string& p) override { return real_.remove_tree(p); }
  Status set_mode(const std::string& p, unsigned m) override { return real_.set_mode(p, m); }
  Status link(const std::string& a, const std::string& b) override { return real_.link(a, b); }
  Result<std::string> read_link(const std::string& p) override { return real_.read_link(p); }
  Status symlink(const std::string& t, const std::string& p) override { return real_.symlink(t, p); }

 private:
  fs::Filesystem& real_ = fs::real();
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false, entered_ = false;
};

TEST(WorkspaceDispatch, AnAbortEndsARunningReadAtOnce) {
  test::TempDir ws;
  test::write_all(ws / "a.txt", "a\n");
  // Outlives the test: the abandoned Read still runs in it after the answer.
  static GatedFs* gated = new GatedFs();
  auto [sender, signal] = state::make_abort_slot(false);
  WorkspaceToolCall call = call_for("Read", {{"path", "a.txt"}}, ws.path(), signal);
  call.fs = gated;
  // The call is moved from on the other thread, so the test must not touch it after this line.
  auto running = std::async(std::launch::async, [&] { return dispatch_workspace_tool(tools::find_tool("Read"), std::move(call)); });
  // Aborting earlier could catch the call before it starts, which is a different path; waiting
  // until the Read is parked makes sure a running one is cut off.
  ASSERT_TRUE(gated->entered());
  sender.abort();
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(running.get());  // aborted; the Read is still parked in the file system
  // The gate stays shut: a released Read could still be running while the process exits.
}

TEST(WorkspaceDispatch, AWriteThatStartedAnswersItsRealResult) {
  test::TempDir ws;
  auto [sender, signal] = state::make_abort_slot(false);
  WorkspaceToolCall call = call_for("Write", {{"path", "w.txt"}, {"content", "x"}}, ws.path(), signal);
  // Passed without a move, because the same call is dispatched again below.
  auto r = dispatch_workspace_tool(tools::find_tool("Write"), call);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  // The first result is already in hand, so this abort can only affect the next dispatch, whose
  // call still carries the same signal.
  sender.abort();
  call.params.toolCallId = "c2";
  EXPECT_FALSE(dispatch_workspace_tool(tools::find_tool("Write"), call));  // aborted before it started: nothing runs
}

class RemoteToolRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = state::build_host_state(dir.path());
    ASSERT_TRUE(built);
    state = std::make_shared<state::SharedState>(std::move(*built));
    app_rpc::register_app_methods(table);
    remote_tools_rpc::register_remote_tool_methods(table);
    // Part of the set-up, so each test begins with the handshake done; a fatal failure here makes
    // gtest skip the test body.
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}));
  }
  RpcResult call(const std::string& method, Json params) {
    // The context is new for each request but the state handle is shared, so what one call leaves
    // in the state is there for the next.
    RequestContext ctx{state, {}, {}};
    return dispatch_request(table, ctx, method, std::move(params));
  }

  // Members are destroyed in reverse order: the fixture lets go of the state before the folder the
  // state was built on is removed.
  test::TempDir dir, ws;
  MethodTable table;
  state::StateHandle state;
};

TEST_F(RemoteToolRequests, CompleteDeliversOnceEvenNull) {
  std::shared_ptr<state::RemoteReply> slot;
  {
    // The guard ends with this block, so the state is unlocked again before the request needs it.
    auto guard = state->lock();
    slot = state::park_remote_tool_request(**guard, "r1");
  }
  EXPECT_EQ(call("tools.remoteComplete", {{"requestId", "r1"}, {"result", nullptr}}).value(), (Json{{"ok", true}}));
  // The deadline is already now, so the reply has to be there without waiting, and a delivered
  // null must count as an answer.
  EXPECT_EQ(slot->wait({}, std::chrono::steady_clock::now()), Json(nullptr));
  // The first completion used up r1, so a second one finds nothing parked and is refused.
  auto again = call("tools.remoteComplete", {{"requestId", "r1"}, {"result", 1}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code, 1007);
}

TEST_F(RemoteToolRequests, ASecondCallWithTheSameKeyIsBusy) {
  state::AbortSignal live;
  {
    auto guard = state->lock();
    // Registers the key without running a tool, which keeps the call live for as long as the test
    // needs and makes the clash below independent of timing.
    auto registered = state::register_tool_call(**guard, "s1", "c1");
    ASSERT_TRUE(registered);
    live = std::move(*registered);
  }
  auto busy = call("tools.workspaceExecute", {{"sessionId", "s1"}, {"toolCallId", "c1"}, {"path", ws.path()},
                                              {"toolName", "Read"}, {"args", {{"path", "x"}}}});
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code, 1008);
  EXPECT_EQ(busy.error().error_code(), "TOOL_BUSY");
  EXPECT_EQ(busy.error().message, "tool already executing");
  // The abort reaches the live call.
  EXPECT_EQ(call("tools.workspaceAbort", {{"sessionId", "s1"}, {"toolCallId", "c1"}}).value(),
            (Json{{"aborted", true}, {"found", true}, {"ok", true}, {"queued", false}}));
  EXPECT_TRUE(live.aborted());
}

TEST(ExecutionTarget, RemoteWorkspaceAndOutsidePaths) {
  Json host{{"id", "s"}, {"execution", {{"kind", "host"}, {"hostKey", "k"}, {"workingDir", "/srv/w"}}}};
  // The working directory reappears as path, next to the host key.
  EXPECT_EQ(remote_tools::parse_execution_target(host)["remoteWorkspace"], (Json{{"hostKey", "k"}, {"path", "/srv/w"}}));
  // A local target, a missing workingDir and one that is not a string each leave the session
  // unchanged.
  for (const Json& execution : {Json{{"kind", "local"}}, Json{{"kind", "host"}, {"hostKey", "k"}},
                                Json{{"kind", "host"}, {"hostKey", "k"}, {"workingDir", 3}}}) {
    Json s{{"execution", execution}};
    EXPECT_EQ(remote_tools::parse_execution_target(s), s) << execution.dump();
  }

  const std::optional<std::string> ws = "/srv/w";
  EXPECT_FALSE(read_file_tool_path(ws, tools::find_tool("Bash"), {{"path", "/etc"}}));
  EXPECT_FALSE(read_file_tool_path(ws, tools::find_tool("Read"), {{"path", 3}}));
  EXPECT_FALSE(read_file_tool_path(std::nullopt, tools::find_tool("Read"), {{"path", "/etc"}}));
  // Relative paths start at the workspace: /srv/w/a/../../x resolves to /srv/x, which is outside,
  // so a path is returned.
  EXPECT_TRUE(read_file_tool_path(ws, tools::find_tool("Grep"), {{"path", "a/../../x"}}));
  EXPECT_FALSE(read_file_tool_path(ws, tools::find_tool("Edit"), {{"path", "/srv/./w/./a"}}));
  // The text /srv/wx begins with /srv/w but names a sibling folder, so a bare prefix comparison
  // would wrongly take it as inside.
  EXPECT_TRUE(read_file_tool_path(ws, tools::find_tool("Write"), {{"path", "/srv/wx/a"}}));
}

}  // namespace
}  // namespace host::rpc
