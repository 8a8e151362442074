#pragma once
// Parameter readers and defaults that request arms share. Lookups tolerate absence and
// wrong types: request content never ends a dispatch other than with an answer.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/records/json_member.hpp"
#include "rpc/transport/errors.hpp"

namespace host::rpc {

// A JSON integer that fits a signed 64-bit value; anything else gives nothing.
std::optional<std::int64_t> json_as_i64(const nlohmann::json* value);
std::int64_t json_as_i64(const nlohmann::json& params, std::string_view name, std::int64_t fallback);

// A JSON integer in the signed 64-bit range, or a text of an optional sign and decimal digits in it.
std::optional<std::int64_t> json_int_or_text_int(const nlohmann::json* value);

// The member `name` of an object, or null when params is no object or lacks it.
using records::member;

// A required text parameter; absent or not a string answers "<name> required".
std::expected<std::string, RpcError> required_text(const nlohmann::json& params, std::string_view name);

// Flags: true unless JSON false, or true only when JSON true.
bool flag_unless_false(const nlohmann::json& params, std::string_view name);
bool flag_only_true(const nlohmann::json& params, std::string_view name);

// Absent stays absent, an array of texts gives the list, anything else is a decode failure.
std::expected<std::optional<std::vector<std::string>>, std::string> string_list_param(const nlohmann::json* value);

std::string permission_mode_or_ask(const std::optional<std::string>& mode);
std::optional<std::string> drop_inherit_permission_mode(std::optional<std::string> mode);
// The settings document's defaultPermissionMode when it names "ask", "auto" or "accept-edits".
std::optional<std::string> permission_mode_from_settings_document(const nlohmann::json* document);

// The same, read from the stored settings; a missing document or a failed read gives nothing.
std::optional<std::string> default_permission_mode_from_settings(db::DbConnection& db);

}  // namespace host::rpc
