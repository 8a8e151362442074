/*
 * Turns raw request members into checked capability parameters. The from_param readers have three
 * outcomes: an error, no value when the member has the wrong form, or the value read. The level
 * and scope functions are stricter and refuse what they cannot interpret, and the error code they
 * choose differs from function to function.
 */
#include "rpc/requests/capability_params.hpp"

#include "core/base/utf8.hpp"
#include "core/records/json_member.hpp"
#include "rpc/transport/errors.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using agent_capabilities::CapabilityLevel;
using records::member;

// Lets a path made only of whitespace count as not given.
bool is_blank(std::string_view text) { return base::trim(text).empty(); }

Error capability_invalid(std::string message) { return Error(ErrorCode::capability_invalid, std::move(message)); }

// The match is exact, so "Global" or " project" names no level. Each caller picks its own error
// for that.
std::optional<CapabilityLevel> level_named(std::string_view text) {
  if (text == "global") return CapabilityLevel::global;
  if (text == "project") return CapabilityLevel::project;
  return std::nullopt;
}

std::optional<std::string> text_member(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// One item that is not a text discards the whole list: ["a", 1] reads as not given, not as ["a"].
// An empty array is given, and empty.
Result<std::optional<TextList>> TextList::from_param(const Json& value, std::string_view) {
  if (!value.is_array()) return std::nullopt;
  TextList out;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    out.items.push_back(item.get<std::string>());
  }
  return out;
}

// "  x " is held as "x", and "   " reads as not given. The view points into `value`, so the text
// is copied only once it is accepted.
Result<std::optional<TrimmedText>> TrimmedText::from_param(const Json& value, std::string_view) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view text = base::trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return TrimmedText{std::string(text)};
}

// Null and a wrong type differ: null gives an empty text that counts as given, while 5 counts as
// not given.
Result<std::optional<TextOrNull>> TextOrNull::from_param(const Json& value, std::string_view) {
  if (value.is_null()) return TextOrNull{};
  if (!value.is_string()) return std::nullopt;
  return TextOrNull{value.get<std::string>()};
}

// A missing or non-text level is a plain parameter error; a text that names no level is a
// capability error.
Result<std::optional<TargetParam>> TargetParam::from_param(const Json& value, std::string_view name) {
  auto text = text_member(value, "level");
  if (!text) return std::unexpected(Error::invalid_params(std::string(name) + ".level must be 'global' or 'project'"));
  auto level = level_named(*text);
  if (!level) return std::unexpected(capability_invalid(unknown_level_message(*text)));
  TargetParam out{{*level, std::nullopt}};
  // A blank path is dropped before the check below, so a project end with "  " fails like one with
  // no path.
  if (auto path = text_member(value, "projectPath"); path && !is_blank(*path))
    out.target.projectPath = agent_capabilities::path_to_slash_string(*path);
  if (out.target.level == CapabilityLevel::project && !out.target.projectPath)
    return std::unexpected(capability_invalid("CAPABILITY_INVALID: projectPath is required for project capabilities"));
  return out;
}

Result<CapabilityQuery> capability_query(const std::optional<std::string>& level,
                                         const std::optional<std::string>& project_path) {
  const std::string text = level.value_or("global");
  auto named = level_named(text);
  if (!named) return std::unexpected(capability_invalid(unknown_level_message(text)));
  CapabilityQuery query{*named, std::nullopt};
  // The path is kept exactly as sent, without the slash form that TargetParam applies, and is kept
  // for a global query too.
  if (project_path && !is_blank(*project_path)) query.projectPath = *project_path;
  if (query.level == CapabilityLevel::project && !query.projectPath)
    return std::unexpected(capability_invalid("projectPath required for project capability queries"));
  return query;
}

// An absent level stays absent here, whereas capability_query turns it into global.
Result<std::optional<CapabilityLevel>> single_level(const std::optional<std::string>& level) {
  if (!level) return std::nullopt;
  auto named = level_named(*level);
  // The message names the capability family although the code is the plain parameter one.
  if (!named) return std::unexpected(Error::invalid_params(unknown_level_message(*level)));
  return named;
}

Result<records::ActivationScope> activation_scope(const std::optional<Json>& scope, const std::optional<Json>& mode,
                                                  const std::optional<Json>& projects) {
  Json value;
  // A given scope wins outright: mode and projects are then ignored, not merged in.
  if (scope) {
    value = *scope;
  } else {
    // With neither member given this builds {"mode": "global", "projects": []}. Both forms then go
    // through the same decoder and meet the same checks.
    value = Json{{"mode", mode ? *mode : Json("global")}, {"projects", projects ? *projects : Json::array()}};
  }
  auto decoded = records::decode_value<records::ActivationScope>(value);
  if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
  return std::move(*decoded);
}

}  // namespace host::rpc
