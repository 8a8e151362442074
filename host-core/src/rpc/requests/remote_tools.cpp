/*
 * Completes, aborts and runs tool calls for a remote caller. An execute request is checked and
 * decoded, registered under its session and tool call id, run, and then removed from the registry;
 * an abort request reaches a call through that same pair of ids. The handlers are registered
 * without the HostState lock and take it themselves for short blocks, so a running tool does not
 * hold it and an abort can get in. A completion goes another way: it finds a waiting reply slot by
 * request id and sends the result into it.
 */
#include "rpc/requests/remote_tools.hpp"

#include <exception>
#include <utility>

#include "core/base/utf8.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/tool_answers.hpp"
#include "core/records/tool_results.hpp"
#include "rpc/pipeline/command_shell.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "rpc/pipeline/workspace_tool_dispatch.hpp"
#include "tools/catalog/catalog.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::rpc::remote_tools_rpc {
namespace {

using Json = nlohmann::json;
using CallKey = BoundedText<kMaxCallKeyBytes>;

// The result is kept as raw JSON and passed on as received; its shape is not checked here.
struct CompleteParams {
  std::string request_id;
  Json result;
};

// Both ids are limited by their type to kMaxCallKeyBytes, 256 bytes.
struct CallKeyParams {
  CallKey session_id;
  CallKey tool_call_id;
};

// The key of a runner call, and the whole params, which are read as a tool call in the
// runner's own mode.
struct WorkspaceExecuteParams {
  // The two ids are declared here so that the bounded type applies to them on decoding;
  // workspace_execute itself reads the ids from the decoded tool call.
  CallKey session_id;
  CallKey tool_call_id;
  WholeParams call;
};

}  // namespace
}  // namespace host::rpc::remote_tools_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::remote_tools_rpc::CompleteParams> {
  using R = rpc::remote_tools_rpc::CompleteParams;
  static constexpr std::string_view name = "CompleteParams";
  static inline const auto fields = std::tuple{
      required("requestId", &R::request_id),
      required("result", &R::result),
  };
};

template <>
struct RecordTraits<rpc::remote_tools_rpc::CallKeyParams> {
  using R = rpc::remote_tools_rpc::CallKeyParams;
  static constexpr std::string_view name = "CallKeyParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("toolCallId", &R::tool_call_id),
  };
};

template <>
struct RecordTraits<rpc::remote_tools_rpc::WorkspaceExecuteParams> {
  using R = rpc::remote_tools_rpc::WorkspaceExecuteParams;
  static constexpr std::string_view name = "WorkspaceExecuteParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("toolCallId", &R::tool_call_id),
      required("params", &R::call),
  };
};

}  // namespace host::records

