/*
 * Holds the small rules that the section checks share: key syntax, JSON member lookup, and array
 * and permission tests. member returns null for an absent key and is_non_blank_string accepts
 * null, so the two can be nested without a test in between.
 */
#include <algorithm>

#include "core/base/utf8.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool key_rule(std::string_view text, bool dots) {
  if (text.empty() || text.size() > 64 || !ascii_letter(text.front())) return false;
  return std::all_of(text.begin() + 1, text.end(), [&](char c) {
    return ascii_letter(c) || ascii_digit(c) || c == '-' || c == '_' || (dots && c == '.');
  });
}

}  // namespace

bool is_valid_identifier(std::string_view text) { return key_rule(text, false); }
bool is_dotted_key(std::string_view text) { return key_rule(text, true); }

bool is_non_blank_string(const Json* value) {
  return value && value->is_string() && !base::trim(value->get_ref<const std::string&>()).empty();
}

// The pointer refers into object and is valid only while that stays alive and unchanged. A key
// that holds null gives a pointer to a JSON null, which is not the same as the null pointer for an
// absent key.
const Json* member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &*it;
}

Result<const Json*> expect_array(const Json& value, std::string_view name) {
  if (!value.is_array())
    return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + std::string(name) + " must be an array");
  return &value;
}

Status require_permission(const records::PluginManifest& manifest, std::string_view permission,
                          std::string_view label) {
  if (std::find(manifest.permissions.begin(), manifest.permissions.end(), permission) != manifest.permissions.end())
    return {};
  return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + std::string(label) + " require the " +
                                             std::string(permission) + " permission");
}

}  // namespace host::plugins::validation
