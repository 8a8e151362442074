#include "rpc/requests/tools_execute_requests.hpp"

#include "core/records/tool_answers.hpp"
#include "core/records/tool_results.hpp"
#include "rpc/pipeline/command_shell.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/requests/scheduled_tools.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "rpc/pipeline/tool_path_policy.hpp"
#include "rpc/pipeline/tool_pipeline.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/vocabulary.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/shell/run.hpp"

namespace host::rpc::tools_execute_rpc {
namespace {

using Json = nlohmann::json;

struct ToolCallKey {
  std::string session_id;
  std::string tool_call_id;
};

}  // namespace
}  // namespace host::rpc::tools_execute_rpc

template <>
struct host::records::RecordTraits<host::rpc::tools_execute_rpc::ToolCallKey> {
  using R = host::rpc::tools_execute_rpc::ToolCallKey;
  static constexpr std::string_view name = "ToolCallKey";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("toolCallId", &R::tool_call_id),
  };
};

namespace host::rpc::tools_execute_rpc {
namespace {

constexpr std::string_view kBusyMessage = "another Bash call is already active for this tool call ID";

Reply encoded(const records::ToolCallResult& result) { return records::serialize_tool_call_result(result); }

// Frees the call's registry key however the request ends, its budget run out included,
// unless the call's last step already did under its own lock.
class CompletionGuard {
 public:
  CompletionGuard(const state::StateHandle& state, ToolCall& call) : state_(state), call_(call) {}
  ~CompletionGuard() {
    if (call_.completed()) return;
    auto guard = state_->lock();  // without the request's stop: the key must be freed
    call_.complete(**guard);
  }

 private:
  state::StateHandle state_;
  ToolCall& call_;
};

// The session row, once: a live row gives the binding and the mode; without one, the mode
// of a deleted row still lets the call reach the gate, which then refuses the session.
Status read_session(state::HostState& host, ToolCall& ctx) REQUIRES(host_state_lock) {
  auto summary = sessions::get_session_summary(host.db, ctx.params.sessionId);
  if (!summary) return std::unexpected(std::move(summary.error()).as_internal());
  ctx.session = std::move(*summary);
  if (ctx.session) ctx.execution = session_execution_binding(*ctx.session);
  return {};
}

Result<std::string> session_mode(state::HostState& host, const ToolCall& ctx) REQUIRES(host_state_lock) {
  if (ctx.session) return sessions::normalize_session_mode(ctx.session->mode);
  auto mode = sessions::get_session_mode(host.db, ctx.params.sessionId);
  if (!mode) return std::unexpected(std::move(mode.error()).as_internal());
  if (!*mode) return std::unexpected(Error::session_not_found("session not found"));
  return std::move(**mode);
}

// The entry gates in the order the calls meet them; an answer when one of them ends the call.
std::optional<Reply> admit(state::HostState& host, ToolCall& ctx) REQUIRES(host_state_lock) {
  const records::ToolsExecuteParams& p = ctx.params;
  const bool shell = ctx.tool->kind == tools::ToolKind::shell;
  if (auto read = read_session(host, ctx); !read) return std::unexpected(read.error());
  if (shell && !ctx.remote()) {
    auto refused = check_command_shell(host, ctx);
    if (!refused) return std::unexpected(refused.error());
    if (*refused) return std::move(**refused);
  }
  if (host.shutting_down.load()) return std::unexpected(host_shutting_down());
  auto mode = session_mode(host, ctx);
  if (!mode) return std::unexpected(mode.error());
  ctx.session_mode = std::move(*mode);
  auto refused = guard_memory_write(host, ctx);
  if (!refused) return std::unexpected(refused.error());
  if (*refused) return std::move(**refused);
  if (ctx.remote() || ctx.tool->registered) {
    auto slot = state::register_tool_call(host, p.sessionId, p.toolCallId);
    if (!slot) {
      const std::string& code = slot.error();
      const std::string_view message = code == "TOOL_BUSY" ? kBusyMessage : std::string_view("host is shutting down");
      return encoded(records::build_tool_error_result(p, code, message, ctx.command_shell_id, ctx.started));
    }
    ctx.slot = std::move(*slot);
  }
  return std::nullopt;
}

Reply tools_execute(Call& call, records::ToolsExecuteParams params) {
  RequestContext& req = call.ctx;
  const state::Instant started = state::monotonic_now();
  ToolCall ctx(req, std::move(params), started, scheduled_tools::execute_scheduled_tool);
  const records::ToolsExecuteParams& p = ctx.params;
  ctx.effective_timeout_ms = p.timeoutMs;
  if (ctx.tool->kind == tools::ToolKind::shell && !p.timeoutMs)
    ctx.effective_timeout_ms = tools::shell::kDefaultShellTimeoutMs;

  if (p.toolPolicy && *p.toolPolicy == "voice-read-only" && !ctx.tool->voice_read_only) {
    records::ToolCallResult refused = records::make_error_content_result(
        p, "VOICE_READ_ONLY", "voice sessions only allow read-only tools", true, started);
    return encoded(refused);
  }

  // One hold of the lock from the session read through the gate's decision.
  auto guard = req.lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (auto answered = admit(**guard, ctx)) return std::move(*answered);
  CompletionGuard completion(req.state, ctx);
  return execute_tool_call(ctx, std::move(*guard));
}

Reply tools_abort(Call& call, const ToolCallKey& key) {
  const std::string* session_id = &key.session_id;
  const std::string* tool_call_id = &key.tool_call_id;
  state::HostState& host = call.host();
  const bool cancelled = state::cancel_permission_request(host, *session_id, *tool_call_id);
  const state::AbortOutcome outcome = state::abort_tool_call(host, *session_id, *tool_call_id);
  auto summary = sessions::get_session_summary(host.db, *session_id);
  if (!summary) return std::unexpected(std::move(summary.error()).as_internal());
  if (*summary) {
    auto execution = require_session_execution(host, *session_id);
    if (!execution) return std::unexpected(execution.error());
    if (*execution)
      send_notification(call.ctx.outbound, "tools.remoteAbort",
                        Json{{"sessionId", *session_id}, {"toolCallId", *tool_call_id}});
  }
  const bool found = cancelled || outcome.signalled;
  return records::encode(records::ToolAbortAnswer{true, found, outcome.recorded, found || outcome.recorded});
}

}  // namespace

void register_tool_execution_methods(MethodTable& table) {
  table.add<records::ToolsExecuteParams, records::ToolCallResult, ParamsMode::strict>(
      "tools.execute", {.lock = Lock::not_taken, .budget = BudgetRule::tool_timeout},
      [](Call& call, records::ToolsExecuteParams p) { return tools_execute(call, std::move(p)); });
  table.answers("tools.execute", {ErrorCode::session_not_found});
  table.add<ToolCallKey, records::ToolAbortAnswer>("tools.abort", {}, tools_abort);
  table.answers("tools.abort", {});
}

}  // namespace host::rpc::tools_execute_rpc
