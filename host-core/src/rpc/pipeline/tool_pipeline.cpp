/*
 * Takes a tool call from its permission gate to its encoded answer. The gate runs under the
 * entry's lock and either decides at once or leaves a registered prompt, which is waited on after
 * the lock is released. An allowed call then gets a budget admission and, when local, a review
 * snapshot, and goes to the runner its catalog entry names. What each step learns is kept in the
 * call context, so later steps need not ask the host again. The lock is taken afresh for short
 * steps and for the closing records.
 */
#include "rpc/pipeline/tool_pipeline.hpp"

#include <limits>

#include "domain/artifacts/artifacts.hpp"
#include "stores/audit/audit.hpp"
#include "stores/change_sets/change_sets.hpp"
#include "core/logging/logging.hpp"
#include "core/logging/stage_times.hpp"
#include "stores/review/capture.hpp"
#include "stores/review/meta.hpp"
#include "rpc/pipeline/command_shell.hpp"
#include "rpc/pipeline/execution_target.hpp"
#include "rpc/pipeline/permission_mode.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "rpc/pipeline/checklist_tool.hpp"
#include "rpc/pipeline/tool_path_policy.hpp"
#include "stores/scratch/scratch.hpp"
#include "domain/tool_budget/tool_budget.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/path_guard/path_guard.hpp"
#include "tools/permissions/policy.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

auto log() { return logging::get(logging::kRpcTarget); }

