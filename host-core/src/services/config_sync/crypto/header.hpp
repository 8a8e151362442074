#pragma once
// The two JSON forms of a vault header: compact text in declaration order (the bucket's
// plain "header" object) and a value whose members sort by name (inside the stored settings).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/config_sync.hpp"

namespace host::config_sync::crypto {

// One JSON value, then only white space; failures name the line and column.
Result<records::VaultHeader> parse_vault_header(std::string_view text);
Result<records::VaultHeader> deserialize_vault_header(const nlohmann::json& value);

std::string serialize_vault_header_text(const records::VaultHeader& header);
nlohmann::json serialize_vault_header_value(const records::VaultHeader& header);

}  // namespace host::config_sync::crypto
