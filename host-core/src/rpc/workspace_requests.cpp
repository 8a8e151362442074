/*
 * Reads, sets and clears the current workspace, and removes a project together with its sessions.
 * The current workspace is kept twice, in host.current_workspace and as ids under "app" in the
 * key-value store, and set and clear must change both. Each handler holds the state lock from its
 * first look at the host until it returns. Removal makes all its refusals before its first write.
 * The two public helpers turn a folder into a workspace value and that value into the JSON the
 * shell gets.
 */
#include "rpc/workspace_requests.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "db/kv.hpp"
#include "db/project_groups/project_groups.hpp"
#include "db/project_paths.hpp"
#include "db/projects.hpp"
#include "fs/fs.hpp"
#include "records/codec.hpp"
#include "rpc/params.hpp"
#include "rpc/results.hpp"
#include "rpc/session_requests.hpp"
#include "sessions/rows.hpp"
#include "sessions/ui_messages.hpp"
#include "tools/hashline/view_state.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

RpcError internal(const Error& error) { return internal_error(error.message); }

// The view state may be absent, and then there is nothing to clear.
void clear_edit_views(state::HostState& host) {
  if (host.edit_view_state) tools::hashline::clear_view_state(*host.edit_view_state);
}

RpcResult workspace_get(RequestContext& ctx) {
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto current = clone_current_workspace((*guard)->current_workspace);
  // A cleared workspace still exists as an object without path and name; the clone gives nothing
  // for it, so the answer is null and not an object with empty strings.
  return Json{{"workspace", current ? serialize_session_project(*current) : Json(nullptr)}};
}

RpcResult workspace_set(RequestContext& ctx, const Json& params) {
  auto path = required_text(params, "path");
  if (!path) return std::unexpected(path.error());
  std::optional<std::string> group_id;
  // A groupId of only blanks counts as none given, so it takes the path without a group and also
  // deletes the stored group id below.
  if (auto given = clone_optional_text(params, "groupId")) {
    auto trimmed = base::trim(*given);
    if (!trimmed.empty()) group_id = std::string(trimmed);
  }
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& host = **guard;
  clear_edit_views(host);

  state::CurrentWorkspace workspace;
  if (group_id) {
    auto contains = db::project_groups::group_contains_path(host.db, *group_id, *path);
    // Failures of the group lookups are answered as invalid params; those of the later store
    // writes are answered as internal.
    if (!contains) return std::unexpected(invalid_params(contains.error().message));
    if (!*contains) return std::unexpected(invalid_params("project group does not contain this folder"));
    auto group = db::project_groups::get_project_group(host.db, *group_id);
    if (!group) return std::unexpected(invalid_params(group.error().message));
    if (!*group) return std::unexpected(invalid_params("project group not found"));
    // This assignment replaces the whole value, so the group id, category and name have to be set
    // after it.
    workspace = resolve_workspace_folder(*path);
    workspace.project_group_id = group_id;
    workspace.category = records::encode((*group)->category).get<std::string>();
    // A blank group name keeps the folder's own: for /srv/app in a group named "  " the workspace
    // is called "app".
    if (!base::trim((*group)->name).empty()) workspace.name = (*group)->name;
  } else {
    workspace = resolve_workspace_folder(*path);
  }

  // The stored entries come first: a failure leaves the workspace the shell had.
  auto project = db::repositories::create_project(host.db, *workspace.path, true);
  if (!project) return std::unexpected(internal(project.error()));
  if (auto ok = db::repositories::kv_put(host.db, "app", "currentProjectId", Json(*project)); !ok)
    return std::unexpected(internal(ok.error()));
  // The delete matters as much as the put: without it, the group id of an earlier workspace would
  // stay stored beside the new project.
  auto group_entry = group_id ? db::repositories::kv_put(host.db, "app", "currentProjectGroupId", Json(*group_id))
                              : db::repositories::kv_delete(host.db, "app", "currentProjectGroupId");
  if (!group_entry) return std::unexpected(internal(group_entry.error()));
  host.current_workspace = workspace;
  return Json{{"workspace", serialize_session_project(workspace)}};
}

RpcResult workspace_clear(RequestContext& ctx) {
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& host = **guard;
  clear_edit_views(host);
  // The category survives this reset, but workspace.get answers null all the same because the path
  // is unset.
  reset_current_workspace(host.current_workspace);
  for (const char* key : {"currentProjectId", "currentProjectGroupId"})
    if (auto ok = db::repositories::kv_delete(host.db, "app", key); !ok) return std::unexpected(internal(ok.error()));
  return Json{{"ok", true}};
}

// Used both as a whole query and inside IN (...), so it must go on selecting exactly one column,
// with ?1 as its only parameter.
constexpr std::string_view kProjectTasks =
    "SELECT t.id FROM scheduled_tasks t JOIN projects p ON p.id = t.project_id WHERE p.path = ?1";

// EXISTS yields one row, 0 or 1, in every case, so a project without tasks reads as false and not
// as a missing row.
Result<bool> project_has_running_task(db::DbConnection& db, const std::string& path) {
  return db.query_row(
      "SELECT EXISTS(SELECT 1 FROM task_runs r WHERE r.status = 'running' AND r.task_id IN (" +
          std::string(kProjectTasks) + "))",
      [](const db::Row& r) { return r.boolean(0); }, path);
}

