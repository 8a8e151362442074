/*
 * Creates, updates and renames project groups, checking the name and the folders before the first
 * write and reporting trouble as a failed Result. A group is either a stored record, written whole
 * by detail::write_group, or a legacy one that lives in its folder's project row, and both update
 * and rename branch on that flag. An update that gives a legacy group other folders promotes it to
 * a stored record under a new id and takes the folders' memories along. Project rows are upserted
 * before the group that lists them is written.
 */
#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/internal.hpp"
#include "stores/db/project_paths.hpp"
#include "stores/db/projects.hpp"
#include "core/fs/fs.hpp"

namespace host::db::project_groups {
namespace {

using repositories::normalize_project_path;

// Matches the path byte for byte under SQLite's default comparison, so the caller passes the
// root's path in the form the projects table holds.
constexpr const char* kFolderHasSessions =
    "SELECT EXISTS(\n"
    "                    SELECT 1 FROM sessions s\n"
    "                    JOIN projects p ON p.id = s.project_id\n"
    "                    WHERE p.path = ?1\n"
    "                )";

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Normalised, existing folders in the given order, each once.
Result<std::vector<std::string>> folder_list(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& given : paths) {
    // Duplicates are looked for after normalising, so two spellings that normalise to the same
    // path count once, at the place of the first. One blank path or missing folder fails the whole
    // list.
    auto path = normalize_project_path(given);
    if (!path) return fail("project group root path must not be blank");
    if (!fs::real().stat(*path).is_dir) return fail("project group root is not a directory: " + *path);
    if (!contains(out, *path)) out.push_back(std::move(*path));
  }
  return out;
}

Status upsert_folders(DbConnection& db, const std::vector<std::string>& folders) {
  for (const auto& folder : folders) {
    auto id = repositories::upsert_project(db, folder, false);
    if (!id) return std::unexpected(id.error());
    // An empty optional is a success without an id, which is taken here to mean a blank path.
    if (!*id) return fail("project path must not be blank");
  }
  return {};
}

// The trimmed name, or none when it is blank or too long.
std::optional<std::string> checked_name(std::string_view name) {
  std::string trimmed(base::trim(name));
  // Blanks around the name don't count towards the limit, and a name of exactly kNameMaxChars
  // characters passes.
  if (trimmed.empty() || detail::char_count(trimmed) > kNameMaxChars) return std::nullopt;
  return trimmed;
}

// Shared by the local and remote variants. It makes the same name checks as checked_name but keeps
// blank and too long apart, so that each gets its own message.
Result<ProjectGroupRecord> create_group(DbConnection& db, std::string_view name, const std::vector<std::string>& paths,
                                        ProjectCategory category) {
  std::string trimmed(base::trim(name));
  if (trimmed.empty()) return fail("project group name must not be blank");
  if (detail::char_count(trimmed) > kNameMaxChars) {
    return fail("project group name exceeds " + std::to_string(kNameMaxChars) + " characters");
  }
  auto folders = folder_list(paths);
  if (!folders) return std::unexpected(folders.error());
  // An empty list passes folder_list, so it is stopped here; front() below relies on that.
  if (folders->empty()) return fail("project group requires at least one folder");
  const std::int64_t now = base::now_ms();
  auto roots = build_group_roots(*folders, 0);
  if (auto ok = upsert_folders(db, *folders); !ok) return std::unexpected(ok.error());
  auto id = detail::new_group_id();
  if (!id) return std::unexpected(id.error());
  ProjectGroupRecord group;
  group.id = std::move(*id);
  group.name = std::move(trimmed);
  group.primaryPath = folders->front();
  group.roots = std::move(roots);
  group.createdAt = group.updatedAt = group.lastOpenedAt = now;
  group.category = category;
  if (auto ok = detail::write_group(db, group); !ok) return std::unexpected(ok.error());
  return group;
}

// A promoted legacy group keeps what its folders remembered, as entries of the new group.
Status merge_folder_memories(DbConnection& db, const std::string& group_id, const std::vector<std::string>& folders) {
  std::vector<repositories::MemoryEntry> merged;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    auto memory = repositories::get_project_memory(db, folders[i]);
    if (!memory) return std::unexpected(memory.error());
    // Entries from different folders may share an id, so the folder's position is put in front:
    // entry "a" of the first folder becomes "root-0-a", that of the second "root-1-a". A memory
    // with plain text and no entries becomes one entry, such as "root-1-legacy", titled with the
    // project name.
    const std::string prefix = "root-" + std::to_string(i) + "-";
    if (memory->entries) {
      for (const auto& e : *memory->entries) merged.push_back({prefix + e.id, e.title, e.content});
    } else if (!memory->content.empty()) {
      merged.push_back({prefix + "legacy", repositories::project_name_for(folders[i]), memory->content});
    }
  }
  // With nothing remembered no document is written, and reading the group's memory then gives an
  // empty one.
  if (merged.empty()) return {};
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& e : merged) entries.push_back(records::serialize_document_ref(e));
  nlohmann::json doc{{"format", "entries-v1"},
                     {"content", repositories::join_memory_entries(merged)},
                     {"entries", std::move(entries)},
                     {"updatedAt", base::now_ms()}};
  return repositories::kv_put(db, kMemoryNamespace, group_id, doc);
}

}  // namespace

