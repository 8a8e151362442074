/*
 * Binds a logical project id to real folders on this device and stores the binding in the sync
 * settings. The request's id and paths are validated first, then each path is resolved to its
 * canonical folder, and only after that is the state lock taken to load, change and save the
 * settings. An id ends up in either the single-folder map or the group map, and saving rewrites
 * the stored settings as a whole. A refusal at any step before the save leaves the stored mappings
 * as they were.
 */
#include "services/config_sync/approvals/mapping.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "domain/agent_capabilities/project_path.hpp"
#include "core/base/utf8.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "core/fs/fs.hpp"

namespace host::config_sync::approvals {
namespace {

using nlohmann::json;


Result<std::string> read_logical_id(const records::SyncMappingParams& params) {
  if (!params.logical_id) return sync_fail("CONFIG_SYNC_INVALID: mapping logicalId is required");
  const std::string trimmed(base::trim(*params.logical_id));
  // Both limits apply to the trimmed text, and the size is counted in bytes, so an id in a
  // non-Latin script reaches 256 sooner than its character count suggests.
  if (trimmed.empty() || trimmed.size() > kMaxLogicalIdBytes)
    return sync_fail("CONFIG_SYNC_INVALID: mapping logicalId is required");
  if (trimmed.find_first_of("/\\") != std::string::npos)
    return sync_fail("CONFIG_SYNC_INVALID: mapping logicalId is unsafe");
  return trimmed;
}

// The `paths` list takes precedence. The single `path` is read only when the list is absent or
// holds nothing usable, so the two are never combined.
Result<std::vector<std::string>> read_paths(const records::SyncMappingParams& params) {
  std::vector<std::string> out;
  if (params.paths.value)
    for (const auto& p : *params.paths.value) {
      if (!p.value) continue;
      std::string text(base::trim(*p.value));
      if (!text.empty()) out.push_back(std::move(text));
    }
  if (out.empty() && params.path) {
    std::string text(base::trim(*params.path));
    if (!text.empty()) out.push_back(std::move(text));
  }
  // The limit counts entries before duplicates are merged: 33 spellings of one folder are refused
  // here, although they would collapse to a single folder later.
  if (out.empty() || out.size() > kMaxMappingPaths)
    return sync_fail("CONFIG_SYNC_INVALID: one to thirty-two mapping paths are required");
  return out;
}

// A real folder, named as the system resolves it; a link given as the folder itself is refused
// so a mapping cannot be redirected later by changing the link.
Result<std::string> mapped_folder(const std::string& path) {
  fs::Filesystem& fs = fs::real();
  // Only the last component is checked for being a link; links higher up in the path are resolved
  // by the canonical call below. A path that does not exist passes this test and is left to that
  // call.
  if (const auto own = fs.stat(path, false); own.exists && own.is_symlink)
    return sync_fail("CONFIG_SYNC_MAPPING_REQUIRED: symbolic links are not valid project mappings");
  auto canonical = fs.canonical(path);
  if (!canonical)
    return std::unexpected(
        std::move(canonical.error()).context("CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"));
  if (!fs.stat(*canonical).is_dir) return sync_fail("CONFIG_SYNC_MAPPING_REQUIRED: mapped path is not a folder");
  return agent_capabilities::path_to_slash_string(base::path_text(*canonical));
}

}  // namespace

Result<json> map_project(const handlers::RequestScope& scope, const records::SyncMappingParams& params) {
  auto sync = handlers::SyncRequestLock::acquire(scope);
  if (!sync) return std::unexpected(std::move(sync.error()));
  auto id = read_logical_id(params);
  if (!id) return std::unexpected(std::move(id.error()));
  auto given = read_paths(params);
  if (!given) return std::unexpected(std::move(given.error()));
  std::vector<std::string> folders;
  for (const auto& path : *given) {
    auto folder = mapped_folder(path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Duplicates are compared in canonical form, so two spellings of one folder count once. That
    // matters below, where more than one folder turns the mapping into a group.
    if (std::find(folders.begin(), folders.end(), *folder) == folders.end()) folders.push_back(std::move(*folder));
  }

  auto guard = handlers::lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto settings = engine::load_stored_config(**guard);
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (!*settings) return sync_fail("CONFIG_SYNC_INVALID: sync is not configured");
  records::StoredConfig& s = **settings;
  // A group id stays a group even with one folder, and a plain id given two folders is stored as a
  // group. Erasing the id from the other map first keeps it from having two competing bindings.
  if (id->starts_with("project-group:") || folders.size() > 1) {
    s.projectMappings.erase(*id);
    s.projectGroupMappings[*id] = std::move(folders);
  } else {
    s.projectGroupMappings.erase(*id);
    s.projectMappings[*id] = std::move(folders.front());
  }
  if (auto ok = engine::save_stored_config(**guard, s); !ok) return std::unexpected(std::move(ok.error()));
  return handlers::report(scope, **guard);
}

}  // namespace host::config_sync::approvals