// The ids are read before the transaction opens, and an early return leaves the loop without
// reaching the commit. With no tasks the transaction commits empty.
Status disable_project_tasks(db::DbConnection& db, const std::string& path) {
  auto tasks = db.query_all(kProjectTasks, [](const db::Row& r) { return r.text(0); }, path);
  if (!tasks) return std::unexpected(tasks.error());
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& id : *tasks) {
    auto n = db.execute("UPDATE scheduled_tasks SET enabled = 0, updated_at = ?1 WHERE id = ?2", base::now_ms(), id);
    if (!n) return std::unexpected(n.error());
  }
  return tx->commit();
}

RpcResult projects_remove(RequestContext& ctx, const Json& params) {
  auto given = required_text(params, "path");
  if (!given) return std::unexpected(given.error());
  auto path = db::repositories::normalize_project_path(*given);
  // The normalized path is the key for every lookup and delete below. A path that normalizes to
  // nothing is answered like a missing one.
  if (!path || path->empty()) return std::unexpected(missing_param("path"));
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto& host = **guard;
  auto& db = host.db;

  auto running_task = project_has_running_task(db, *path);
  if (!running_task) return std::unexpected(internal(running_task.error()));
  if (*running_task) return std::unexpected(build_error(1008, "project has running scheduled tasks", "CONFLICT"));
  auto ids = db::repositories::list_project_session_ids(db, *path);
  if (!ids) return std::unexpected(internal(ids.error()));
  // This loop only looks; deleting has its own loop further down. If the third of three sessions
  // is running, the request is refused with the first two still in place.
  for (const auto& id : *ids) {
    auto running = sessions::has_running_turn(db, id);
    if (!running) return std::unexpected(internal(running.error()));
    if (*running) return std::unexpected(build_error(1008, "project has running sessions", "CONFLICT"));
  }

  auto group = db::project_groups::find_stored_group_for_path(db, *path);
  if (!group) return std::unexpected(internal(group.error()));
  if (*group) {
    auto changed = db::project_groups::remove_folder_from_group(db, (*group)->id, *path);
    if (!changed) return std::unexpected(internal(changed.error()));
  }
  // Tasks are switched off, not deleted. This has to come before delete_project_by_path, since
  // kProjectTasks joins through the project's row and would match nothing once that row is gone.
  if (auto ok = disable_project_tasks(db, *path); !ok) return std::unexpected(internal(ok.error()));

  sessions::StoreContext store{db, host.data_dir};
  std::int64_t removed_sessions = 0;
  for (const auto& id : *ids) {
    auto deleted = sessions::delete_session(store, id);
    if (!deleted) return std::unexpected(internal(deleted.error()));
    // An id for which nothing was deleted is neither forgotten nor counted: three ids with one of
    // them already gone give sessionsRemoved 2.
    if (!*deleted) continue;
    forget_deleted_session(host, id);
    ++removed_sessions;
  }
  auto removed = db::repositories::delete_project_by_path(db, *path);
  if (!removed) return std::unexpected(internal(removed.error()));
  if (auto ok = db::repositories::delete_project_memory(db, *path); !ok) return std::unexpected(internal(ok.error()));
  return Json{{"removed", *removed}, {"sessionsRemoved", removed_sessions}};
}

}  // namespace

// A folder that cannot be made canonical is kept as given. If that happens to "/srv/app//", the
// path keeps its slashes while the name is cut from "/srv/app" and becomes "app". For "/" nothing
// follows the slash, so the name falls back to "workspace". Without any slash, npos + 1 wraps to 0
// and the whole text is the name.
state::CurrentWorkspace resolve_workspace_folder(const std::string& folder) {
  auto canonical = fs::real().canonical(folder);
  std::string path = canonical ? *canonical : folder;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = trimmed.substr(trimmed.find_last_of('/') + 1);
  if (name.empty() || name == "/") name = "workspace";
  return state::CurrentWorkspace{std::move(path), std::move(name), std::nullopt, std::nullopt};
}

// path and name are present in every answer, as "" when unset; group and category appear only when
// set.
Json serialize_session_project(const state::CurrentWorkspace& workspace) {
  Json out = Json::object();
  out["path"] = workspace.path.value_or("");
  out["name"] = workspace.name.value_or("");
  if (workspace.project_group_id) out["project_group_id"] = *workspace.project_group_id;
  if (workspace.category) out["category"] = *workspace.category;
  return out;
}

void register_workspace_methods(MethodTable& table) {
  table.add("workspace.get", [](RequestContext& ctx, const std::string&, Json) { return workspace_get(ctx); });
  table.add("workspace.set", [](RequestContext& ctx, const std::string&, Json p) { return workspace_set(ctx, p); });
  table.add("workspace.clear", [](RequestContext& ctx, const std::string&, Json) { return workspace_clear(ctx); });
  table.add("projects.remove", [](RequestContext& ctx, const std::string&, Json p) { return projects_remove(ctx, p); });
}

}  // namespace host::rpc
