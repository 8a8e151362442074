/*
 * Turns the logical ids in a payload into local folders using the mappings in the settings. Ids
 * are collected from the payload, matched against group mappings and then project mappings, and
 * each folder found is checked on disk. resolve_project_root builds on the folder list and picks
 * one entry from it. "No id named" is an empty optional, while an id that cannot be resolved is an
 * error, and callers must keep the two apart.
 */
#include "services/config_sync/apply/mapping.hpp"

#include "services/config_sync/crypto/failure.hpp"

namespace host::config_sync::apply {
namespace {

using Json = nlohmann::json;

// Every member that can carry a logical id, in the order they are tried.
constexpr std::string_view kLogicalIdMembers[] = {"projectGroupLogicalId", "projectLogicalId",
                                                  "workspaceProjectLogicalId", "logicalId"};

// Members that are not text are skipped, so the result may be empty even when a member is present.
std::vector<std::string> candidates(const Json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  for (auto name : kLogicalIdMembers) {
    auto it = payload.find(std::string(name));
    if (it != payload.end() && it->is_string()) out.push_back(it->get<std::string>());
  }
  return out;
}

// All ids are tried as groups before any is tried as a project, so a group match on the last id
// beats a project match on the first.
Result<std::vector<std::string>> mapped_folders(const records::StoredConfig& settings,
                                                const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto it = settings.projectGroupMappings.find(id);
    if (it == settings.projectGroupMappings.end()) continue;
    // An empty group mapping ends the search. Callers rely on this: a list returned from here has
    // at least one folder, so front() is valid.
    if (it->second.empty()) return sync_fail("CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped");
    return it->second;
  }
  for (const auto& id : ids)
    if (auto it = settings.projectMappings.find(id); it != settings.projectMappings.end())
      return std::vector<std::string>{it->second};
  return sync_fail("CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped");
}

// A JSON integer that is not negative; -1 and 1.5 are not positions.
std::optional<std::uint64_t> root_position(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find("projectRootPosition");
  if (it == payload.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned; the signed test below covers values set
  // from a signed integer in code.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> resolve_project_folders(const records::StoredConfig& settings,
                                                                        const Json& payload, fs::Filesystem& fs) {
  const auto ids = candidates(payload);
  if (ids.empty()) return std::nullopt;
  auto folders = mapped_folders(settings, ids);
  if (!folders) return std::unexpected(folders.error());
  // Every folder must exist, even when the caller wants only one of them.
  for (const auto& folder : *folders)
    if (!fs.stat(folder).is_dir) return sync_fail("CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable");
  return std::move(*folders);
}

Result<std::optional<std::string>> resolve_project_root(const records::StoredConfig& settings, const Json& payload,
                                                        fs::Filesystem& fs) {
  auto folders = resolve_project_folders(settings, payload, fs);
  if (!folders) return std::unexpected(folders.error());
  if (!*folders) return std::nullopt;
  // With two mapped folders, positions 0 and 1 are accepted and 2 fails, so an incomplete mapping
  // does not fall back to another folder.
  if (auto position = root_position(payload)) {
    if (*position >= (*folders)->size())
      return sync_fail("CONFIG_SYNC_MAPPING_REQUIRED: project root mapping is incomplete");
    return (**folders)[*position];
  }
  return (*folders)->front();
}

}  // namespace host::config_sync::apply
