// Tool calls the shell runs for the host: plug-in and MCP tools, and every ordinary tool of
// a session bound to a remote host. A one-shot reply slot waits in the HostState under a
// fresh id while the shell works.
#include <limits>
#include <thread>

#include "core/base/ids.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/pipeline/tool_pipeline.hpp"
#include "rpc/pipeline/workspace_tool_dispatch.hpp"
#include "tools/catalog/catalog.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using std::chrono::milliseconds;

// Used when the call carries no timeoutMs; a plug-in call that does carry one waits exactly that
// long, with no slack added.
inline constexpr std::uint64_t kPluginWaitMs = 150000;
inline constexpr std::uint64_t kRemoteSlackMs = 15000;
// Covers remote tools other than the shell when the call names no timeout. A shell call without
// one waits 60000 + 15000 = 75000 ms instead.
inline constexpr std::uint64_t kRemoteDefaultWaitMs = 135000;
inline constexpr std::uint64_t kRemoteBashTimeoutMs = 60000;

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Saturates instead of overflowing the clock: a wait that reaches or passes the time left before
// Instant::max() becomes Instant::max(). Callers may therefore pass the largest uint64, as
// dispatch_remote_tool does when its slack would wrap.
state::Instant deadline_in(std::uint64_t ms) {
  const auto now = state::monotonic_now();
  const auto room = std::chrono::duration_cast<milliseconds>(state::Instant::max() - now).count();
  if (ms >= static_cast<std::uint64_t>(room)) return state::Instant::max();
  return now + milliseconds(ms);
}

records::ToolCallResult failed(const ToolCall& ctx, std::string_view code, std::string_view message,
                               state::Instant start) {
  return records::make_failed_tool_result(ctx.params, code, message, start);
}

// ok, content and errorCode of the shell's reply.
void take_reply(records::ToolCallResult& r, const Json& reply, bool ok) {
  r.ok = ok;
  r.isError = !ok;
  r.content = reply.contains("content") ? reply["content"] : Json(nullptr);
  if (!ok) {
    // An errorCode that is absent or not a string, such as 42, becomes TOOL_FAILED, so a failed
    // result always carries a code.
    auto code = reply.find("errorCode");
    r.errorCode = code != reply.end() && code->is_string() ? code->get<std::string>() : "TOOL_FAILED";
  }
}

}  // namespace

records::ToolCallResult dispatch_plugin_tool(ToolCall& ctx) {
  const records::ToolsExecuteParams& p = ctx.params;
  const std::uint64_t limit = p.timeoutMs.value_or(kPluginWaitMs);
  const state::Instant start = state::monotonic_now();
  const std::string execution_id = base::new_random_uuid();
  std::shared_ptr<state::RemoteReply> slot;
  {
    // The slot is parked before the notification goes out, so even an immediate reply finds it.
    // The lock ends with this block and is not held through the wait, which can last minutes.
    auto guard = ctx.req.state->lock();
    slot = state::park_plugin_execution(**guard, execution_id);
  }
  send_notification(ctx.req.outbound, "plugins.execute",
                    Json{{"executionId", execution_id},
                         {"sessionId", p.sessionId},
                         {"turnId", text_or_null(p.turnId)},
                         {"toolCallId", p.toolCallId},
                         {"toolName", p.toolName},
                         {"args", p.args},
                         {"mode", ctx.session_mode},
                         {"planSafeActions", p.planSafeActions ? Json(*p.planSafeActions) : Json(nullptr)}});
  // An empty reply means that the deadline passed, the request was stopped or the slot gave up;
  // all of these answer TOOL_TIMEOUT below.
  auto reply = slot->wait(ctx.req.stop, deadline_in(limit));
  records::ToolCallResult r;
  r.toolCallId = p.toolCallId;
  if (!reply) {
    {
      // Nobody waits on this id any more, so its entry is removed rather than left behind in the
      // HostState.
      auto guard = ctx.req.state->lock();
      state::take_plugin_execution(**guard, execution_id);
    }
    r = failed(ctx, "TOOL_TIMEOUT", "plugin tool dispatch timed out or no desktop runner is attached", start);
    return r;
  }
  // A reply that is no object is treated as an empty one: ok is false, content null and the code
  // TOOL_FAILED.
  auto ok = reply->is_object() ? reply->find("ok") : reply->end();
  take_reply(r, reply->is_object() ? *reply : Json::object(), ok != reply->end() && ok->is_boolean() && ok->get<bool>());
  r.durationMs = records::elapsed_ms(start);
  return r;
}

