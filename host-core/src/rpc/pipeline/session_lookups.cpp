#include "rpc/pipeline/session_lookups.hpp"

#include "core/base/utf8.hpp"
#include "stores/db/projects.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "core/fs/fs.hpp"
#include "stores/review/rollback.hpp"
#include "stores/scratch/scratch.hpp"
#include "domain/sessions/rows.hpp"
#include "tools/hashline/view_state.hpp"
#include "domain/user_memory/scopes.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

Error session_missing() { return Error::session_not_found("session not found"); }

Result<std::optional<records::SessionSummary>> read_summary(state::HostState& state, const std::string& id)
    REQUIRES(host_state_lock) {
  return sessions::get_session_summary(state.db, id);
}

// A folder made with its parents when missing; the operating system's text on failure.
Result<std::string> made_folder(const std::string& path) {
  if (auto made = fs::create_dirs(fs::real(), path); !made) return std::unexpected(std::move(made.error()));
  return path;
}

// The scratch folder, made on demand; `bad_id` is the failure for an id that names no folder.
Result<std::string> scratch_folder(state::HostState& state, const std::string& id, Error bad_id)
    REQUIRES(host_state_lock) {
  auto dir = scratch::session_scratch_dir(state.data_dir, id);
  if (!dir) return std::unexpected(std::move(bad_id));
  return made_folder(*dir);
}

bool is_blank(const std::optional<std::string>& text) { return !text || base::trim(*text).empty(); }

// Whether `real` (a canonical path) is the session's project folder, a root of its project
// group, or its scratch folder. A caller's folder is never trusted on its own word: goal
// files would land wherever it points.
Result<bool> is_session_workspace(state::HostState& state, const std::string& session_id, const std::string& real)
    REQUIRES(host_state_lock) {
  auto summary = read_summary(state, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::unexpected(session_missing());
  std::vector<std::string> folders;
  const auto& project = (*summary)->projectPath;
  if (project && !project->empty()) folders.push_back(*project);
  std::optional<db::project_groups::ProjectGroupRecord> group;
  if (const auto& id = (*summary)->projectGroupId) {
    auto found = db::project_groups::get_project_group_for_host_task(state.db, *id);
    if (!found) return std::unexpected(std::move(found.error()));
    group = std::move(*found);
  } else if (project && !project->empty()) {
    auto found = db::project_groups::find_group_for_path(state.db, *project);
    if (!found) return std::unexpected(std::move(found.error()));
    group = std::move(*found);
  }
  if (group)
    for (const auto& root : group->roots) folders.push_back(root.path);
  if (auto scratch = scratch::session_scratch_dir(state.data_dir, session_id)) folders.push_back(*scratch);
  for (const auto& folder : folders)
    if (auto c = fs::real().canonical(folder); c && *c == real) return true;
  return false;
}

}  // namespace

std::optional<records::SessionExecution> session_execution_binding(const records::SessionSummary& summary) {
  if (!summary.execution || summary.execution->kind != records::SessionExecution::Kind::host) return std::nullopt;
  return summary.execution;
}

