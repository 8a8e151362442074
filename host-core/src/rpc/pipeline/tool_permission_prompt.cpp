// The permission prompt of a tool call: the pending request and its attention row, the
// permissions.request notification, the wait, and the answer of a denied or aborted call.
#include <thread>

#include "stores/audit/audit.hpp"
#include "core/logging/logging.hpp"
#include "stores/notifications/notifications.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/pipeline/tool_pipeline.hpp"
#include "tools/permissions/policy.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

auto log() { return logging::get(logging::kRpcTarget); }

}  // namespace

// Runs under the gate's lock, so the request and its waiter exist before wait_for_permission
// announces them; an answer to the notification always has something to reach. The input holds a
// pointer to the call's arguments rather than a copy.
PendingPrompt register_permission_prompt(state::HostState& host, ToolCall& ctx) REQUIRES(host_state_lock) {
  const records::ToolsExecuteParams& p = ctx.params;
  tools::PermissionRequestInput input{&p.args,
                                      p.sessionId,
                                      p.toolCallId,
                                      p.toolName,
                                      tools::permission_prompt_reason(*ctx.tool, ctx.outside_workspace),
                                      p.declaredRisk,
                                      ctx.command_shell_id};
  auto [request, waiter] = tools::register_permission_request(host.pending_permissions, *ctx.tool, input);
  // Ties the request to the session and call ids, the pair answer_denied later cancels by.
  state::register_permission_request(host, request.request_id, p.sessionId, p.toolCallId);
  notifications::NewNotification row{"permission.pending",
                                     p.sessionId,
                                     p.turnId,
                                     request.request_id,
                                     std::nullopt,
                                     true,
                                     Json{{"requestId", request.request_id},
                                          {"toolCallId", p.toolCallId},
                                          {"toolName", p.toolName},
                                          {"risk", tools::risk_text(request.risk)},
                                          {"argsPreview", request.args_preview},
                                          {"reason", request.reason}}};
  // A failed row is only logged: the prompt itself is already registered and can still be
  // answered.
  if (auto made = notifications::insert_notification(host.db, row); !made)
    log()->warn("permission attention row write failed request_id={} error={}", request.request_id,
                made.error().chain());
  return PendingPrompt{std::move(request), std::move(waiter)};
}

PromptOutcome wait_for_permission(ToolCall& ctx, const PendingPrompt& prompt) {
  const tools::PermissionRequest& request = prompt.request;
  // Checked before sending, so a call that is already aborted never shows the user a prompt.
  if (ctx.aborted()) return PromptOutcome::abort;
  send_notification(ctx.req.outbound, "permissions.request", tools::permission_request_notification(request));
  log()->info("permission required request_id={} tool_name={} command_shell_id={}", request.request_id,
              request.tool_name, request.command_shell_id.value_or(""));
  // Catches an abort that came while the notification was going out, before a thread is started
  // for it.
  if (ctx.aborted()) return PromptOutcome::abort;
  // The slot's abort wakes the wait too.
  std::jthread watcher;
  if (ctx.slot) {
    // The thread works on its own copies of the signal and the receiver. When this function
    // returns, the jthread destructor requests a stop and joins, so the watcher never outlives the
    // wait.
    watcher = std::jthread([signal = *ctx.slot, receiver = prompt.waiter](std::stop_token st) {
      for (;;) {
        // The version is read before the abort flag. An abort landing between the two reads makes
        // `seen` stale, so the wait below notices it; in the opposite order it could be missed.
        const auto seen = signal.version();
        if (signal.aborted()) {
          receiver.interrupt();
          return;
        }
        // A change that is no abort goes round the loop again; any other wake, such as the stop
        // request, ends the thread.
        if (signal.wait_changed(seen, st) != state::AbortSignal::Wake::Changed) return;
      }
    });
  }
  auto [outcome, decision] = prompt.waiter.wait(ctx.req.stop);
  switch (outcome) {
    case tools::DecisionReceiver::Outcome::interrupted: return PromptOutcome::abort;
    case tools::DecisionReceiver::Outcome::stopped: return PromptOutcome::stopped;
    // A request dropped without an answer counts as a refusal, never as consent.
    case tools::DecisionReceiver::Outcome::dropped: return PromptOutcome::deny;
    case tools::DecisionReceiver::Outcome::decided: break;
  }
  // The decision is read only here, after every outcome other than `decided` has returned.
  if (*decision == tools::PermissionDecision::allow_once) return PromptOutcome::allow;
  if (*decision == tools::PermissionDecision::allow_session) return PromptOutcome::allow_session;
  return PromptOutcome::deny;
}

Reply answer_denied(ToolCall& ctx, bool aborted) {
  const records::ToolsExecuteParams& p = ctx.params;
  auto guard = ctx.req.state->lock();  // the clean-up runs even when the request's budget ran out
  state::HostState& host = **guard;
  // tools.abort cancels the prompt and marks the call in one hold of the lock, so the prompt's
  // wake can come before the mark: under the lock the mark is settled.
  aborted = aborted || ctx.aborted();
  // Freeing the call's key, cancelling the request and resolving its attention row share one hold
  // of the lock, so no other holder sees the call half cleaned up.
  ctx.complete(host);
  // Also reached when policy refused the call outright and no prompt was ever registered.
  state::cancel_permission_request(host, p.sessionId, p.toolCallId);
  (void)notifications::resolve_permission_prompt(host.db, p.sessionId, p.toolCallId, "TOOL_CANCELED");
  Json payload{{"toolName", p.toolName},
               {"toolCallId", p.toolCallId},
               {"mode", ctx.session_mode},
               {"externalPathPermission", ctx.outside_workspace},
               {"prompted", ctx.prompted},
               {"permissionWaitMs", ctx.permission_wait_ms},
               {"totalMs", records::elapsed_ms(ctx.started)}};
  if (ctx.command_shell_id) payload["commandShellId"] = *ctx.command_shell_id;
  (void)audit::append_audit_entry(host.db, aborted ? "tool_aborted" : "tool_denied", p.sessionId, payload);
  // Uses the abort flag as re-read under the lock, so the code, the audit entry and the `denied`
  // field agree on whether this was an abort or a refusal.
  const std::string code = tools::denial_code(*ctx.tool, ctx.session_mode, aborted);
  records::ToolCallResult r;
  r.toolCallId = p.toolCallId;
  r.isError = true;
  r.content = Json{{"error", tools::denial_message(code)}, {"code", code}};
  // No tool ran, so the duration is zero; the time spent on permission goes into the audit payload
  // instead.
  r.durationMs = 0;
  r.denied = !aborted;
  r.errorCode = code;
  r.commandShellId = ctx.command_shell_id;
  return records::serialize_tool_call_result(r);
}

}  // namespace host::rpc
