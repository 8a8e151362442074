#include "rpc/requests/workspace_requests.hpp"

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/project_paths.hpp"
#include "stores/db/projects.hpp"
#include "core/fs/fs.hpp"
#include "core/records/codec.hpp"
#include "core/records/ok_answer.hpp"
#include "core/records/projects.hpp"
#include "core/records/request_answers.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/transport/results.hpp"
#include "rpc/requests/session_requests.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "domain/scheduled/automation.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "tools/hashline/view_state.hpp"

namespace host::rpc::workspace_rpc {
namespace {

struct PathParams {
  std::string path;
};

struct WorkspaceSetParams {
  std::string path;
  std::optional<std::string> group_id;
};

// `entries` counts as given when the member exists at all, null included.
struct MemorySetParams {
  std::string path;
  std::optional<nlohmann::json> entries;
  std::optional<std::string> content;
};

// The current workspace, or null.
struct WorkspaceAnswer {
  nlohmann::json workspace;
};

struct ProjectRemovedAnswer {
  bool removed = false;
  std::int64_t sessionsRemoved = 0;
};

struct ProjectsAnswer {
  std::vector<nlohmann::json> projects;
};

struct ProjectAnswer {
  nlohmann::json project;
};

struct GroupsAnswer {
  std::vector<nlohmann::json> groups;
};

}  // namespace
}  // namespace host::rpc::workspace_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::workspace_rpc::WorkspaceAnswer> {
  using R = rpc::workspace_rpc::WorkspaceAnswer;
  static constexpr std::string_view name = "WorkspaceAnswer";
  static inline const auto fields = std::tuple{required("workspace", &R::workspace)};
};

template <>
struct RecordTraits<rpc::workspace_rpc::ProjectRemovedAnswer> {
  using R = rpc::workspace_rpc::ProjectRemovedAnswer;
  static constexpr std::string_view name = "ProjectRemovedAnswer";
  static inline const auto fields = std::tuple{
      required("removed", &R::removed),
      required("sessionsRemoved", &R::sessionsRemoved),
  };
};

template <>
struct RecordTraits<rpc::workspace_rpc::ProjectsAnswer> {
  using R = rpc::workspace_rpc::ProjectsAnswer;
  static constexpr std::string_view name = "ProjectsAnswer";
  static inline const auto fields = std::tuple{required("projects", &R::projects)};
};

template <>
struct RecordTraits<rpc::workspace_rpc::ProjectAnswer> {
  using R = rpc::workspace_rpc::ProjectAnswer;
  static constexpr std::string_view name = "ProjectAnswer";
  static inline const auto fields = std::tuple{required("project", &R::project)};
};

template <>
struct RecordTraits<rpc::workspace_rpc::GroupsAnswer> {
  using R = rpc::workspace_rpc::GroupsAnswer;
  static constexpr std::string_view name = "ProjectGroupsAnswer";
  static inline const auto fields = std::tuple{required("groups", &R::groups)};
};

template <>
struct RecordTraits<rpc::workspace_rpc::PathParams> {
  using R = rpc::workspace_rpc::PathParams;
  static constexpr std::string_view name = "PathParams";
  static inline const auto fields = std::tuple{required("path", &R::path)};
};

template <>
struct RecordTraits<rpc::workspace_rpc::WorkspaceSetParams> {
  using R = rpc::workspace_rpc::WorkspaceSetParams;
  static constexpr std::string_view name = "WorkspaceSetParams";
  static inline const auto fields = std::tuple{
      required("path", &R::path),
      optional("groupId", &R::group_id),
  };
};

template <>
struct RecordTraits<rpc::workspace_rpc::MemorySetParams> {
  using R = rpc::workspace_rpc::MemorySetParams;
  static constexpr std::string_view name = "MemorySetParams";
  static inline const auto fields = std::tuple{
      required("path", &R::path),
      optional("entries", &R::entries),
      optional("content", &R::content),
  };
};

}  // namespace host::records