Result<std::optional<records::SessionExecution>> require_session_execution(state::HostState& state,
                                                                          const std::string& session_id)
    REQUIRES(host_state_lock) {
  auto summary = read_summary(state, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::unexpected(session_missing());
  return session_execution_binding(**summary);
}

Result<std::optional<records::SessionExecution>> find_session_execution(state::HostState& state,
                                                                       const std::string& session_id)
    REQUIRES(host_state_lock) {
  auto summary = read_summary(state, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::optional<records::SessionExecution>();
  return session_execution_binding(**summary);
}

Result<std::optional<std::string>> resolve_session_working_dir(state::HostState& state, const std::string& session_id)
    REQUIRES(host_state_lock) {
  auto summary = read_summary(state, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::unexpected(session_missing());
  return resolve_session_working_dir(state, **summary);
}

Result<std::optional<std::string>> resolve_session_working_dir(state::HostState& state,
                                                               const records::SessionSummary& summary)
    REQUIRES(host_state_lock) {
  if (auto binding = session_execution_binding(summary)) return std::optional<std::string>(binding->workingDir);
  if (const auto& project = summary.projectPath; project && !project->empty())
    return std::optional<std::string>(*project);
  Result<std::string> folder = state.default_workspace_dir
                                   ? made_folder(*state.default_workspace_dir)
                                   : scratch_folder(state, summary.id, Error::internal("temporary session has an invalid id"));
  if (!folder) return std::unexpected(folder.error());
  return std::optional<std::string>(std::move(*folder));
}

Result<std::optional<std::string>> find_session_workspace_dir(state::HostState& state, const std::string& session_id)
    REQUIRES(host_state_lock) {
  auto summary = read_summary(state, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::unexpected(session_missing());
  const auto& project = (*summary)->projectPath;
  if (!project || project->empty()) return std::optional<std::string>();
  if (!session_execution_binding(**summary)) return std::optional<std::string>(*project);
  // A remote session's project path names a folder on its host: its files stay here.
  auto folder = scratch_folder(state, session_id, Error::invalid_params("invalid session id"));
  if (!folder) return std::unexpected(folder.error());
  return std::optional<std::string>(std::move(*folder));
}

Result<std::string> require_plan_workspace_dir(state::HostState& state, const std::string& session_id)
    REQUIRES(host_state_lock) {
  auto summary = read_summary(state, session_id);
  if (!summary) return std::unexpected(summary.error());
  if (!*summary) return std::unexpected(Error(ErrorCode::plan, "PLAN_SESSION_NOT_FOUND"));
  auto folder = find_session_workspace_dir(state, session_id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(Error(ErrorCode::plan, "PLAN_WORKSPACE_REQUIRED"));
  return std::move(**folder);
}

Result<std::string> require_goal_workspace_dir(state::HostState& state, const std::string& session_id,
                                               const std::optional<std::string>& workspace) REQUIRES(host_state_lock) {
  if (!is_blank(workspace)) {
    auto real = fs::real().canonical(std::string(base::trim(*workspace)));
    if (!real) return std::unexpected(Error(ErrorCode::goal, "PLAN_WORKSPACE_REQUIRED"));
    auto ours = is_session_workspace(state, session_id, *real);
    if (!ours) return std::unexpected(ours.error());
    if (!*ours)
      return std::unexpected(
          Error(ErrorCode::goal_workspace_required, "workspaceRoot is not a workspace of this session"));
    return std::move(*real);
  }
  auto folder = find_session_workspace_dir(state, session_id);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return std::unexpected(Error(ErrorCode::goal_workspace_required, "session has no project workspace"));
  return std::move(**folder);
}

void forget_deleted_session(state::HostState& state, const std::string& session_id) REQUIRES(host_state_lock) {
  scratch::remove_session_scratch(state.data_dir, session_id);
  review::remove_session_snapshots(state.data_dir, session_id);
  if (state.edit_view_state) tools::hashline::forget_session_views(*state.edit_view_state, session_id);
}

Json make_command_shell_changed_error(const CommandShellChange& change, std::int64_t now_ms) {
  const std::string current = change.current_id.value_or("none");
  const std::string message =
      "command shell changed: expected '" + change.expected_id + "', current effective shell is '" + current + "'";
  Json content{{"code", "COMMAND_SHELL_CHANGED"},
               {"commandShellId", current},
               {"error", message},
               {"expectedCommandShellId", change.expected_id}};
  if (change.expected_dialect) content["expectedCommandShellDialect"] = *change.expected_dialect;
  if (change.current_dialect) content["commandShellDialect"] = *change.current_dialect;
  Json result{{"toolCallId", change.tool_call_id},
              {"ok", false},
              {"isError", true},
              {"content", std::move(content)},
              {"durationMs", std::max<std::int64_t>(0, now_ms - change.started_at_ms)},
              {"errorCode", "COMMAND_SHELL_CHANGED"}};
  if (change.current_id) result["commandShellId"] = *change.current_id;
  return result;
}

namespace memory_rpc {
RpcError failure_error(const Error& error, std::string_view error_code) {
  RpcError out = internal_error(error.chain());
  out.data = nlohmann::json{{"errorCode", std::string(error_code)}};
  return out;
}

Result<std::vector<user_memory::MemoryProjectRef>> list_memory_projects(state::HostState& state)
    REQUIRES(host_state_lock) {
  auto rows = db::repositories::list_projects(state.db);
  if (!rows) return std::unexpected(rows.error());
  std::vector<user_memory::MemoryProjectRef> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back({user_memory::project_key_for_path(row.path), row.name, row.path});
  return out;
}
}  // namespace memory_rpc

}  // namespace host::rpc