namespace host::rpc::remote_tools_rpc {
namespace {

// Tests code points, not bytes, for C0 controls, DEL and C1 controls. The letter U+00C0 is stored
// as C3 80, and a byte test would trip over the 80; decoded, it is 0xC0 and passes. The loop has
// no increment because next_code_point advances pos. Empty text gives false.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t cp = base::next_code_point(text, pos);
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

// The workspace folder of the run: absolute, free of control characters, an existing folder.
Result<std::string> workspace_root(const Json& params) {
  const Json* v = member(params, "path");
  if (!v || !v->is_string()) return std::unexpected(missing("path"));
  // Borrows the string inside params, so params must stay unchanged until the path has been
  // resolved.
  const auto& path = v->get_ref<const std::string&>();
  // The limit counts bytes: 4096 pass, 4097 are refused. These tests come before the file system
  // is touched.
  if (path.size() > kMaxWorkspacePathBytes || !tools::is_absolute_path(path) || has_control_character(path))
    return std::unexpected(Error::invalid_params("invalid workspace path"));
  auto canonical = tools::canonicalize_path(fs::real(), path);
  if (!canonical) return std::unexpected(Error::invalid_params(canonical.error()));
  // The folder test runs on the canonical path, which is also the one returned, so the path that
  // was checked is the path the tool runs in.
  if (!fs::real().stat(*canonical).is_dir) return std::unexpected(Error::invalid_params("workspace must be a directory"));
  return std::move(*canonical);
}

// An exception from the serialiser becomes an INTERNAL error here instead of leaving the handler.
Reply answer(const records::ToolCallResult& result) {
  try {
    return records::serialize_tool_call_result(result);
  } catch (const std::exception& e) {
    return std::unexpected(Error::internal(e.what()));
  }
}

Reply remote_complete(Call& call, const CompleteParams& params) {
  std::shared_ptr<state::RemoteReply> slot;
  {
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    // The shared pointer keeps the slot alive beyond the block, so the result is sent after the
    // lock has been released.
    slot = state::take_remote_tool_request(**guard, params.request_id);
  }
  if (!slot) return std::unexpected(Error::not_found("remote tool request not found"));
  slot->send(params.result);
  return records::encode(records::OkAnswer{});
}

// An abort that matches nothing is still a successful answer, with all three flags false. If the
// abort was recorded but no running call was signalled, found is false while queued and aborted
// are true.
Reply workspace_abort(Call& call, const CallKeyParams& key) {
  state::AbortOutcome outcome;
  {
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    outcome = state::abort_tool_call(**guard, *key.session_id, *key.tool_call_id);
  }
  return records::encode(records::ToolAbortAnswer{
      .found = outcome.signalled, .queued = outcome.recorded, .aborted = outcome.signalled || outcome.recorded});
}

// Any code other than TOOL_BUSY maps to tool_calls_closed. The text is the same for both, so a
// caller has to tell them apart by the error code.
Error registry_refusal(const std::string& code) {
  return Error(code == "TOOL_BUSY" ? ErrorCode::tool_busy : ErrorCode::tool_calls_closed, "tool already executing");
}

// Truncates to whole milliseconds. A steady clock's epoch has no meaning of its own, so the values
// serve only for differences between each other.
std::int64_t steady_ms(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A Bash call runs only in the shell the caller saw: the effective shell now, by id and dialect.
// Nothing, or the answer that refuses the call.
std::optional<Reply> check_bash_shell(state::HostState& host, const records::ToolsExecuteParams& p,
                                      std::chrono::steady_clock::time_point start, WorkspaceToolCall& run)
    REQUIRES(host_state_lock) {
  auto selection = resolve_default_command_shell(host);
  if (!selection) return Reply(std::unexpected(selection.error()));
  if (!selection->effective) return Reply(std::unexpected(Error(ErrorCode::shell_not_found, "command shell unavailable")));
  const auto& shell = *selection->effective;
  // A missing expected id compares unequal to any shell id, so a call that does not name its shell
  // is refused as changed, with an empty string reported as the expected id.
  if (p.expectedCommandShellId != shell.id || p.expectedCommandShellDialect != shell.dialect) {
    CommandShellChange change{p.toolCallId, p.expectedCommandShellId.value_or(""), p.expectedCommandShellDialect,
                              shell.id, shell.dialect, steady_ms(start)};
    return Reply(make_command_shell_changed_error(change, steady_ms(std::chrono::steady_clock::now())));
  }
  // Set only after the match, which ties the run to the shell just compared.
  run.command_shell_id = shell.id;
  return std::nullopt;
}

// The call's params as a tool call, its arguments moved in rather than copied: a Write's
// content is held once.
Result<records::ToolsExecuteParams> decode_tool_call(Json& params) {
  params["mode"] = "agent";  // the caller's mode has no say over a runner call
  Json args;
  auto member = params.find("args");
  if (member != params.end()) args = std::exchange(*member, Json(nullptr));  // null is a value here
  auto decoded = records::decode_value<records::ToolsExecuteParams>(params);
  if (!decoded) return std::unexpected(Error::invalid_params(decoded.error()));
  // Put back after decoding, which saw null in their place. A call without args ends up with null
  // as well.
  decoded->args = std::move(args);
  return std::move(*decoded);
}

// Params arrive by value so that the JSON can be moved through each step without copying a large
// argument.
Reply workspace_execute(Call& call, WorkspaceExecuteParams typed) {
  Json params = std::move(typed.call.value);
  auto root = workspace_root(params);
  if (!root) return std::unexpected(root.error());
  auto decoded = decode_tool_call(params);
  if (!decoded) return std::unexpected(decoded.error());
  // Drops what is left of the request's JSON before the tool runs.
  params = nullptr;
  // What the answer needs of the call, without its arguments; the run takes those.
  Json args = std::exchange(decoded->args, Json(nullptr));
  // The failure results below still need p after the run has been moved away, so decoded must
  // outlive the dispatch.
  const records::ToolsExecuteParams& p = *decoded;
  const auto start = std::chrono::steady_clock::now();

  const tools::ToolEntry& tool = call.ctx.tool_named(p.toolName);
  if (!is_workspace_tool_routed(tool))
    return answer(records::make_failed_tool_result(p, "CAPABILITY_UNAVAILABLE", "remote runner tool unavailable", start));
  // An absent time-out passes; 0 and 2147483648 are refused, 2147483647 is accepted. The test
  // comes before registration, so a refusal leaves no key behind.
  if (p.timeoutMs && (*p.timeoutMs == 0 || *p.timeoutMs > kMaxWorkspaceTimeoutMs))
    return std::unexpected(Error::invalid_argument("timeoutMs must be positive and no greater than " +
                                                   std::to_string(kMaxWorkspaceTimeoutMs)));

  WorkspaceToolCall run;
  // This copy is cheap because the arguments were taken out above; they are moved in on the next
  // line.
  run.params = p;
  run.params.args = std::move(args);
  run.workspace_root = *root;
  run.outbound = call.ctx.outbound;
  run.timeout_ms = p.timeoutMs;
  run.stop = call.ctx.stop;
  {
    // One hold covers the shell check, the registration and the copies of host state that the run
    // needs once the lock is gone. The shell check comes first, so a refused call is not
    // registered.
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    if (tool.kind == tools::ToolKind::shell) {
      if (auto refused = check_bash_shell(**guard, p, start, run)) return std::move(*refused);
    }
    auto signal = state::register_tool_call(**guard, p.sessionId, p.toolCallId);
    if (!signal) return std::unexpected(registry_refusal(signal.error()));
    run.abort = std::move(*signal);
    run.view_state = (*guard)->edit_view_state;
    run.data_dir = (*guard)->data_dir;
  }

  std::optional<records::ToolCallResult> result;
  // The call may already be aborted when it gets here, and then the tool is not started. The flag
  // is read before run is moved. From registration to complete_tool_call there is no early return;
  // adding one would leave the key registered.
  if (!run.abort.aborted()) result = dispatch_workspace_tool(tool, std::move(run));
  // Reached both when the dispatch was skipped and when it returned no result.
  if (!result) result = records::make_failed_tool_result(p, "TOOL_ABORTED", "tool aborted", start);
  result->toolCallId = p.toolCallId;
  {
    // Without the budget's stop: the key must be freed whatever happened to the request.
    auto guard = call.ctx.state->lock();
    state::complete_tool_call(**guard, p.sessionId, p.toolCallId);
  }
  return answer(*result);
}

}  // namespace

// All three use Lock::not_taken because their handlers lock the state themselves. Holding the lock
// throughout workspaceExecute would keep workspaceAbort waiting until the tool had finished.
void register_remote_tool_methods(MethodTable& table) {
  table.add<CompleteParams, records::OkAnswer>("tools.remoteComplete", {.lock = Lock::not_taken}, remote_complete);
  table.answers("tools.remoteComplete", {ErrorCode::not_found});
  table.add<CallKeyParams, records::ToolAbortAnswer>("tools.workspaceAbort", {.lock = Lock::not_taken},
                                                          workspace_abort);
  table.answers("tools.workspaceAbort", {});
  // A refused or failed tool is a result; the errors are the call's folder and time-out, the
  // shell and the key's registration.
  table.add<WorkspaceExecuteParams, records::ToolCallResult>(
      "tools.workspaceExecute", {.lock = Lock::not_taken, .budget = BudgetRule::tool_timeout}, workspace_execute);
  table.answers("tools.workspaceExecute", {ErrorCode::invalid_params, ErrorCode::invalid_argument,
                                           ErrorCode::shell_not_found, ErrorCode::tool_busy,
                                           ErrorCode::tool_calls_closed});
}

}  // namespace host::rpc::remote_tools_rpc
