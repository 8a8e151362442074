#pragma once
// Project groups: named sets of project folders kept as documents in the key-value store,
// beside the implicit one-folder "legacy" group of every project row that no stored group
// claims. Every call takes the one connection and runs while the HostState lock is held.
// Failures are plain lower-case texts ("project group not found").
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "stores/db/projects.hpp"
#include "core/records/project_groups.hpp"
#include "core/records/projects.hpp"

namespace host::db::project_groups {

// Removes what deleted sessions keep outside the database (transcripts, cache entry, scratch
// folder, review snapshots), as deleting one session does. The session store, a layer above,
// provides it; it runs just before the rows are deleted and a failure keeps them.
class SessionFileRemoval {
 public:
  virtual ~SessionFileRemoval() = default;
  virtual Status remove(const std::vector<std::string>& session_ids) = 0;
};

using records::ProjectCategory;
using records::ProjectGroupContext;
using records::ProjectGroupRecord;
using records::ProjectGroupRoot;
using records::RemoteProjectHost;
using repositories::ProjectMemory;

inline constexpr const char* kGroupsNamespace = "projectGroups";
inline constexpr const char* kMemoryNamespace = "projectGroupMemory";
inline constexpr const char* kInstructionsNamespace = "projectGroupInstructions";
inline constexpr std::size_t kNameMaxChars = 80;
inline constexpr std::size_t kInstructionsMaxBytes = 32768;
inline constexpr std::size_t kMemoryMaxBytes = 32768;

// ---- reading and lookups ----

// The stored groups in ascending key order; one unreadable document fails the whole listing.
Result<std::vector<ProjectGroupRecord>> list_stored_groups(DbConnection& db);
Result<ProjectGroupRecord> parse_stored_group(std::string_view text);
ProjectGroupRecord make_legacy_group(const repositories::ProjectRecord& project);
// Stored and legacy groups: pinned first, then the latest opened, then by lower-cased name.
Result<std::vector<ProjectGroupRecord>> list_project_groups(DbConnection& db);

struct GroupNameAndCategory {
  std::string name;
  ProjectCategory category = ProjectCategory::local;
};
// The id is trimmed first.
Result<std::optional<GroupNameAndCategory>> get_project_group(DbConnection& db, std::string_view id);
// The id is compared as received.
Result<std::optional<ProjectGroupRecord>> get_project_group_for_host_task(DbConnection& db, std::string_view id);
// The first group in list order with a root at the normalised path; detached paths do not count.
Result<std::optional<ProjectGroupRecord>> find_group_for_path(DbConnection& db, std::string_view path);
// The same, but a legacy group gives none.
Result<std::optional<ProjectGroupRecord>> find_stored_group_for_path(DbConnection& db, std::string_view path);
Result<bool> group_contains_path(DbConnection& db, std::string_view id, std::string_view path);

// ---- building and checking ----

std::vector<ProjectGroupRoot> build_group_roots(const std::vector<std::string>& paths, std::int64_t first_position);
Status validate_remote_project_host(const RemoteProjectHost& host);
nlohmann::json serialize_remote_project_host(const RemoteProjectHost& host);
// Member position 0 to 3, or the unknown-field text.
std::expected<std::size_t, std::string> visit_remote_project_host_field(std::string_view name);
// The remote workspace of a tool call: {"host_key": …, "path": …}.
nlohmann::json serialize_remote_workspace(std::string_view host_key, std::string_view path);

// ---- creation, update and rename ----

Result<ProjectGroupRecord> create_project_group(DbConnection& db, std::string_view name,
                                                const std::vector<std::string>& folders);
// A new group of category "remote" without hosts.
Result<ProjectGroupRecord> create_remote_local_group(DbConnection& db, std::string_view name,
                                                     const std::vector<std::string>& folders);
Result<ProjectGroupRecord> update_project_group(DbConnection& db, std::string_view id, std::string_view name,
                                                const std::vector<std::string>& folders,
                                                const std::optional<std::string>& primary);
Result<ProjectGroupRecord> rename_project_group(DbConnection& db, std::string_view id, std::string_view name);

// ---- memory, instructions and context (ids compared as received) ----

Result<ProjectMemory> get_project_group_memory(DbConnection& db, std::string_view id);
Result<ProjectMemory> set_project_group_memory(DbConnection& db, std::string_view id, const nlohmann::json& entries);
Result<std::string> get_project_group_instructions(DbConnection& db, std::string_view id);
Result<std::string> set_project_group_instructions(DbConnection& db, std::string_view id, const std::string& content);
// None for a folder that no stored group lists.
Result<std::optional<ProjectGroupContext>> get_project_group_context(DbConnection& db, std::string_view path);

// ---- removal and remote hosts ----

// False when no group has the id.
Result<bool> delete_project_group(DbConnection& db, std::string_view id, SessionFileRemoval& files);
// The group after the change, or none when its last folder went and its documents with it.
Result<std::optional<ProjectGroupRecord>> remove_folder_from_group(DbConnection& db, std::string_view id,
                                                                   std::string_view path);
// The record, memory and instructions documents under the id as received.
Status delete_group_documents(DbConnection& db, std::string_view id);
Result<ProjectGroupRecord> add_remote_host(DbConnection& db, std::string_view id, const RemoteProjectHost& host);
Result<ProjectGroupRecord> update_remote_host(DbConnection& db, std::string_view id, const RemoteProjectHost& host);
Result<ProjectGroupRecord> remove_remote_host(DbConnection& db, std::string_view id, std::string_view host_key);
bool other_group_lists_path(const std::vector<ProjectGroupRecord>& stored, std::string_view id,
                            std::string_view path);

}  // namespace host::db::project_groups
