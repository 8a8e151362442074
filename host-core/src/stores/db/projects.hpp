#pragma once
// Projects (one row per folder, keyed by its normalised path) and their memory documents.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/records/projects.hpp"

namespace host::db::repositories {

inline constexpr std::size_t kProjectMemoryMaxBytes = 32768;

using records::MemoryEntry;
using records::ProjectMemory;
using records::ProjectRecord;

// The folder's last path component, or "workspace" when it has none worth showing.
std::string project_name_for(const std::string& normalized_path);

// The row id, or none for a blank path. A new row is opened "now"; an existing one only moves
// its last_opened_at, and only when `mark_opened`.
Result<std::optional<std::int64_t>> upsert_project(DbConnection& db, const std::string& path, bool mark_opened);
Result<std::int64_t> create_project(DbConnection& db, const std::string& path, bool mark_opened);
Result<std::optional<ProjectRecord>> get_project(DbConnection& db, std::int64_t id);
Result<std::optional<std::string>> get_project_path(DbConnection& db, std::int64_t id);
Result<std::vector<ProjectRecord>> list_projects(DbConnection& db);
Result<bool> delete_project_by_path(DbConnection& db, const std::string& path);
// The row changes the project-group store and the path repair make, on paths as stored.
Status rename_project(DbConnection& db, const std::string& stored_path, const std::string& name);
Result<bool> delete_project_row(DbConnection& db, const std::string& stored_path);
Status delete_project_by_id(DbConnection& db, std::int64_t id);
Status set_project_path(DbConnection& db, std::int64_t id, const std::string& path);
// Every row whose path is `old_path` takes `new_path`: the data folder's relocation.
Status relocate_project_path(DbConnection& db, const std::string& old_path, const std::string& new_path);
Result<std::vector<std::string>> list_project_session_ids(DbConnection& db, const std::string& path);

Result<ProjectMemory> get_project_memory(DbConnection& db, const std::string& path);
// A stored memory document read leniently: whatever does not read takes its empty value, and one
// bad entry drops the whole list.
ProjectMemory memory_from_document(const nlohmann::json& doc);
Result<ProjectMemory> set_project_memory(DbConnection& db, const std::string& path, const std::string& content);
Result<ProjectMemory> set_project_memory_entries(DbConnection& db, const std::string& path,
                                                 const nlohmann::json& entries);
Status delete_project_memory(DbConnection& db, const std::string& path);

Result<std::vector<MemoryEntry>> parse_project_memory_entries(const nlohmann::json& value);
std::string join_memory_entries(const std::vector<MemoryEntry>& entries);

}  // namespace host::db::repositories