Result<ProjectGroupRecord> create_project_group(DbConnection& db, std::string_view name,
                                                const std::vector<std::string>& folders) {
  return create_group(db, name, folders, ProjectCategory::local);
}

// Written once with its category, so a failed write leaves no "local" group behind.
Result<ProjectGroupRecord> create_remote_local_group(DbConnection& db, std::string_view name,
                                                     const std::vector<std::string>& folders) {
  return create_group(db, name, folders, ProjectCategory::remote);
}

Result<ProjectGroupRecord> update_project_group(DbConnection& db, std::string_view id, std::string_view name,
                                                const std::vector<std::string>& folders,
                                                const std::optional<std::string>& primary) {
  auto new_name = checked_name(name);
  if (!new_name) return fail("project group name is invalid");
  auto found = detail::require_group(db, base::trim(id));
  if (!found) return std::unexpected(found.error());
  ProjectGroupRecord group = std::move(*found);

  // Normalised like the new folders, since the two are compared as plain strings below.
  auto current_primary = normalize_project_path(group.primaryPath);
  if (!current_primary) return fail("project group primary path is invalid");
  std::optional<std::string> given_primary;
  if (primary) {
    given_primary = normalize_project_path(*primary);
    if (!given_primary) return fail("project group primary path must not be blank");
  }
  auto list = folder_list(folders);
  if (!list) return std::unexpected(list.error());

  // The primary is the one asked for, or else the current one, and it has to be among the new
  // folders. That also turns away an empty folder list, as neither branch can find its path there.
  std::string chosen;
  if (given_primary) {
    if (!contains(*list, *given_primary)) {
      return fail("the primary folder must be one of the group folders: " + *given_primary);
    }
    chosen = *given_primary;
  } else {
    if (!contains(*list, *current_primary)) return fail("the primary folder cannot be removed");
    chosen = *current_primary;
  }
  // The primary goes first and the rest keep their order: folders /a, /b, /c with primary /b give
  // /b, /a, /c. Later steps read the primary as ordered.front().
  std::vector<std::string> ordered{chosen};
  for (const auto& f : *list) {
    if (f != chosen) ordered.push_back(f);
  }

  // Folders that leave the group are noted as detached if they have no sessions; those with
  // sessions are left out of the note. This has to run while group.roots still holds the old
  // folders.
  std::vector<std::string> to_detach;
  for (const auto& root : group.roots) {
    if (contains(ordered, root.path)) continue;
    auto has_sessions = db.query_row(kFolderHasSessions, [](const Row& r) { return r.boolean(0); }, root.path);
    if (!has_sessions) return std::unexpected(has_sessions.error());
    if (!*has_sessions) to_detach.push_back(root.path);
  }

  if (auto ok = upsert_folders(db, ordered); !ok) return std::unexpected(ok.error());

  // A legacy group that keeps just its own folder stays a project row. One given a single
  // other folder is promoted instead: renaming that folder's row would rename another project.
  if (group.legacy && ordered.size() == 1 && ordered.front() == *current_primary) {
    // Nothing but the row's name changes on this path, so no group record is written and the
    // returned group keeps its id and times.
    if (auto n = repositories::rename_project(db, ordered.front(), *new_name); !n) return std::unexpected(n.error());
    group.name = std::move(*new_name);
    return group;
  }

  // Remembered now because group.legacy is cleared before the memories are merged. The promoted
  // group gets a new id, so callers must go on with the id of the returned record.
  const bool promoted = group.legacy;
  if (promoted) {
    auto new_id = detail::new_group_id();
    if (!new_id) return std::unexpected(new_id.error());
    group.id = std::move(*new_id);
  }
  group.name = std::move(*new_name);
  group.primaryPath = ordered.front();
  group.roots = build_group_roots(ordered, 0);
  group.updatedAt = base::now_ms();
  group.legacy = false;
  for (auto& path : to_detach) {
    if (!contains(group.detachedPaths, path)) group.detachedPaths.push_back(std::move(path));
  }
  // A folder that was detached earlier and is now back in the group must not stay on the detached
  // list.
  std::erase_if(group.detachedPaths, [&](const std::string& p) { return contains(ordered, p); });

  if (promoted) {
    // Needed at promotion alone, as a group that was already stored keeps its memory under its
    // unchanged id. The order of the folders sets the "root-<i>-" prefixes, so the primary's
    // entries get "root-0-".
    if (auto ok = merge_folder_memories(db, group.id, ordered); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = detail::write_group(db, group); !ok) return std::unexpected(ok.error());
  return group;
}

Result<ProjectGroupRecord> rename_project_group(DbConnection& db, std::string_view id, std::string_view name) {
  auto new_name = checked_name(name);
  if (!new_name) return fail("project group name is invalid");
  auto found = detail::require_group(db, base::trim(id));
  if (!found) return std::unexpected(found.error());
  ProjectGroupRecord group = std::move(*found);
  group.name = std::move(*new_name);
  // A legacy group's name is that of its project row, so the row is renamed and no record is
  // written. For a stored group the whole record is written back with a new updatedAt.
  if (group.legacy) {
    if (auto n = repositories::rename_project(db, group.primaryPath, group.name); !n) return std::unexpected(n.error());
    return group;
  }
  group.updatedAt = base::now_ms();
  if (auto ok = detail::write_group(db, group); !ok) return std::unexpected(ok.error());
  return group;
}

}  // namespace host::db::project_groups
