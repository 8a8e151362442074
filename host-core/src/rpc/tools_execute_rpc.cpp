/*
 * Runs tool calls and aborts them. tools_execute fills a ToolCall step by step, and any check on
 * the way may end the request before execute_tool_call is reached. It takes the state lock in
 * short blocks and not for the whole call, so the state can change from one block to the next. A
 * registered call is known by its session id and tool call id, the same pair tools_abort uses to
 * find it.
 */
#include "rpc/tools_execute_rpc.hpp"

#include "records/tool_results.hpp"
#include "rpc/command_shells_rpc.hpp"
#include "rpc/lines.hpp"
#include "rpc/params.hpp"
#include "rpc/session_lookups.hpp"
#include "rpc/tool_path_policy.hpp"
#include "rpc/tool_pipeline.hpp"
#include "sessions/rows.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/shell/run.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kBusyMessage = "another Bash call is already active for this tool call ID";

RpcResult encoded(const records::ToolCallResult& result) { return records::serialize_tool_call_result(result); }

// Frees the call's registry key however the request ends, its budget run out included.
class CompletionGuard {
 public:
  // The guard keeps its own handle and ids, so its destructor needs nothing from the request.
  CompletionGuard(const state::StateHandle& state, std::string session_id, std::string tool_call_id)
      : state_(state), session_id_(std::move(session_id)), tool_call_id_(std::move(tool_call_id)) {}
  ~CompletionGuard() {
    auto guard = state_->lock();  // without the request's stop: the key must be freed
    if (guard) state::complete_tool_call(**guard, session_id_, tool_call_id_);
  }

 private:
  state::StateHandle state_;
  std::string session_id_;
  std::string tool_call_id_;
};

RpcResult tools_execute(Call& call, const Json& raw) {
  RequestContext& req = call.ctx;
  // Taken before decoding, so that time measured from it covers the whole handling of the request.
  const state::Instant started = state::monotonic_now();
  auto decoded = records::decode_value<records::ToolsExecuteParams>(raw);
  if (!decoded) return std::unexpected(to_rpc_error(Error::invalid_params(decoded.error())));
  ToolCall ctx(req, std::move(*decoded), started);
  // The decoded value has been moved into ctx, so parameters must be read from there and no longer
  // from decoded.
  const records::ToolsExecuteParams& p = ctx.params;
  const tools::ToolEntry& tool = tools::find_tool(p.toolName);
  const bool shell = tool.kind == tools::ToolKind::shell;
  ctx.effective_timeout_ms = p.timeoutMs;
  // Only shell tools get a default. A shell call that asks for 5000 keeps 5000, and another tool
  // without a timeout stays without one.
  if (shell && !p.timeoutMs) ctx.effective_timeout_ms = tools::shell::kDefaultShellTimeoutMs;

  // The refusal travels as an ordinary reply that holds a tool error, not as an RPC error. It is
  // decided before any lock is taken.
  if (p.toolPolicy && *p.toolPolicy == "voice-read-only" && !tool.voice_read_only) {
    records::ToolCallResult refused = records::make_error_content_result(
        p, "VOICE_READ_ONLY", "voice sessions only allow read-only tools", true, started);
    return encoded(refused);
  }

  {
    // The braces release the lock before the next check asks for it again.
    auto guard = req.lock_state();
    if (!guard) return std::unexpected(to_rpc_error(guard.error()));
    auto execution = find_session_execution(**guard, p.sessionId);
    if (!execution) return std::unexpected(to_rpc_error(execution.error()));
    ctx.execution = *execution;
  }
  // This has to follow the block above, which sets ctx.execution. Remote sessions skip the local
  // shell check.
  if (shell && !ctx.remote()) {
    auto guard = req.lock_state();
    if (!guard) return std::unexpected(to_rpc_error(guard.error()));
    auto refused = check_command_shell(**guard, ctx);
    if (!refused) return std::unexpected(to_rpc_error(refused.error()));
    // An empty inner value means go on. A filled one is a finished reply and is returned as it is;
    // the memory check below works the same way.
    if (*refused) return std::move(**refused);
  }
  {
    auto guard = req.lock_state();
    if (!guard) return std::unexpected(to_rpc_error(guard.error()));
    if ((*guard)->shutting_down.load()) return std::unexpected(shutting_down());
    auto mode = sessions::get_session_mode((*guard)->db, p.sessionId);
    if (!mode) return std::unexpected(wrap_internal_error(mode.error()));
    if (!*mode) return std::unexpected(to_rpc_error(Error::session_not_found("session not found")));
    ctx.session_mode = **mode;
  }
  {
    auto guard = req.lock_state();
    if (!guard) return std::unexpected(to_rpc_error(guard.error()));
    auto refused = guard_memory_write(**guard, p);
    if (!refused) return std::unexpected(to_rpc_error(refused.error()));
    if (*refused) return std::move(**refused);
  }
  if (ctx.remote() || tool.registered) {
    auto guard = req.lock_state();
    if (!guard) return std::unexpected(to_rpc_error(guard.error()));
    auto slot = state::register_tool_call(**guard, p.sessionId, p.toolCallId);
    if (!slot) {
      const std::string& code = slot.error();
      const std::string_view message = code == "TOOL_BUSY" ? kBusyMessage : std::string_view("host is shutting down");
      // Returning here, before the completion guard exists, matters for a busy key: the guard's
      // destructor would otherwise free the key of the call that is still running.
      return encoded(records::build_tool_error_result(p, code, message, ctx.command_shell_id, started));
    }
    ctx.slot = std::move(*slot);
  }
  CompletionGuard completion(req.state, p.sessionId, p.toolCallId);
  return execute_tool_call(ctx);
}