// Only the difference between two such values is meaningful, as a monotonic clock has no calendar
// start.
std::int64_t steady_ms(state::Instant t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The permission mode from the row the call read; a deleted row is read again, as the gate
// refuses its session right after.
Result<std::string> permission_mode(state::HostState& host, const ToolCall& ctx) REQUIRES(host_state_lock) {
  if (ctx.session) return effective_permission_mode(host, std::optional<std::string>(ctx.session->permissionMode));
  return effective_permission_mode(host, ctx.params.sessionId);
}

// The gate, still under the entry's lock: permission mode, path policy, decision, prompt.
// Gives the decision (none: a prompt was registered into `prompt`).
Result<std::optional<tools::PermissionDecision>> run_gate(state::HostState& host, ToolCall& ctx,
                                                          std::optional<PendingPrompt>& prompt,
                                                          std::shared_ptr<tool_budget::ToolBudget>& budget)
    REQUIRES(host_state_lock) {
  const records::ToolsExecuteParams& p = ctx.params;
  // Tested before anything is registered, so a host that is shutting down opens no new prompts.
  if (host.shutting_down.load()) return std::unexpected(host_shutting_down());
  auto mode = permission_mode(host, ctx);
  if (!mode) return std::unexpected(mode.error());
  ctx.permission_mode = *mode;
  // A valid scope sent with the call overrides the session's mode. "inherit" or an unknown text
  // leaves the session's mode in place.
  if (p.permissionScope && tools::is_valid_permission_mode(*p.permissionScope) && *p.permissionScope != "inherit")
    ctx.permission_mode = *p.permissionScope;
  const auto& working_dir = ctx.working_dir(host);
  if (!working_dir) return std::unexpected(working_dir.error());
  auto root = resolve_call_root(host.db, *working_dir, p.args);
  if (!root) return std::unexpected(root.error());
  // This may be another folder of the project group rather than the session's own working folder.
  ctx.workspace_root = *root;
  if (const std::string* path = path_argument(p.args)) {
    // The target stays empty for a relative path without a root; finish then falls back to the
    // path as given.
    if (tools::is_absolute_path(*path)) ctx.target = *path;
    else if (ctx.workspace_root) ctx.target = tools::join_path(*ctx.workspace_root, *path);
  }
  ctx.scratch_dir = scratch::session_scratch_dir(host.data_dir, p.sessionId);
  // The data folder, view state and budget are copied into the call or the caller's variable while
  // the lock is held, because they are used after it is released.
  ctx.data_dir = host.data_dir;
  ctx.view_state = host.edit_view_state;
  budget = host.tool_budget;
  // The local check resolves paths on this machine's file system, which says nothing about a
  // remote workspace, so remote calls are judged by another function.
  ctx.outside_workspace = ctx.remote()
                              ? read_file_tool_path(ctx.workspace_root, *ctx.tool, p.args)
                              : check_file_tool_path(host.data_dir, ctx.workspace_root, ctx.scratch_dir, *ctx.tool, p.args);
  // The grants are passed as a pointer into the host's map, valid because the lock is held
  // throughout; null means the session has no grants yet.
  const auto grants = host.session_tool_grants.find(p.sessionId);
  tools::PermissionInput in{p.sessionId,
                            p.toolName,
                            ctx.session_mode,
                            ctx.permission_mode,
                            grants == host.session_tool_grants.end() ? nullptr : &grants->second,
                            &p.declaredRisk,
                            &p.planSafeActions,
                            ctx.outside_workspace};
  auto decision = tools::evaluate_tool_permission(*ctx.tool, in);
  const tools::ToolEntry& tool = *ctx.tool;
  // The exemptions below apply only where policy left the question open, so they spare the user a
  // prompt but never overturn a denial. In plan or goal mode they do not apply and the prompt
  // stays.
  if (!decision && !tools::is_plan_or_goal(ctx.session_mode)) {
    const std::string* path = path_argument(p.args);
    if (!ctx.remote() && tool.writes_files && path) {
      // Scratch is tested before memory, so a path in the scratch folder is allowed without
      // setting the memory flag.
      if (ctx.scratch_dir && tools::is_path_within(*ctx.scratch_dir, *path)) {
        decision = tools::PermissionDecision::allow_once;
      } else if (is_memory_file_path(host.data_dir, ctx.workspace_root, *path)) {
        decision = tools::PermissionDecision::allow_once;
        ctx.memory_file_write = true;
      }
    }
    if (tool.kind == tools::ToolKind::memory) decision = tools::PermissionDecision::allow_once;
  }
  // Exactly one of the two is filled: an empty decision means a prompt was registered.
  // execute_tool_call depends on this when it dereferences the decision without a further test.
  if (!decision) prompt = register_permission_prompt(host, ctx);
  return decision;
}

records::ToolCallResult overloaded(const ToolCall& ctx, const std::string& message) {
  records::ToolCallResult r = records::build_tool_error_result(ctx.params, "HOST_OVERLOADED", message,
                                                               std::nullopt, ctx.started);
  // A full budget is not a refusal by the user or by policy, so the result is an error without
  // being marked denied.
  r.denied = false;
  r.commandShellId = ctx.command_shell_id;
  log()->warn("tool admission rejected session_id={} tool_name={} code=HOST_OVERLOADED", ctx.params.sessionId,
              ctx.params.toolName);
  return r;
}

// Names why the turn's change set cannot be complete after this call. The remote test comes first,
// so a remote shell call gives "remoteWorkspace" and not "bash". A local file write gives nothing
// here, as its snapshot records the change.
std::optional<std::string> coverage_reason(const ToolCall& ctx) {
  const tools::ToolEntry& tool = *ctx.tool;
  const bool shell = tool.kind == tools::ToolKind::shell;
  if (ctx.remote() && (tool.writes_files || shell)) return "remoteWorkspace";
  if (!ctx.remote() && shell) return "bash";
  if (tool.kind == tools::ToolKind::plugin) return "plugin";
  return std::nullopt;
}

Json execute_payload(const ToolCall& ctx, const records::ToolCallResult& r) {
  const std::uint64_t total = records::elapsed_ms(ctx.started);
  // The sum is capped at the largest value instead of wrapping round. Overhead is the total less
  // this sum: a total of 550 ms with a 300 ms permission phase and a 200 ms run leaves 50. If the
  // sum exceeds the total, the overhead is 0, since an unsigned subtraction would give a huge
  // number.
  const std::uint64_t spent = r.durationMs > std::numeric_limits<std::uint64_t>::max() - ctx.permission_wait_ms
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : ctx.permission_wait_ms + r.durationMs;
  Json payload{{"toolName", ctx.params.toolName},
               {"toolCallId", ctx.params.toolCallId},
               {"externalPathPermission", ctx.outside_workspace},
               {"ok", r.ok},
               {"durationMs", r.durationMs},
               {"errorCode", r.errorCode ? Json(*r.errorCode) : Json(nullptr)},
               {"prompted", ctx.prompted},
               {"permissionWaitMs", ctx.permission_wait_ms},
               {"totalMs", total},
               {"overheadMs", total > spent ? total - spent : 0}};
  if (r.commandShellId) payload["commandShellId"] = *r.commandShellId;
  return payload;
}

// Snapshot, change set, artifact, audit and the encoded answer.
Reply finish(ToolCall& ctx, records::ToolCallResult result,
                 const std::optional<review::PreparedSnapshot>& snapshot) {
  const records::ToolsExecuteParams& p = ctx.params;
  // Set here so that the answer carries the id of this call whatever the runner filled in.
  result.toolCallId = p.toolCallId;
  std::optional<std::string> coverage;
  std::optional<records::SnapshotSummary> summary;
  if (result.ok) {
    coverage = coverage_reason(ctx);
    if (snapshot) {
      // The snapshot is finished before the lock is taken, which keeps that work out of the locked
      // part below.
      auto finalized = review::finalize_snapshot(*snapshot);
      if (!finalized) {
        log()->warn("review snapshot finalization failed session_id={} tool_call_id={} error={}", p.sessionId,
                    p.toolCallId, finalized.error().chain());
        // Replaces a reason found earlier. The tool itself succeeded, so its result stays a
        // success and only the change set is marked partial.
        coverage = "captureFailed";
        review::discard_snapshot(*snapshot);
      } else {
        summary = std::move(*finalized);
        // Only object content can take a further member; content of another shape goes out without
        // the review summary.
        if (result.content.is_object()) result.content["review"] = review::serialize_snapshot_summary(*summary);
      }
    }
  } else if (snapshot) {
    // A failed call contributes no file change, so its prepared snapshot is dropped.
    review::discard_snapshot(*snapshot);
  }

  auto guard = ctx.req.state->lock();  // the finishing records are written even past the budget
  state::HostState& host = **guard;
  ctx.complete(host);
  // Change sets belong to a turn; a call without a turn id skips this part but is still audited.
  if (p.turnId) {
    if (coverage) {
      // The tool has already run by now, so a failed record is logged and does not change the
      // answer.
      if (auto st = change_sets::mark_change_set_partial(host.db, p.sessionId, *p.turnId, *coverage); !st)
        log()->warn("turn change-set coverage update failed session_id={} turn_id={} error={}", p.sessionId,
                    *p.turnId, st.error().chain());
    }
    if (summary) {
      auto meta = review::read_snapshot_meta(ctx.data_dir, p.sessionId, summary->snapshot_id);
      // A failed read of the snapshot's metadata is turned into the same status, so one warning
      // serves both failures.
      auto st = meta ? change_sets::record_file_change(host.db, p.sessionId, *p.turnId, summary->snapshot_id, *meta)
                     : Status(std::unexpected(meta.error()));
      if (!st)
        log()->warn("turn change-set record failed session_id={} turn_id={} error={}", p.sessionId, *p.turnId,
                    st.error().chain());
    }
  }
  const std::string* path = path_argument(p.args);
  // Only a successful local write whose result names the workspace as its root becomes an
  // artifact. Content without a `root` member yields null here, which does not match.
  if (!ctx.remote() && ctx.tool->writes_files && result.ok && path && result.content.is_object() &&
      result.content.value("root", Json()) == "workspace") {
    const std::string artifact = ctx.target.value_or(*path);
    const char* kind = ctx.tool->operation == tools::ToolOperation::edit ? "edit" : "write";
    (void)artifacts::upsert_artifact(host.db, p.sessionId, artifact, kind, p.turnId);
  }
  (void)audit::append_audit_entry(host.db, "tool_execute", p.sessionId, execute_payload(ctx, result));
  return records::serialize_tool_call_result(result);
}

// When `failure` is set, the returned result is an empty placeholder that must not be used.
records::ToolCallResult run_todo(ToolCall& ctx, std::optional<Error>& failure) {
  auto reply = todos::run_todo_write(ctx.req.state, ctx.req.outbound, ctx.params, ctx.started, ctx.req.stop);
  if (!reply) {
    failure = reply.error();
    return {};
  }
  // The to-do runner answers in encoded form; decoding it lets finish treat it like any other
  // runner's result.
  auto decoded = records::decode_value<records::ToolCallResult>(*reply);
  if (!decoded) {
    failure = Error::internal(decoded.error());
    return {};
  }
  return std::move(*decoded);
}

}  // namespace