namespace host::rpc::workspace_rpc {
namespace {

using Json = nlohmann::json;

// The store's failure answered as bad input, with its own text.
Error invalid(const Error& error) { return Error::invalid_params(error.message); }

void clear_edit_views(state::HostState& host) REQUIRES(host_state_lock) {
  if (host.edit_view_state) tools::hashline::clear_view_state(*host.edit_view_state);
}

Reply workspace_get(state::HostState& host) REQUIRES(host_state_lock) {
  auto current = clone_current_workspace(host.current_workspace);
  return records::encode(WorkspaceAnswer{current ? serialize_session_project(*current) : Json(nullptr)});
}

Reply workspace_set(state::HostState& host, const WorkspaceSetParams& p) REQUIRES(host_state_lock) {
  const std::string* path = &p.path;
  std::optional<std::string> group_id;
  if (p.group_id) {
    auto trimmed = base::trim(*p.group_id);
    if (!trimmed.empty()) group_id = std::string(trimmed);
  }
  clear_edit_views(host);

  state::CurrentWorkspace workspace;
  if (group_id) {
    auto contains = db::project_groups::group_contains_path(host.db, *group_id, *path);
    if (!contains) return std::unexpected(invalid(contains.error()));
    if (!*contains) return std::unexpected(Error::invalid_params("project group does not contain this folder"));
    auto group = db::project_groups::get_project_group(host.db, *group_id);
    if (!group) return std::unexpected(invalid(group.error()));
    if (!*group) return std::unexpected(Error::invalid_params("project group not found"));
    workspace = resolve_workspace_folder(*path);
    workspace.project_group_id = group_id;
    workspace.category = records::encode((*group)->category).get<std::string>();
    if (!base::trim((*group)->name).empty()) workspace.name = (*group)->name;
  } else {
    workspace = resolve_workspace_folder(*path);
  }

  // The stored entries come first: a failure leaves the workspace the shell had.
  auto project = db::repositories::create_project(host.db, *workspace.path, true);
  if (!project) return std::unexpected(project.error());
  if (auto ok = db::repositories::kv_put(host.db, "app", "currentProjectId", Json(*project)); !ok)
    return std::unexpected(ok.error());
  auto group_entry = group_id ? db::repositories::kv_put(host.db, "app", "currentProjectGroupId", Json(*group_id))
                              : db::repositories::kv_delete(host.db, "app", "currentProjectGroupId");
  if (!group_entry) return std::unexpected(group_entry.error());
  host.current_workspace = workspace;
  return records::encode(WorkspaceAnswer{serialize_session_project(workspace)});
}

Reply workspace_clear(state::HostState& host) REQUIRES(host_state_lock) {
  clear_edit_views(host);
  reset_current_workspace(host.current_workspace);
  for (const char* key : {"currentProjectId", "currentProjectGroupId"})
    if (auto ok = db::repositories::kv_delete(host.db, "app", key); !ok) return std::unexpected(ok.error());
  return records::encode(records::OkAnswer{});
}

// The normalised folder, checked before the lock: a blank one is no path at all.
Result<std::string> normalized_path(const PathParams& p) {
  auto path = db::repositories::normalize_project_path(p.path);
  if (!path || path->empty()) return std::unexpected(missing("path"));
  return std::move(*path);
}

Reply projects_remove(state::HostState& host, const std::string& normalized) REQUIRES(host_state_lock) {
  const std::string* path = &normalized;
  auto& db = host.db;

  auto running_task = scheduled::automation::project_has_running_task(db, *path);
  if (!running_task) return std::unexpected(running_task.error());
  if (*running_task) return std::unexpected(Error::conflict("project has running scheduled tasks"));
  auto ids = db::repositories::list_project_session_ids(db, *path);
  if (!ids) return std::unexpected(ids.error());
  for (const auto& id : *ids) {
    auto running = sessions::has_running_turn(db, id);
    if (!running) return std::unexpected(running.error());
    if (*running) return std::unexpected(Error::conflict("project has running sessions"));
  }

  auto group = db::project_groups::find_stored_group_for_path(db, *path);
  if (!group) return std::unexpected(group.error());
  if (*group) {
    auto changed = db::project_groups::remove_folder_from_group(db, (*group)->id, *path);
    if (!changed) return std::unexpected(changed.error());
  }
  if (auto ok = scheduled::automation::disable_project_tasks(db, *path); !ok) return std::unexpected(ok.error());

  sessions::StoreContext store{db, host.data_dir};
  std::int64_t removed_sessions = 0;
  for (const auto& id : *ids) {
    auto deleted = sessions::delete_session(store, id);
    if (!deleted) return std::unexpected(deleted.error());
    if (!*deleted) continue;
    forget_deleted_session(host, id);
    ++removed_sessions;
  }
  auto removed = db::repositories::delete_project_by_path(db, *path);
  if (!removed) return std::unexpected(removed.error());
  if (auto ok = db::repositories::delete_project_memory(db, *path); !ok) return std::unexpected(ok.error());
  return records::encode(ProjectRemovedAnswer{*removed, removed_sessions});
}

Reply projects_list(state::HostState& host) REQUIRES(host_state_lock) {
  auto projects = db::repositories::list_projects(host.db);
  if (!projects) return std::unexpected(projects.error());
  ProjectsAnswer answer;
  for (const auto& project : *projects) answer.projects.push_back(records::serialize_project(project));
  return records::encode(answer);
}

// An existing row keeps its last-opened time: creating is not opening.
Reply projects_create(state::HostState& host, const PathParams& p) REQUIRES(host_state_lock) {
  auto id = db::repositories::create_project(host.db, p.path, false);
  if (!id) return std::unexpected(invalid(id.error()));
  auto project = db::repositories::get_project(host.db, *id);
  if (!project) return std::unexpected(project.error());
  if (!*project) return std::unexpected(Error::internal("project disappeared after creation"));
  return records::encode(ProjectAnswer{records::serialize_project(**project)});
}

Reply project_memory_get(state::HostState& host, const PathParams& p) REQUIRES(host_state_lock) {
  auto memory = db::repositories::get_project_memory(host.db, p.path);
  if (!memory) return std::unexpected(invalid(memory.error()));
  return records::encode(records::MemoryAnswer{records::serialize_project_memory(*memory)});
}

Reply project_memory_set(state::HostState& host, const MemorySetParams& p) REQUIRES(host_state_lock) {
  Result<db::repositories::ProjectMemory> memory;
  if (p.entries) {
    memory = db::repositories::set_project_memory_entries(host.db, p.path, *p.entries);
  } else {
    if (!p.content) return std::unexpected(missing("content"));
    memory = db::repositories::set_project_memory(host.db, p.path, *p.content);
  }
  if (!memory) return std::unexpected(invalid(memory.error()));
  return records::encode(records::MemoryAnswer{records::serialize_project_memory(*memory)});
}

Reply project_groups_list(state::HostState& host) REQUIRES(host_state_lock) {
  auto groups = db::project_groups::list_project_groups(host.db);
  if (!groups) return std::unexpected(groups.error());
  GroupsAnswer answer;
  for (const auto& group : *groups) answer.groups.push_back(records::serialize_project_group_record(group));
  return records::encode(answer);
}

}  // namespace

state::CurrentWorkspace resolve_workspace_folder(const std::string& folder) {
  auto canonical = fs::real().canonical(folder);
  std::string path = canonical ? *canonical : folder;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string name = trimmed.substr(trimmed.find_last_of('/') + 1);
  if (name.empty() || name == "/") name = "workspace";
  return state::CurrentWorkspace{std::move(path), std::move(name), std::nullopt, std::nullopt};
}

Json serialize_session_project(const state::CurrentWorkspace& workspace) {
  return records::encode(records::SessionProject{workspace.path.value_or(""), workspace.name.value_or(""),
                                                 workspace.project_group_id, workspace.category});
}

void register_workspace_methods(MethodTable& table) {
  table.add<NoParams, WorkspaceAnswer>("workspace.get", {}, [](Call& call, const NoParams&) { return workspace_get(call.host()); });
  table.answers("workspace.get", {});
  table.add<WorkspaceSetParams, WorkspaceAnswer>("workspace.set", {},
                                [](Call& call, const WorkspaceSetParams& p) { return workspace_set(call.host(), p); });
  table.answers("workspace.set", {ErrorCode::invalid_params});
  table.add<NoParams, records::OkAnswer>("workspace.clear", {}, [](Call& call, const NoParams&) { return workspace_clear(call.host()); });
  table.answers("workspace.clear", {});
  table.add<NoParams, ProjectsAnswer>("projects.list", {}, [](Call& call, const NoParams&) { return projects_list(call.host()); });
  table.answers("projects.list", {});
  table.add<PathParams, ProjectAnswer>("projects.create", {},
                        [](Call& call, const PathParams& p) { return projects_create(call.host(), p); });
  // A row that cannot be read back after its insert is answered as internal.
  table.answers("projects.create", {ErrorCode::invalid_params, ErrorCode::internal});
  // The path is normalised and checked before the lock is taken.
  table.add<PathParams, ProjectRemovedAnswer>("projects.remove", {.lock = Lock::not_taken}, [](Call& call, const PathParams& p) -> Reply {
    auto path = normalized_path(p);
    if (!path) return std::unexpected(path.error());
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    return projects_remove(**guard, *path);
  });
  table.answers("projects.remove", {ErrorCode::invalid_params, ErrorCode::conflict});
  table.add<PathParams, records::MemoryAnswer>("project.memory.get", {},
                        [](Call& call, const PathParams& p) { return project_memory_get(call.host(), p); });
  table.answers("project.memory.get", {ErrorCode::invalid_params});
  table.add<MemorySetParams, records::MemoryAnswer>("project.memory.set", {},
                             [](Call& call, const MemorySetParams& p) { return project_memory_set(call.host(), p); });
  table.answers("project.memory.set", {ErrorCode::invalid_params});
  table.add<NoParams, GroupsAnswer>("project.groups.list", {},
                      [](Call& call, const NoParams&) { return project_groups_list(call.host()); });
  table.answers("project.groups.list", {});
}

}  // namespace host::rpc::workspace_rpc
