#pragma once
// Payloads name project folders and groups by logical id; this device's own mappings turn
// them back into folders. A missing or stale mapping fails with CONFIG_SYNC_MAPPING_REQUIRED,
// which the apply turns into an approval waiting for the user to map the folder.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::apply {

// None when the payload names no logical id; otherwise the mapped folders, each an existing
// directory, in the order the user mapped them.
Result<std::optional<std::vector<std::string>>> resolve_project_folders(const records::StoredConfig& settings,
                                                                        const nlohmann::json& payload,
                                                                        fs::Filesystem& fs = fs::real());
// The folder at the payload's "projectRootPosition", else the first mapped folder.
Result<std::optional<std::string>> resolve_project_root(const records::StoredConfig& settings,
                                                        const nlohmann::json& payload, fs::Filesystem& fs = fs::real());

}  // namespace host::config_sync::apply
