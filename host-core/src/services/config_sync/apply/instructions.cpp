// Instructions and memory: files of the mapped project folder or the global file, and the
// instructions and memory stored for a project or a project group, found through the mappings.
#include "services/config_sync/apply/handlers.hpp"
#include "services/config_sync/apply/mapping.hpp"
#include "services/config_sync/domains_capture/instruction_files.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/projects.hpp"
#include "core/records/config_sync_payloads.hpp"

namespace host::records {

// A group memory that came as one text becomes one entry of the group's memory list.
struct ImportedMemoryEntry {
  // The id is fixed, so importing again yields an entry with the same id, not a further one.
  std::string id = "imported-content";
  std::string title = "Imported memory";
  std::string content;
  friend bool operator==(const ImportedMemoryEntry&, const ImportedMemoryEntry&) = default;
};

// Lets records::encode turn the entry into JSON. The quoted names become the JSON keys, so
// renaming one changes the stored form.
template <>
struct RecordTraits<ImportedMemoryEntry> {
  using R = ImportedMemoryEntry;
  static constexpr std::string_view name = "ImportedMemoryEntry";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("title", &R::title),
      required("content", &R::content),
  };
};

}  // namespace host::records

namespace host::config_sync::apply {
namespace {

using Json = nlohmann::json;
namespace groups = db::project_groups;
namespace files = domains_capture;

// Used only when a group has to be created and the payload carries no projectGroupName.
constexpr std::string_view kImportedGroupName = "Imported project";

// Drops the value of a store call and keeps its error, for callers that report only success or
// failure.
template <typename T>
Status status_of(const Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Deletion is tested first, so a deleted entity needs no content. Otherwise absent content fails
// with `missing`, while content that is present but empty is still written as an empty text.
Status write_or_remove(const std::string& file, bool deleted, const std::optional<std::string>& content,
                       std::string_view missing) {
  if (deleted) return files::remove_instruction_file(file);
  if (!content) return sync_fail(std::string(missing));
  return files::replace_instruction_file(file, *content);
}

// The group of the first mapped folder, created with every mapped folder when there is none.
Result<records::ProjectGroupRecord> group_for(db::DbConnection& db, const std::optional<std::string>& name,
                                              const std::vector<std::string>& folders, bool stored_only) {
  // front() needs a non-empty list; mapped_folders guarantees it by refusing an empty mapping.
  // `stored_only` picks the narrower lookup, under which a group known for the path but not stored
  // counts as absent.
  auto found = stored_only ? groups::find_stored_group_for_path(db, folders.front())
                           : groups::find_group_for_path(db, folders.front());
  if (!found) return std::unexpected(found.error());
  // The outer layer is the error, the inner one tells whether a group was found; both have been
  // checked before the move.
  if (*found) return std::move(**found);
  return groups::create_project_group(db, name.value_or(std::string(kImportedGroupName)), folders);
}

// Turns "the payload names no logical id" into a failure with the caller's message. An id that has
// no usable mapping already failed inside resolve_project_folders and keeps that message.
Result<std::vector<std::string>> required_folders(const records::StoredConfig& settings, const Json& payload,
                                                  std::string_view missing) {
  auto folders = resolve_project_folders(settings, payload);
  if (!folders) return std::unexpected(folders.error());
  if (!*folders) return sync_fail(std::string(missing));
  return std::move(**folders);
}

// {"entries": …} wins over {"content": …}; no "memory" member writes nothing.
const Json* entries_of(const Json& memory) {
  // A present "entries" is returned whatever its type, so {"entries": null} yields a pointer to a
  // JSON null, not a null pointer, and "content" is then not consulted.
  if (!memory.is_object()) return nullptr;
  auto it = memory.find("entries");
  return it == memory.end() ? nullptr : &*it;
}

// Memory of a single project, stored under its folder. The folder is resolved before the deletion
// is handled, so deleting also needs a working mapping.
Status apply_project_memory(const EntityContext& c, const records::MemoryPayload& payload) REQUIRES(host_state_lock) {
  constexpr std::string_view missing = "CONFIG_SYNC_MAPPING_REQUIRED: project memory needs a local folder";
  auto& db = c.host.db;
  auto folder = resolve_project_root(c.settings, c.entity.payload);
  if (!folder) return std::unexpected(folder.error());
  if (!*folder) return sync_fail(std::string(missing));
  if (c.entity.deleted) return db::repositories::delete_project_memory(db, **folder);
  if (!payload.memory) return {};
  const Json* memory = &*payload.memory;
  if (const Json* entries = entries_of(*memory))
    return status_of(db::repositories::set_project_memory_entries(db, **folder, *entries));
  // A memory member without entries and without text content is stored as empty text; only a
  // payload lacking the member leaves the stored memory alone.
  return status_of(db::repositories::set_project_memory(db, **folder, text_member(*memory, "content").value_or("")));
}

// Memory of a whole group, looked up by the first mapped folder. Deletion is settled in the first
// two branches, so everything below them writes, and creates the group when none is stored.
Status apply_group_memory(const EntityContext& c, const records::MemoryPayload& payload,
                          const std::vector<std::string>& folders) REQUIRES(host_state_lock) {
  auto& db = c.host.db;
  auto stored = groups::find_stored_group_for_path(db, folders.front());
  if (!stored) return std::unexpected(stored.error());
  // No stored group is created just to be cleared. If the path still belongs to a group that is
  // not stored, the memory kept under its primary path is deleted; if it belongs to none, there is
  // nothing to do and the deletion succeeds.
  if (!*stored && c.entity.deleted) {
    auto any = groups::find_group_for_path(db, folders.front());
    if (!any) return std::unexpected(any.error());
    if (!*any) return {};
    return db::repositories::delete_project_memory(db, (*any)->primaryPath);
  }
  // The group itself stays; only its memory becomes an empty list.
  if (*stored && c.entity.deleted) return status_of(groups::set_project_group_memory(db, (*stored)->id, Json::array()));
  std::string group_id;
  if (*stored) {
    group_id = (*stored)->id;
  } else {
    // Passing true repeats the stored-only lookup that just found nothing, so this creates a group
    // holding all the mapped folders. It happens before the memory member is checked, so a payload
    // without memory still creates the group.
    auto created = group_for(db, payload.projectGroupName, folders, true);
    if (!created) return std::unexpected(created.error());
    group_id = created->id;
  }
  if (!payload.memory) return {};
  const Json* memory = &*payload.memory;
  if (const Json* entries = entries_of(*memory))
    return status_of(groups::set_project_group_memory(db, group_id, *entries));
  // For example, {"content": "x"} becomes [{"id": "imported-content", "title": "Imported memory",
  // "content": "x"}], which is handed over as the group's memory.
  records::ImportedMemoryEntry entry;
  entry.content = text_member(*memory, "content").value_or("");
  return status_of(groups::set_project_group_memory(db, group_id, Json::array({records::encode(entry)})));
}

}  // namespace

// The scope decides the target: project writes a file in the mapped folder, global writes the
// global file, and no scope at all writes the instructions of a group in the database.
Status apply_instructions(const EntityContext& c) REQUIRES(host_state_lock) {
  const auto& e = c.entity;
  auto payload = decode_payload<records::InstructionsPayload>(e.payload);
  if (!payload) return std::unexpected(payload.error());
  if (payload->scope == records::kInstructionScopeProject) {
    // Resolved from the raw payload, because the logical ids and the root position are read from
    // the JSON members.
    auto folder = resolve_project_root(c.settings, e.payload);
    if (!folder) return std::unexpected(folder.error());
    if (!*folder) return sync_fail("CONFIG_SYNC_MAPPING_REQUIRED: project instructions need a local folder");
    return write_or_remove(**folder + "/" + std::string(files::kInstructionFileName), e.deleted, payload->content,
                           "CONFIG_SYNC_INVALID: project instructions are missing");
  }
  if (payload->scope == records::kInstructionScopeGlobal) {
    auto file = files::require_global_instruction_path();
    if (!file) return std::unexpected(file.error());
    return write_or_remove(*file, e.deleted, payload->content, "CONFIG_SYNC_INVALID: global instructions are missing");
  }
  // Past this line the scope is absent. A scope that is present but unknown must fail here, or it
  // would be taken for group instructions.
  if (payload->scope) return sync_fail("CONFIG_SYNC_INVALID: unsupported instruction scope");
  auto folders =
      required_folders(c.settings, e.payload, "CONFIG_SYNC_MAPPING_REQUIRED: project instructions need a group");
  if (!folders) return std::unexpected(folders.error());
  // With false, a group that is not stored is accepted too, unlike in apply_group_memory.
  auto group = group_for(c.host.db, payload->projectGroupName, *folders, false);
  if (!group) return std::unexpected(group.error());
  // Deletion and absent content both clear the text here, whereas the two file scopes refuse
  // absent content.
  const std::string text = e.deleted ? std::string() : payload->content.value_or("");
  return status_of(groups::set_project_group_instructions(c.host.db, group->id, text));
}

// With folders /a and /b mapped to a group id, a payload with that id and projectRootPosition 1
// sets the project memory of /b; without the position it sets the memory of the group.
Status apply_memory(const EntityContext& c) REQUIRES(host_state_lock) {
  auto payload = decode_payload<records::MemoryPayload>(c.entity.payload);
  if (!payload) return std::unexpected(payload.error());
  // Resolved for both branches, so one unavailable folder of a group also stops the memory of a
  // single project in it.
  auto folders = required_folders(c.settings, c.entity.payload,
                                  "CONFIG_SYNC_MAPPING_REQUIRED: project memory needs a local folder");
  if (!folders) return std::unexpected(folders.error());
  // A group id with a root position names one project of that group.
  if (!payload->projectGroupLogicalId || payload->projectRootPosition) return apply_project_memory(c, *payload);
  return apply_group_memory(c, *payload, *folders);
}

}  // namespace host::config_sync::apply
