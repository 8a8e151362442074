#pragma once
// Log records go to stderr only; until init() runs every logger writes nowhere, so the
// runner and relocation modes (and unit tests) never print a record.
#include <memory>
#include <optional>
#include <string_view>

#include <spdlog/spdlog.h>

namespace host::logging {

// Targets name the module a record comes from.
inline constexpr std::string_view kHostTarget = "yorl_vode_host_core";
inline constexpr std::string_view kStateTarget = "yorl_vode_host_core::state";
inline constexpr std::string_view kRpcTarget = "yorl_vode_host_core::rpc";

// Installs the stderr output. The level comes from YORL_VODE_LOG (a level name, default
// info); colours are off when NO_COLOR is non-empty.
void init();

// Parses a level name; unknown names give nothing.
std::optional<spdlog::level::level_enum> parse_level(std::string_view name);

// The logger of one target; cheap to call repeatedly.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace host::logging
