/*
 * Turns loosely typed JSON params into C++ values, so that request arms need not test types
 * themselves. Most readers look a member up by name or take a pointer to its value, where a null
 * pointer means absent, and report a misfit as an empty result, a fallback or an error value. The
 * permission mode helpers work on text already read, and the last one feeds the stored "app"
 * document through the same check as a document passed in.
 */
#include "rpc/transport/params.hpp"

#include <charconv>
#include <limits>

#include "stores/db/kv.hpp"

namespace host::rpc {

std::optional<std::int64_t> json_as_i64(const nlohmann::json* value) {
  if (!value) return std::nullopt;
  // The library counts unsigned values as integers too, and parses a plain 5 as unsigned, so this
  // branch is left with signed storage such as -5. Unsigned values need the range test below:
  // 9223372036854775808 gives nothing, and so does 5.0, which is a float.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::int64_t json_as_i64(const nlohmann::json& params, std::string_view name, std::int64_t fallback) {
  return json_as_i64(member(params, name)).value_or(fallback);
}

std::optional<std::int64_t> json_int_or_text_int(const nlohmann::json* value) {
  if (auto n = json_as_i64(value)) return n;
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  std::string_view digits = text;
  // Only one sign is stripped, so "+-5" fails at the '-' in the loop, and a lone "-" or an empty
  // text stops at the next check. That check also makes text.front() below valid.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes no '+'; the sign check above already validated the rest.
  std::string_view parse = text.front() == '+' ? std::string_view(text).substr(1) : std::string_view(text);
  std::int64_t out = 0;
  auto [ptr, ec] = std::from_chars(parse.data(), parse.data() + parse.size(), out);
  // All digits can still overflow: "9223372036854775808" sets ec and gives nothing.
  if (ec != std::errc() || ptr != parse.data() + parse.size()) return std::nullopt;
  return out;
}


std::expected<std::string, RpcError> required_text(const nlohmann::json& params, std::string_view name) {
  const nlohmann::json* v = member(params, name);
  if (!v || !v->is_string()) return std::unexpected(missing_param(name));
  return v->get<std::string>();
}

// Absent, null, 0 and the text "false" all give true.
bool flag_unless_false(const nlohmann::json& params, std::string_view name) {
  const nlohmann::json* v = member(params, name);
  return !(v && v->is_boolean() && !v->get<bool>());
}

bool flag_only_true(const nlohmann::json& params, std::string_view name) {
  const nlohmann::json* v = member(params, name);
  return v && v->is_boolean() && v->get<bool>();
}

// A null pointer is absent, but a JSON null is a failure. An empty array gives a present, empty
// list, and one non-text item fails the whole list.
std::expected<std::optional<std::vector<std::string>>, std::string> string_list_param(const nlohmann::json* value) {
  if (!value) return std::optional<std::vector<std::string>>();
  if (!value->is_array()) return std::unexpected(std::string("invalid type: expected a sequence of strings"));
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    if (!item.is_string()) return std::unexpected(std::string("invalid type: expected a string"));
    out.push_back(item.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

// Only an absent mode becomes "ask"; "inherit" passes through unless drop_inherit_permission_mode
// removed it first.
std::string permission_mode_or_ask(const std::optional<std::string>& mode) { return mode.value_or("ask"); }

std::optional<std::string> drop_inherit_permission_mode(std::optional<std::string> mode) {
  if (mode && *mode == "inherit") return std::nullopt;
  return mode;
}

std::optional<std::string> permission_mode_from_settings_document(const nlohmann::json* document) {
  if (!document) return std::nullopt;
  const nlohmann::json* v = member(*document, "defaultPermissionMode");
  if (!v || !v->is_string()) return std::nullopt;
  const std::string& mode = v->get_ref<const std::string&>();
  // The match is exact, so "Auto" or "inherit" gives nothing.
  if (mode == "ask" || mode == "auto" || mode == "accept-edits") return mode;
  return std::nullopt;
}

std::optional<std::string> default_permission_mode_from_settings(db::DbConnection& db) {
  auto document = db::repositories::get_app_document(db, "app");
  if (!document || !*document) return std::nullopt;
  return permission_mode_from_settings_document(&**document);
}

}  // namespace host::rpc
