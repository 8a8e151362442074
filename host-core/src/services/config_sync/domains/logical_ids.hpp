#pragma once
// Logical ids: how a device names its project folders and groups to other devices, which
// never see local paths. Derived ids agree across devices for the same folder text; random
// ones are kept in the identity store until the user maps them on the other side.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/project_groups.hpp"

namespace host::config_sync::domains {

inline constexpr std::string_view kIdentityNamespace = "configSyncIdentities";

// The mapped folders of this device, folder path to logical id.
struct LocalPathMappings {
  std::map<std::string, std::string> projects;
  std::map<std::string, std::string> groups;
};

struct ProjectIdentity {
  std::string projectId;
  std::optional<std::string> groupId;
  std::optional<std::size_t> rootPosition;
};

// kind ":" 64 hex digits of SHA-256(kind, 0x00, the text trimmed of White_Space and fully lower-cased).
std::string derive_logical_id(std::string_view kind, std::string_view text);

Result<ProjectIdentity> ensure_project_identities(db::DbConnection& db, std::string_view path,
                                                  const LocalPathMappings& mappings);
Result<std::string> ensure_group_identities(db::DbConnection& db, const records::ProjectGroupRecord& group);

}  // namespace host::config_sync::domains