records::ToolCallResult dispatch_remote_tool(ToolCall& ctx) {
  const records::ToolsExecuteParams& p = ctx.params;
  const state::Instant start = state::monotonic_now();
  if (!is_workspace_tool_routed(*ctx.tool))
    return failed(ctx, "CAPABILITY_UNAVAILABLE", "tool is unavailable for a remote workspace", start);
  // Checked before anything is parked or sent, so a call that is already aborted leaves no slot
  // and starts no remote work.
  if (ctx.aborted()) return failed(ctx, "TOOL_ABORTED", "tool aborted", start);
  const std::string request_id = base::new_random_uuid();
  std::shared_ptr<state::RemoteReply> slot;
  {
    auto guard = ctx.req.state->lock();
    slot = state::park_remote_tool_request(**guard, request_id);
  }
  send_notification(ctx.req.outbound, "tools.remoteExecute",
                    Json{{"requestId", request_id},
                         {"sessionId", p.sessionId},
                         {"turnId", text_or_null(p.turnId)},
                         {"toolCallId", p.toolCallId},
                         {"toolName", p.toolName},
                         {"args", p.args},
                         {"remoteWorkspace", {{"host_key", ctx.execution->hostKey}, {"path", ctx.execution->workingDir}}},
                         {"timeoutMs", p.timeoutMs ? Json(*p.timeoutMs) : Json(nullptr)},
                         {"expectedCommandShellId", text_or_null(p.expectedCommandShellId)},
                         {"expectedCommandShellDialect", text_or_null(p.expectedCommandShellDialect)}});
  // The 60000 ms default shapes only the wait here. The notification above still carries a null
  // timeoutMs when the call gave none.
  std::optional<std::uint64_t> timeout = p.timeoutMs;
  if (!timeout && ctx.tool->kind == tools::ToolKind::shell) timeout = kRemoteBashTimeoutMs;
  std::uint64_t wait_ms = kRemoteDefaultWaitMs;
  // The slack keeps the host waiting past the tool's own limit: a timeoutMs of 30000 waits 45000
  // ms. The comparison comes before the addition, which would otherwise wrap to a tiny wait.
  if (timeout)
    wait_ms = *timeout > std::numeric_limits<std::uint64_t>::max() - kRemoteSlackMs
                  ? std::numeric_limits<std::uint64_t>::max()
                  : *timeout + kRemoteSlackMs;

  // The abort of the call wakes the wait by stopping it.
  std::stop_source wake;
  std::stop_callback on_budget(ctx.req.stop, [&wake] { wake.request_stop(); });
  // Declared after `wake`, which its thread uses by reference. It is destroyed first, and a
  // jthread's destructor requests stop and joins, so the thread never touches a dead `wake`.
  std::jthread on_abort;
  if (ctx.slot) {
    on_abort = std::jthread([&wake, signal = *ctx.slot](std::stop_token st) {
      if (wait_for_tool_abort(&signal, st)) wake.request_stop();
    });
  }
  auto reply = slot->wait(wake.get_token(), deadline_in(wait_ms));
  {
    // Runs whether or not a reply came, so each path past the wait leaves no entry under this id.
    auto guard = ctx.req.state->lock();
    state::take_remote_tool_request(**guard, request_id);
  }
  if (!reply) {
    // Abort and timeout both end the wait without a reply, so the flag decides which code is
    // answered. A reply that did arrive is used even if an abort came at the same moment.
    const bool aborted = ctx.aborted();
    send_notification(ctx.req.outbound, "tools.remoteAbort", Json{{"sessionId", p.sessionId}, {"toolCallId", p.toolCallId}});
    return aborted ? failed(ctx, "TOOL_ABORTED", "tool aborted", start)
                   : failed(ctx, "TOOL_TIMEOUT", "remote tool timed out or disconnected", start);
  }
  const Json body = reply->is_object() ? *reply : Json::object();
  auto ok = body.find("ok");
  // Stricter than the plug-in path: a missing or non-boolean ok is an invalid result, not a failed
  // tool. Content must be present as well, though it may be null.
  if (ok == body.end() || !ok->is_boolean())
    return failed(ctx, "INVALID_REMOTE_RESULT", "remote tool result is invalid", start);
  if (!body.contains("content")) return failed(ctx, "INVALID_REMOTE_RESULT", "remote tool content is missing", start);
  records::ToolCallResult r;
  r.toolCallId = p.toolCallId;
  take_reply(r, body, ok->get<bool>());
  if (auto shell = body.find("commandShellId"); shell != body.end() && shell->is_string())
    r.commandShellId = shell->get<std::string>();
  r.durationMs = records::elapsed_ms(start);
  return r;
}

}  // namespace host::rpc