// There are three outcomes: an error fails the request, a JSON value is a finished refusal to send
// as the answer, and an empty optional lets the call go on.
Result<std::optional<Json>> check_command_shell(state::HostState& host, ToolCall& ctx) REQUIRES(host_state_lock) {
  const records::ToolsExecuteParams& p = ctx.params;
  auto selection = resolve_default_command_shell(host);
  if (!selection) return std::unexpected(selection.error());
  if (!selection->effective) {
    return std::optional<Json>(records::serialize_tool_call_result(records::build_tool_error_result(
        p, "SHELL_NOT_FOUND", tools::shell::kNoShellMessage, selection->configured_id, ctx.started)));
  }
  const auto& shell = *selection->effective;
  // The caller has to name the shell it wrote the command for; without that name a mismatch could
  // not be noticed.
  if (!p.expectedCommandShellId) {
    return std::optional<Json>(records::serialize_tool_call_result(records::build_tool_error_result(
        p, "COMMAND_SHELL_CHANGED", "expectedCommandShellId is required for Bash execution", shell.id, ctx.started)));
  }
  // Both id and dialect must match the shell in effect. If the call expects one id and the default
  // has since moved to another, the command is refused instead of being run by a shell it was not
  // written for.
  if (p.expectedCommandShellDialect != shell.dialect || *p.expectedCommandShellId != shell.id) {
    CommandShellChange change{p.toolCallId, *p.expectedCommandShellId, p.expectedCommandShellDialect,
                              shell.id,     shell.dialect,             steady_ms(ctx.started)};
    return std::optional<Json>(make_command_shell_changed_error(change, steady_ms(state::monotonic_now())));
  }
  // Reached only after a full match, so this check never stores the id of a shell it refused.
  ctx.command_shell_id = shell.id;
  return std::optional<Json>();
}

