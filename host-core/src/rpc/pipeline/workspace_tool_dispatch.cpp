/*
 * Runs one file or shell tool in a local folder and turns its outcome into a ToolCallResult.
 * dispatch_workspace_tool picks one of three ways: a shell command that an abort drops, a writing
 * tool run to its end on the calling thread, or a read-only tool raced on a thread of its own. The
 * waits for an abort go through wait_for_tool_abort, whose stop token lets the helper threads be
 * joined. An empty optional tells the caller that there is no result to report, while tool
 * failures come back as results.
 */
#include "rpc/pipeline/workspace_tool_dispatch.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "rpc/transport/lines.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/file_dispatch/file_dispatch.hpp"
#include "tools/shell/run.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// A read-only tool's run on its own thread; the request thread waits for it or the abort.
struct RaceState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<tools::ToolResult<Json>> outcome;
  bool aborted = false;
};

std::optional<tools::ToolResult<Json>> race_against_abort(tools::FileToolRequest request, const WorkspaceToolCall& call) {
  auto race = std::make_shared<RaceState>();
  // A run that lost the race ends what it started (a search program) instead of running on.
  std::stop_source lost;
  request.context.stop = lost.get_token();
  // Detached, so a slow tool can't hold up the answer to an abort. The request holds a bare
  // pointer to the tool entry, which must therefore outlive this thread and not just the call.
  std::thread([race, request = std::move(request)] {
    auto outcome = run_file_tool_guarded(request);
    {
      std::lock_guard lk(race->mu);
      race->outcome = std::move(outcome);
    }
    race->cv.notify_all();
  }).detach();

  std::jthread watcher([race, signal = call.abort](std::stop_token st) {
    if (!wait_for_tool_abort(&signal, st)) return;
    {
      std::lock_guard lk(race->mu);
      race->aborted = true;
    }
    race->cv.notify_all();
  });
  // Declared after `watcher` on purpose: the lock is released before the watcher is joined. In the
  // opposite order the join could wait for a watcher that is itself waiting for `mu`.
  std::unique_lock lk(race->mu);
  race->cv.wait(lk, call.stop, [&] { return race->outcome.has_value() || race->aborted; });
  // The outcome is looked at first, so a run that finished just as the abort came in still
  // delivers its result.
  if (!race->outcome) {
    lost.request_stop();
    return std::nullopt;  // aborted, or the request's budget ran out
  }
  return std::move(race->outcome);
}

// A Bash call in the workspace. An abort of the call or the end of the request's budget
// drops the run, which kills the runner's whole process group.
std::optional<records::ToolCallResult> run_bash(const WorkspaceToolCall& call, Clock::time_point start) {
  tools::shell::ShellRunRequest request;
  request.timeout_ms = call.timeout_ms;
  request.session_id = call.params.sessionId;
  request.tool_call_id = call.params.toolCallId;
  request.command_shell_id = call.command_shell_id.value_or("");
  request.notify = [out = call.outbound](std::string_view method, const Json& params) {
    send_notification(out, method, params);
  };
  request.arguments = call.params.args;
  request.workspace = call.workspace_root;

  std::stop_source drop;
  std::stop_callback on_budget(call.stop, [&drop] { drop.request_stop(); });
  // Joined before `drop` goes away, as it is declared later; its own stop token ends the wait when
  // no abort comes.
  std::jthread on_abort([&drop, signal = call.abort](std::stop_token st) {
    if (wait_for_tool_abort(&signal, st)) drop.request_stop();
  });
  auto outcome = tools::shell::run_shell_command(request, drop.get_token());
  // An abort discards the outcome even if the command had already ended. The end of the budget is
  // not tested here, so in that case whatever the run returned becomes the result.
  if (call.abort.aborted()) return std::nullopt;

  records::ToolCallResult result = tool_outcome_to_result(call.params, outcome, start);
  if (outcome) {
    // A run that worked can still be a failed command: exitCode 2, or none at all, gives ok false
    // and TOOL_FAILED, while the content with the command's output stays.
    const auto code = outcome->find("exitCode");
    if (code == outcome->end() || *code != 0) {
      result.ok = false;
      result.isError = true;
      result.errorCode = "TOOL_FAILED";
    }
  }
  result.commandShellId = request.command_shell_id;
  return result;
}

}  // namespace