Reply tools_abort(Call& call, const Json& params) {
  auto session_id = clone_optional_text(params, "sessionId");
  if (!session_id) return std::unexpected(missing("sessionId"));
  auto tool_call_id = clone_optional_text(params, "toolCallId");
  if (!tool_call_id) return std::unexpected(missing("toolCallId"));
  state::HostState& host = call.host();
  // Both steps are tried whatever the first one finds, so a pending permission request and the
  // call itself are each dealt with.
  const bool cancelled = state::cancel_permission_request(host, *session_id, *tool_call_id);
  const state::AbortOutcome outcome = state::abort_tool_call(host, *session_id, *tool_call_id);
  auto summary = sessions::get_session_summary(host.db, *session_id);
  if (!summary) return std::unexpected(Error::internal(summary.error().message));
  if (*summary) {
    auto execution = require_session_execution(host, *session_id);
    if (!execution) return std::unexpected(execution.error());
    // The remote side is told only if the session exists and has an execution entry, and this does
    // not depend on whether a call was found here.
    if (*execution)
      send_notification(call.ctx.outbound, "tools.remoteAbort",
                        Json{{"sessionId", *session_id}, {"toolCallId", *tool_call_id}});
  }
  // An abort that was only recorded gives found false, queued true and aborted true. With nothing
  // cancelled, signalled or recorded, all three are false while ok stays true.
  const bool found = cancelled || outcome.signalled;
  return Json{{"ok", true}, {"found", found}, {"queued", outcome.recorded}, {"aborted", found || outcome.recorded}};
}

}  // namespace

void register_tool_execution_methods(MethodTable& table) {
  // The dispatcher must not hold the lock, since tools_execute takes it several times and its
  // completion guard takes it once more at the end.
  table.add<RawParams>("tools.execute", {.lock = Lock::not_taken, .budget = BudgetRule::tool_timeout},
                       [](Call& call, const RawParams& p) { return tools_execute(call, p.value); });
  table.add<RawParams>("tools.abort", {}, [](Call& call, const RawParams& p) { return tools_abort(call, p.value); });
}

}  // namespace host::rpc
