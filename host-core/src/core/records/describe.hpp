#pragma once
// The words of a decode error: what was found, what was expected, lists of names.
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace host::records {

// What a value is called in "invalid type: {}, expected {}": "null", "boolean `true`",
// "integer `5`", "floating point `1.0`", "string \"a\"", "sequence", "map".
std::string describe_value(const nlohmann::json& value);

// `text` in double quotes, escaped the way the error texts quote found strings.
std::string quote_found_string(std::string_view text);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::size_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_field(std::string_view name, std::span<const std::string_view> expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> expected);

}  // namespace host::records
