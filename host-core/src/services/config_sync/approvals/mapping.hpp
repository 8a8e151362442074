#pragma once
// Binding a logical project or project-group id to folders of this device, so that entities
// that name the project can be captured and applied here.
#include <nlohmann/json.hpp>

#include "services/config_sync/handlers/request_scope.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_requests.hpp"

namespace host::config_sync::approvals {

inline constexpr std::size_t kMaxLogicalIdBytes = 256;
inline constexpr std::size_t kMaxMappingPaths = 32;

// The status report of the settings with the new mapping.
Result<nlohmann::json> map_project(const handlers::RequestScope& scope, const records::SyncMappingParams& params);

}  // namespace host::config_sync::approvals
