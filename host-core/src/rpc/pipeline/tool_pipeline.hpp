#pragma once
// One agent tool call from tools.execute to its result: the gates, the permission decision
// (with a prompt to the user when needed), admission under the tool budget, the review
// snapshot, the runner that owns the tool, and the change-set, artifact and audit records.
// It runs on the request's worker and takes the HostState lock in short spells: at entry
// (session row, gate, prompt registration) and to write the finishing records. File, Bash,
// plug-in and remote tools run with the lock released (the database-only tools run under it);
// the session row is read only at entry.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records/session_execution.hpp"
#include "core/records/sessions.hpp"
#include "core/records/tool_results.hpp"
#include "rpc/transport/dispatch.hpp"
#include "services/state/host_state.hpp"
#include "services/state/tool_calls.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/hashline/view_state.hpp"
#include "tools/permissions/pending.hpp"

namespace host::rpc {

// One tools.execute call, built once under the entry's lock and handed to the gates, the
// snapshot, the runner and the records, so none of them reads the session or resolves the
// working folder again.
// The scheduled-task tools run through the scheduled requests, which sit above the pipeline:
// the arm that builds the call hands their runner in, which takes the call's catalog entry.
// Caller holds the lock.
using ScheduledToolRunner = records::ToolCallResult (*)(state::HostState& host, const tools::ToolEntry& tool,
                                                        const records::ToolsExecuteParams& call);

struct ToolCall {
  ToolCall(RequestContext& r, records::ToolsExecuteParams p, state::Instant s, ScheduledToolRunner scheduled)
      : req(r), params(std::move(p)), tool(&r.tool_named(params.toolName)), started(s), run_scheduled(scheduled) {}

  RequestContext& req;
  records::ToolsExecuteParams params;
  const tools::ToolEntry* tool;
  state::Instant started;
  ScheduledToolRunner run_scheduled;
  std::optional<std::uint64_t> effective_timeout_ms;

  // The session, read once at entry: the live row (none for an unknown or deleted session).
  std::optional<records::SessionSummary> session;
  std::optional<records::SessionExecution> execution;  // a host binding: the call runs remotely
  std::string session_mode;
  std::optional<std::string> command_shell_id;
  std::optional<state::AbortSignal> slot;  // registered calls only

  // Filled by the gate.
  std::string permission_mode;
  std::optional<std::string> workspace_root;  // the root the call's path is judged against
  std::optional<std::string> scratch_dir;
  std::optional<std::string> target;  // the "path" argument made absolute, when there is one
  bool outside_workspace = false;
  bool memory_file_write = false;  // a Write or Edit let through because it targets memory
  bool prompted = false;
  std::uint64_t permission_wait_ms = 0;
  std::string data_dir;
  std::shared_ptr<tools::hashline::HashlineViewState> view_state;

  bool remote() const { return execution.has_value(); }
  bool aborted() const { return slot && slot->aborted(); }

  // The folder the session's tools work in, resolved on first use (it may make the folder).
  // Caller holds the lock.
  const Result<std::optional<std::string>>& working_dir(state::HostState& host) REQUIRES(host_state_lock);
  // Frees the call's registry key; the last step of the call, under the caller's lock.
  void complete(state::HostState& host) REQUIRES(host_state_lock);
  bool completed() const { return completed_; }

 private:
  std::optional<Result<std::optional<std::string>>> working_dir_;
  bool completed_ = false;
};

// The whole pipeline after the entry steps, whose lock the gate goes on holding: a result
// object or the request's error.
Reply execute_tool_call(ToolCall& ctx, state::StateGuard entry);

// The failed result of a local Bash call whose command shell is missing or changed; nothing
// when the call may go on (its shell id is then kept in the context). Caller holds the lock.
Result<std::optional<nlohmann::json>> check_command_shell(state::HostState& host, ToolCall& ctx)
    REQUIRES(host_state_lock);

// The permission prompt: registration under the gate's lock, then the wait without it.
struct PendingPrompt {
  tools::PermissionRequest request;
  tools::DecisionReceiver waiter;
};
PendingPrompt register_permission_prompt(state::HostState& host, ToolCall& ctx) REQUIRES(host_state_lock);
enum class PromptOutcome { allow, allow_session, deny, abort, stopped };
PromptOutcome wait_for_permission(ToolCall& ctx, const PendingPrompt& prompt);
// Cancels what the call left pending, audits the refusal and gives its result.
Reply answer_denied(ToolCall& ctx, bool aborted);

// The runners that hand the call to the shell.
records::ToolCallResult dispatch_plugin_tool(ToolCall& ctx);
records::ToolCallResult dispatch_remote_tool(ToolCall& ctx);
// The runner on this machine: file tools, Bash, GenerateImages.
records::ToolCallResult run_local_tool(ToolCall& ctx);
// MemoryWrite, under the lock.
records::ToolCallResult run_memory_write(state::HostState& host, const records::ToolsExecuteParams& params,
                                         state::Instant started) REQUIRES(host_state_lock);

}  // namespace host::rpc
