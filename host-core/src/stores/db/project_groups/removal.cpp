#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/internal.hpp"
#include "stores/db/project_paths.hpp"
#include "stores/db/projects.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::db::project_groups {
namespace {


constexpr const char* kLiveGroupSessions = "SELECT id FROM sessions WHERE project_group_id = ?1 AND deleted_at IS NULL";
constexpr const char* kAllGroupSessions = "SELECT id FROM sessions WHERE project_group_id = ?1";
constexpr const char* kLiveFolderSessions =
    "SELECT s.id FROM sessions s JOIN projects p ON p.id = s.project_id WHERE p.path = ?1 AND s.deleted_at IS NULL";
constexpr const char* kAllFolderSessions =
    "SELECT s.id FROM sessions s JOIN projects p ON p.id = s.project_id WHERE p.path = ?1";

Result<std::vector<std::string>> session_ids(DbConnection& db, Sql sql, const std::string& key) {
  return db.query_all(sql, [](const Row& r) { return r.text(0); }, key);
}

// Whether a turn of the session is running (the session store's own question, asked of the
// turns table directly).
Result<bool> has_running_turn(DbConnection& db, const std::string& session_id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM turns WHERE session_id = ?1 AND status = 'running')",
                      [](const Row& r) { return r.boolean(0); }, session_id);
}

Status refuse_running(DbConnection& db, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto running = has_running_turn(db, id);
    if (!running) return std::unexpected(running.error());
    if (*running) return fail("project has running sessions");
  }
  return {};
}

// The sessions' files go first and the rows after, in one transaction: rows gone with files
// left behind would come back as sessions at the next start-up.
template <typename RemoveRows>
Status delete_sessions(DbConnection& db, SessionFileRemoval& files, const std::vector<std::string>& ids,
                       RemoveRows remove_rows) {
  if (auto ok = files.remove(ids); !ok) return ok;
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  if (auto ok = remove_rows(); !ok) return ok;
  return tx->commit();
}

Result<ProjectGroupRecord> require_remote_group(DbConnection& db, std::string_view id, const char* refusal) {
  auto group = detail::require_group(db, base::trim(id));
  if (group && group->category != ProjectCategory::remote) return fail(refusal);
  return group;
}

Result<ProjectGroupRecord> save(DbConnection& db, ProjectGroupRecord group) {
  group.updatedAt = base::now_ms();
  if (auto ok = detail::write_group(db, group); !ok) return std::unexpected(ok.error());
  return group;
}

}  // namespace

bool other_group_lists_path(const std::vector<ProjectGroupRecord>& stored, std::string_view id,
                            std::string_view path) {
  return std::ranges::any_of(stored, [&](const ProjectGroupRecord& g) {
    return g.id != id && std::ranges::any_of(g.roots, [&](const ProjectGroupRoot& r) { return r.path == path; });
  });
}

Result<bool> delete_project_group(DbConnection& db, std::string_view id, SessionFileRemoval& files) {
  auto found = detail::find_group(db, base::trim(id));
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  const ProjectGroupRecord& group = **found;
  if (group.legacy) return fail("legacy project groups are not deletable");

  auto live = session_ids(db, kLiveGroupSessions, group.id);
  if (!live) return std::unexpected(live.error());
  if (auto ok = refuse_running(db, *live); !ok) return std::unexpected(ok.error());

  // The primary folder's project row goes too unless another stored group lists it; its
  // sessions are checked now, so a refusal leaves everything in place.
  auto stored = list_stored_groups(db);
  if (!stored) return std::unexpected(stored.error());
  const bool keep_primary = other_group_lists_path(*stored, group.id, group.primaryPath);
  if (!keep_primary) {
    auto folder_live = session_ids(db, kLiveFolderSessions, group.primaryPath);
    if (!folder_live) return std::unexpected(folder_live.error());
    if (auto ok = refuse_running(db, *folder_live); !ok) return std::unexpected(ok.error());
  }

  auto group_sessions = session_ids(db, kAllGroupSessions, group.id);
  if (!group_sessions) return std::unexpected(group_sessions.error());
  if (auto ok = delete_sessions(db, files, *group_sessions,
                                [&] { return sessions_table::delete_of_group(db, group.id); });
      !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = delete_group_documents(db, group.id); !ok) return std::unexpected(ok.error());
  if (keep_primary) return true;

  auto folder_sessions = session_ids(db, kAllFolderSessions, group.primaryPath);
  if (!folder_sessions) return std::unexpected(folder_sessions.error());
  const std::string& path = group.primaryPath;
  if (auto ok = delete_sessions(db, files, *folder_sessions,
                                [&]() -> Status {
                                  if (auto st = sessions_table::delete_of_folder(db, path); !st) return st;
                                  auto gone = repositories::delete_project_row(db, path);
                                  if (!gone) return std::unexpected(gone.error());
                                  return {};
                                });
      !ok) {
    return std::unexpected(ok.error());
  }
  return true;
}