// The first outcome is kept, errors included, so each later use in the call sees the same folder
// or the same failure. The returned reference points into this object and lasts as long as it
// does.
const Result<std::optional<std::string>>& ToolCall::working_dir(state::HostState& host) REQUIRES(host_state_lock) {
  if (!working_dir_) {
    working_dir_ = session ? resolve_session_working_dir(host, *session)
                           : Result<std::optional<std::string>>(
                                 std::unexpected(Error::session_not_found("session not found")));
  }
  return *working_dir_;
}

void ToolCall::complete(state::HostState& host) REQUIRES(host_state_lock) {
  state::complete_tool_call(host, params.sessionId, params.toolCallId);
  completed_ = true;
}

// Takes over the entry's lock and lets it go when the gate's block ends. Waiting with it held
// would block the other requests that need the state, and the later steps here take the lock again
// themselves.
Reply execute_tool_call(ToolCall& ctx, state::StateGuard entry) {
  const records::ToolsExecuteParams& p = ctx.params;
  std::optional<PendingPrompt> prompt;
  std::shared_ptr<tool_budget::ToolBudget> budget;
  std::optional<tools::PermissionDecision> decision;  // none: a prompt was registered
  logging::stage_times::mark("params_and_session");
  {
    const state::LockedState gate(std::move(entry));  // released before anything waits
    auto decided = run_gate(**gate, ctx, prompt, budget);
    if (!decided) return std::unexpected(decided.error());
    ctx.prompted = prompt.has_value();
    decision = *decided;
  }

  logging::stage_times::mark("permission_and_path_policy");
  // The permission phase.
  PromptOutcome outcome = PromptOutcome::allow;
  // An abort outranks the gate's decision. If a prompt was registered all the same, answer_denied
  // cancels it.
  if (ctx.aborted()) {
    outcome = PromptOutcome::abort;
  } else if (prompt) {
    outcome = wait_for_permission(ctx, *prompt);
  } else if (*decision == tools::PermissionDecision::deny) {
    outcome = PromptOutcome::deny;
  } else if (*decision == tools::PermissionDecision::allow_session) {
    outcome = PromptOutcome::allow_session;
  }
  if (outcome == PromptOutcome::stopped) {
    (void)answer_denied(ctx, false);  // clean-up only; the request answers its time-out
    return std::unexpected(stopped());
  }
  // An abort may arrive just after the user allowed the call, so it is looked for once more before
  // anything runs.
  if (ctx.aborted()) outcome = PromptOutcome::abort;
  // Counted from the start of the call, so it includes the gate's own time and can be above zero
  // even when nobody was prompted.
  ctx.permission_wait_ms = records::elapsed_ms(ctx.started);
  if (outcome == PromptOutcome::deny || outcome == PromptOutcome::abort)
    return answer_denied(ctx, outcome == PromptOutcome::abort);
  if (outcome == PromptOutcome::allow_session) {
    auto guard = ctx.req.lock_state();
    if (!guard) return std::unexpected(guard.error());
    // The grant is stored by session and tool name, where the gate of a later call finds it.
    state::add_session_tool_grant(**guard, p.sessionId, p.toolName);
  }

  // Admission: held until the result is encoded, whatever ends the call.
  auto admitted = tool_budget::acquire(budget, p.sessionId, *ctx.tool, ctx.req.stop);
  // A stop during the wait for admission fails the request, while any other refusal is given to
  // the agent as a HOST_OVERLOADED tool result.
  if (!admitted) {
    if (admitted.error().refusal == tool_budget::Refusal::stopped) return std::unexpected(stopped());
    return records::serialize_tool_call_result(overloaded(ctx, admitted.error().message));
  }
  tool_budget::ToolAdmission admission = std::move(*admitted);

  // Preparation.
  std::optional<review::PreparedSnapshot> snapshot;
  if (!ctx.remote()) {
    // Must come before dispatch, since the state of the files before the change is gone once the
    // tool has written. A failure here is only logged and the tool runs without a snapshot.
    auto prepared = review::prepare_snapshot(ctx.data_dir, p.sessionId, p.toolCallId, ctx.workspace_root,
                                             ctx.scratch_dir, *ctx.tool, p.args);
    if (!prepared)
      log()->warn("review snapshot preparation failed session_id={} tool_call_id={} error={}", p.sessionId,
                  p.toolCallId, prepared.error().chain());
    else
      snapshot = std::move(*prepared);
  }
  const tools::ToolEntry& tool = *ctx.tool;
  // The check comes after the permission prompt and the admission because the default shell may
  // change during either wait. Remote calls skip it, as it concerns the shells of this host.
  if (!ctx.remote() && tool.kind == tools::ToolKind::shell) {
    auto guard = ctx.req.lock_state();
    if (!guard) return std::unexpected(guard.error());
    auto refused = check_command_shell(**guard, ctx);
    if (!refused) return std::unexpected(refused.error());
    if (*refused) return std::move(**refused);
  }

  logging::stage_times::mark("tool_admission");
  // Dispatch.
  records::ToolCallResult result;
  switch (tool.runner) {
    case tools::ToolRunner::todo: {
      std::optional<Error> failure;
      result = run_todo(ctx, failure);
      // A to-do failure ends as the request's error and bypasses finish, unlike a result that
      // merely reports an error.
      if (failure) return std::unexpected(std::move(*failure));
      break;
    }
    case tools::ToolRunner::desktop: result = dispatch_plugin_tool(ctx); break;
    case tools::ToolRunner::memory_write: {
      // The guard lives only to the end of this case's braces, so the lock is free again when
      // finish takes it. The scheduled case does the same.
      auto guard = ctx.req.lock_state();
      if (!guard) return std::unexpected(guard.error());
      result = run_memory_write(**guard, p, ctx.started);
      break;
    }
    case tools::ToolRunner::scheduled: {
      auto guard = ctx.req.lock_state();
      if (!guard) return std::unexpected(guard.error());
      result = ctx.run_scheduled(**guard, *ctx.tool, p);
      break;
    }
    // Only this arm looks at whether the session is remote. To-do, memory and scheduled tools use
    // the same runner for local and remote sessions.
    default: result = ctx.remote() ? dispatch_remote_tool(ctx) : run_local_tool(ctx); break;
  }
  logging::stage_times::mark("tool_result");
  auto answer = finish(ctx, std::move(result), snapshot);
  logging::stage_times::mark("audit_and_answer_record");
  // Released only after finish has written the records and encoded the answer, so the call counts
  // against the budget until then.
  admission.release();
  return answer;
}

}  // namespace host::rpc