tools::ToolResult<Json> run_file_tool_guarded(const tools::FileToolRequest& request) {
  return run_file_tool_guarded(*request.tool, request.tool_name, request.context, request.args);
}

tools::ToolResult<Json> run_file_tool_guarded(const tools::ToolEntry& tool, std::string_view tool_name,
                                              const tools::FileToolContext& context, const Json& args) {
  // Exceptions must stop here, since one that left the detached thread of race_against_abort would
  // end the whole process.
  try {
    return tools::run_file_tool(tool, tool_name, context, args);
  } catch (const std::exception& e) {
    return std::unexpected(tools::make_tool_error("INTERNAL", std::string("tool task failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(tools::make_tool_error("INTERNAL", "tool task failed: unknown failure"));
  }
}

bool is_workspace_tool_routed(const tools::ToolEntry& tool) {
  return tool.kind == tools::ToolKind::file || tool.kind == tools::ToolKind::shell;
}

bool wait_for_tool_abort(const state::AbortSignal* signal, std::stop_token stop) {
  if (signal) {
    for (;;) {
      // The version is read before the flag, so an abort that lands between the check and the wait
      // is measured against the older version and not slept through.
      const auto seen = signal->version();
      if (signal->aborted()) return true;
      auto wake = signal->wait_changed(seen, stop);
      if (wake == state::AbortSignal::Wake::Stopped) return false;
      if (wake == state::AbortSignal::Wake::Closed) {
        if (signal->aborted()) return true;
        break;  // nobody can abort it any more
      }
    }
  }
  // Reached with no signal or a closed one. The predicate is never true, so only `stop` ends this
  // wait; a token that can't be stopped would block the thread for good.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lk(mu);
  cv.wait(lk, stop, [] { return false; });
  return false;
}

records::ToolCallResult tool_outcome_to_result(const records::ToolsExecuteParams& params,
                                               const tools::ToolResult<Json>& outcome, Clock::time_point start) {
  records::ToolCallResult r;
  r.toolCallId = params.toolCallId;
  if (outcome) {
    r.ok = true;
    r.content = *outcome;
    r.durationMs = records::elapsed_ms(start);
    return r;
  }
  const auto& error = outcome.error();
  std::string code = error.code;
  Json content = Json::object();
  // The details' own code and error are left out because both names are set below from the final
  // code and the message.
  for (const auto& [name, value] : error.details.items())
    if (name != "code" && name != "error") content[name] = value;
  if (code == "READ_PATH_IS_DIRECTORY") {
    code = "INVALID_ARGUMENT";
    Json path = params.args.is_object() && params.args.contains("path") ? params.args["path"] : Json(nullptr);
    content["suggestedTool"] = "Glob";
    content["suggestedArgs"] = Json{{"path", path}, {"pattern", "**/*"}};
  }
  content["code"] = code;
  content["error"] = error.message;
  r.isError = true;
  r.content = std::move(content);
  r.denied = code == "PATH_OUTSIDE_WORKSPACE" || code == "TOOL_DENIED";
  r.errorCode = code;
  r.durationMs = records::elapsed_ms(start);
  return r;
}

std::optional<records::ToolCallResult> dispatch_workspace_tool(const tools::ToolEntry& tool, WorkspaceToolCall call) {
  const auto start = Clock::now();
  const auto& name = call.params.toolName;
  if (tool.kind == tools::ToolKind::shell) return run_bash(call, start);
  tools::FileToolContext context{call.fs, call.workspace_root, std::nullopt, false,
                                 tools::hashline::ViewContext{call.params.sessionId, call.view_state}, call.data_dir, {}};
  if (tool.writes_files) {
    // The last point at which an abort can prevent the write; after it neither the abort nor the
    // budget is consulted here.
    if (call.abort.aborted()) return std::nullopt;
    // Run here to its end, on the arguments where they lie: a Write's content is not copied.
    return tool_outcome_to_result(call.params, run_file_tool_guarded(tool, name, context, call.params.args), start);
  }
  auto outcome = race_against_abort(tools::FileToolRequest{&tool, name, std::move(context), call.params.args}, call);
  if (!outcome) return std::nullopt;
  return tool_outcome_to_result(call.params, *outcome, start);
}

}  // namespace host::rpc