Status delete_group_documents(DbConnection& db, std::string_view id) {
  const std::string key(id);
  for (const char* ns : {kGroupsNamespace, kMemoryNamespace, kInstructionsNamespace}) {
    if (auto ok = repositories::kv_delete(db, ns, key); !ok) return ok;
  }
  return {};
}

Result<std::optional<ProjectGroupRecord>> remove_folder_from_group(DbConnection& db, std::string_view id,
                                                                   std::string_view path) {
  auto group = detail::require_group(db, base::trim(id));
  if (!group) return std::unexpected(group.error());
  if (group->legacy) return std::optional<ProjectGroupRecord>(std::move(*group));
  auto& roots = group->roots;
  if (std::ranges::none_of(roots, [&](const ProjectGroupRoot& r) { return r.path == path; })) {
    return std::optional<ProjectGroupRecord>(std::move(*group));
  }
  std::vector<std::string> remaining;
  for (const auto& r : roots) {
    if (r.path != path) remaining.push_back(r.path);
  }
  if (remaining.empty()) {
    if (auto ok = delete_group_documents(db, group->id); !ok) return std::unexpected(ok.error());
    return std::optional<ProjectGroupRecord>();
  }
  std::string primary = group->primaryPath == path ? remaining.front() : group->primaryPath;
  std::vector<std::string> ordered{primary};
  for (auto& f : remaining) {
    if (f != primary) ordered.push_back(std::move(f));
  }
  group->primaryPath = std::move(primary);
  group->roots = build_group_roots(ordered, 0);
  group->legacy = false;
  auto saved = save(db, std::move(*group));
  if (!saved) return std::unexpected(saved.error());
  return std::optional<ProjectGroupRecord>(std::move(*saved));
}

Result<ProjectGroupRecord> add_remote_host(DbConnection& db, std::string_view id, const RemoteProjectHost& host) {
  if (auto ok = validate_remote_project_host(host); !ok) return std::unexpected(ok.error());
  auto group = require_remote_group(db, id, "only a remote project can link hosts");
  if (!group) return group;
  if (std::ranges::any_of(group->hosts, [&](const RemoteProjectHost& h) { return h.hostKey == host.hostKey; })) {
    return fail("host is already linked to this project");
  }
  group->hosts.push_back(host);
  return save(db, std::move(*group));
}

Result<ProjectGroupRecord> update_remote_host(DbConnection& db, std::string_view id, const RemoteProjectHost& host) {
  if (auto ok = validate_remote_project_host(host); !ok) return std::unexpected(ok.error());
  auto group = require_remote_group(db, id, "only a remote project can link hosts");
  if (!group) return group;
  auto it = std::ranges::find_if(group->hosts, [&](const RemoteProjectHost& h) { return h.hostKey == host.hostKey; });
  if (it == group->hosts.end()) return fail("host is not linked to this project");
  *it = host;
  return save(db, std::move(*group));
}

Result<ProjectGroupRecord> remove_remote_host(DbConnection& db, std::string_view id, std::string_view host_key) {
  const std::string_view key = base::trim(host_key);
  auto group = require_remote_group(db, id, "only a remote project can unlink hosts");
  if (!group) return group;
  if (std::erase_if(group->hosts, [&](const RemoteProjectHost& h) { return h.hostKey == key; }) == 0) {
    return fail("host is not linked to this project");
  }
  return save(db, std::move(*group));
}

}  // namespace host::db::project_groups
