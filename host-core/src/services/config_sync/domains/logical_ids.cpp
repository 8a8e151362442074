/*
 * Finds the logical id of a project folder or group from three sources: ids stored in the
 * key-value store, ids derived by hashing, and the user's mappings. Stored ids sit in two
 * documents, "projects" and "groups", each mapping a local record id to a logical id and each read
 * and written back whole. ensure_project_identities weighs the sources against each other and
 * turns to ensure_group_identities for a group whose folder the mappings do not name.
 */
#include "services/config_sync/domains/logical_ids.hpp"

#include "core/base/case.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "services/config_sync/crypto/primitives.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/projects.hpp"

namespace host::config_sync::domains {
namespace {

using Document = std::map<std::string, std::string>;

// A missing document is empty; anything but an object of texts fails the caller.
Result<Document> read_document(db::DbConnection& db, const std::string& key) {
  auto stored = db::repositories::kv_get(db, std::string(kIdentityNamespace), key);
  if (!stored) return std::unexpected(stored.error());
  Document out;
  if (!*stored) return out;
  if (!(*stored)->is_object()) return fail("config sync identity document \"" + key + "\" is not an object");
  for (const auto& [name, value] : (*stored)->items()) {
    if (!value.is_string()) return fail("config sync identity document \"" + key + "\" holds a value that is not text");
    out[name] = value.get<std::string>();
  }
  return out;
}

// The id stored under `entry`, or a new one (prefix + UUID) written back with the whole document.
Result<std::string> stored_or_new(db::DbConnection& db, const std::string& key, const std::string& entry,
                                  std::string_view prefix) {
  // A document that cannot be read or has the wrong shape ends the call before anything is
  // written, so it is never replaced by one that holds only the new entry.
  auto document = read_document(db, key);
  if (!document) return std::unexpected(document.error());
  if (auto it = document->find(entry); it != document->end()) return it->second;
  std::string id = std::string(prefix) + base::new_random_uuid();
  (*document)[entry] = id;
  // The id is handed out only once it is stored; otherwise the next call would make a different
  // one for the same entry.
  if (auto ok = db::repositories::kv_put(db, std::string(kIdentityNamespace), key, nlohmann::json(*document)); !ok)
    return std::unexpected(ok.error());
  return id;
}

}  // namespace

// The zero byte keeps kind and text apart: without it, "a" with "bc" and "ab" with "c" would feed
// the same bytes to the hash. For kind "project-path" and text " /Home/A " the input is
// "project-path", 0x00, "/home/a". Any change to these steps changes every derived id, and devices
// would no longer agree on them.
std::string derive_logical_id(std::string_view kind, std::string_view text) {
  std::string input(kind);
  input += '\0';
  input += base::lower_full(base::trim(text));
  return std::string(kind) + ":" + crypto::sha256_hex(input);
}

Result<ProjectIdentity> ensure_project_identities(db::DbConnection& db, std::string_view path,
                                                  const LocalPathMappings& mappings) {
  const std::string folder(path);
  std::optional<std::string> mapped;
  if (auto it = mappings.projects.find(folder); it != mappings.projects.end()) mapped = it->second;

  auto projects = db::repositories::list_projects(db);
  if (!projects) return std::unexpected(projects.error());
  ProjectIdentity out;
  const records::ProjectRecord* registered = nullptr;
  for (const auto& p : *projects)
    if (p.path == folder) {
      registered = &p;
      break;
    }
  if (registered) {
    // This runs for a mapped folder too, so a registered project gets its stored id even when the
    // mapping then takes its place.
    auto id = stored_or_new(db, "projects", std::to_string(registered->id), "project:");
    if (!id) return std::unexpected(id.error());
    out.projectId = std::move(*id);
  } else {
    out.projectId = derive_logical_id("project-path", folder);
  }
  if (mapped) out.projectId = *mapped;

  auto group = db::project_groups::find_group_for_path(db, folder);
  if (!group) return std::unexpected(group.error());
  // Without a group, or with a legacy one, groupId and rootPosition stay empty and the project id
  // found so far stands.
  if (!*group || (*group)->legacy) return out;
  if (auto it = mappings.groups.find(folder); it != mappings.groups.end()) {
    out.groupId = it->second;
  } else {
    auto id = ensure_group_identities(db, **group);
    if (!id) return std::unexpected(id.error());
    out.groupId = std::move(*id);
  }
  const auto& roots = (*group)->roots;
  for (std::size_t i = 0; i < roots.size(); ++i)
    if (roots[i].path == folder) {
      out.rootPosition = i;
      break;
    }
  // A root of a group is named by its place in it, which replaces the stored or path-derived id
  // but never a mapped one. The second root of group "project-group:x" hashes the text
  // "project-group:x:1", so reordering the roots changes their ids.
  if (!mapped && out.rootPosition)
    out.projectId = derive_logical_id("project-root", *out.groupId + ":" + std::to_string(*out.rootPosition));
  return out;
}

Result<std::string> ensure_group_identities(db::DbConnection& db, const records::ProjectGroupRecord& group) {
  // The same kind and form of text as for an unregistered folder, so a legacy group shares the id
  // derived from its primary path; nothing is stored.
  if (group.legacy) return derive_logical_id("project-path", group.primaryPath);
  return stored_or_new(db, "groups", group.id, "project-group:");
}

}  // namespace host::config_sync::domains
