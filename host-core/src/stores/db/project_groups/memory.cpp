/*
 * Reads and replaces the memory and instructions of a project group, and bundles both for a folder
 * path. Each call first resolves the group: a stored group has its documents in the key-value
 * store under its id, while the memory calls of a legacy group go to its primary folder's project
 * memory. Reads treat a missing document as empty, not as a failure.
 */
#include "core/base/clock.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/internal.hpp"

namespace host::db::project_groups {

// The id has to match exactly, since it is not trimmed here.
Result<ProjectMemory> get_project_group_memory(DbConnection& db, std::string_view id) {
  auto group = detail::require_group(db, id);
  if (!group) return std::unexpected(group.error());
  if (group->legacy) return repositories::get_project_memory(db, group->primaryPath);
  auto doc = repositories::kv_get(db, kMemoryNamespace, group->id);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return ProjectMemory{};
  return repositories::memory_from_document(**doc);
}

Result<ProjectMemory> set_project_group_memory(DbConnection& db, std::string_view id, const nlohmann::json& value) {
  auto group = detail::require_group(db, id);
  if (!group) return std::unexpected(group.error());
  if (group->legacy) return repositories::set_project_memory_entries(db, group->primaryPath, value);
  auto entries = repositories::parse_project_memory_entries(value);
  if (!entries) return std::unexpected(entries.error());
  std::string content = repositories::join_memory_entries(*entries);
  // The limit applies to the joined text in bytes, not characters, and not to the whole JSON
  // document; a text of exactly kMemoryMaxBytes passes.
  if (content.size() > kMemoryMaxBytes) {
    return fail("project memory exceeds " + std::to_string(kMemoryMaxBytes) + " bytes");
  }
  const std::int64_t now = base::now_ms();
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : *entries) list.push_back(records::serialize_document_ref(e));
  nlohmann::json doc{{"format", "entries-v1"}, {"content", content}, {"entries", std::move(list)}, {"updatedAt", now}};
  if (auto ok = repositories::kv_put(db, kMemoryNamespace, group->id, doc); !ok) return std::unexpected(ok.error());
  // Built from what was just stored, with the same time, so no second read is needed. The moves
  // come last because the document above is made from content and entries.
  return ProjectMemory{std::move(content), std::move(*entries), now};
}

Result<std::string> get_project_group_instructions(DbConnection& db, std::string_view id) {
  auto group = detail::require_group(db, id);
  if (!group) return std::unexpected(group.error());
  // A legacy group's instructions are its folder's own files, read elsewhere.
  if (group->legacy) return std::string();
  auto doc = repositories::kv_get(db, kInstructionsNamespace, group->id);
  if (!doc) return std::unexpected(doc.error());
  // A missing document, one that is not an object, and a content that is absent or not a string
  // all read as empty instructions.
  if (!*doc || !(*doc)->is_object()) return std::string();
  auto it = (*doc)->find("content");
  if (it == (*doc)->end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

Result<std::string> set_project_group_instructions(DbConnection& db, std::string_view id, const std::string& content) {
  auto group = detail::require_group(db, id);
  if (!group) return std::unexpected(group.error());
  // Reading gives an empty text for a legacy group, but writing fails, so the caller learns that
  // nothing was stored.
  if (group->legacy) return fail("legacy project groups use folder instructions");
  if (content.size() > kInstructionsMaxBytes) {
    return fail("project instructions exceed " + std::to_string(kInstructionsMaxBytes) + " bytes");
  }
  nlohmann::json doc{{"content", content}, {"updatedAt", base::now_ms()}};
  if (auto ok = repositories::kv_put(db, kInstructionsNamespace, group->id, doc); !ok) {
    return std::unexpected(ok.error());
  }
  return content;
}

Result<std::optional<ProjectGroupContext>> get_project_group_context(DbConnection& db, std::string_view path) {
  auto group = find_group_for_path(db, path);
  if (!group) return std::unexpected(group.error());
  // A path without a group, or with a legacy one, is a success with no context; callers must tell
  // that apart from a failure.
  if (!*group || (*group)->legacy) return std::optional<ProjectGroupContext>();
  // Both calls look the group up again by its id, and a failure of either fails the whole context
  // instead of giving half of it.
  auto instructions = get_project_group_instructions(db, (*group)->id);
  if (!instructions) return std::unexpected(instructions.error());
  auto memory = get_project_group_memory(db, (*group)->id);
  if (!memory) return std::unexpected(memory.error());
  return std::optional<ProjectGroupContext>(
      ProjectGroupContext{(*group)->id, std::move((*group)->roots), std::move(*instructions), std::move(*memory)});
}

}  // namespace host::db::project_groups
