/*
 * Validates params whose misuse must be answered rather than ignored: absent and null mean "not
 * given" for the optional ones, while a wrong type or a bad value becomes an invalid params error.
 * The _param readers look up the member and hand it to the matching _value reader, which also
 * serves callers that already hold the value.
 */
#include "rpc/transport/request_params.hpp"

#include "core/base/utf8.hpp"
#include "core/records/codec.hpp"
#include "rpc/transport/params.hpp"
#include "domain/sessions/execution.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/vocabulary.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
bool is_blank(std::string_view text) { return base::trim(text).empty(); }

// Absent and wrong type look the same to the caller, so require_goal_session_id answers both as
// missing.
std::optional<std::string> text_member(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::string unknown_level_message(std::string_view level) {
  return "CAPABILITY_INVALID: unknown level \"" + std::string(level) + "\"";
}

Result<std::optional<std::string>> parse_thinking_level_value(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(Error::invalid_params("thinkingLevel must be a string"));
  const auto& level = value->get_ref<const std::string&>();
  // Only the validator's message is kept; the error itself is rebuilt as invalid params.
  if (auto ok = sessions::validate_thinking_level(level); !ok)
    return std::unexpected(Error::invalid_params(ok.error().message));
  return level;
}

Result<std::optional<std::string>> parse_thinking_level_param(const Json& params) {
  return parse_thinking_level_value(member(params, "thinkingLevel"));
}

Result<std::optional<std::string>> parse_inherit_permission_param(const Json& params) {
  return parse_inherit_permission_value(member(params, "inheritPermissionFromSessionId"));
}

Result<std::optional<std::string>> parse_inherit_permission_value(const Json* v) {
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(Error::invalid_params("inheritPermissionFromSessionId must be a string"));
  const auto& id = v->get_ref<const std::string&>();
  // Trimming serves the test alone: " a " is accepted and returned with its spaces.
  if (is_blank(id)) return std::unexpected(Error::invalid_params("inheritPermissionFromSessionId must not be empty"));
  return id;
}

Result<std::string> require_goal_session_id(const Json& params) {
  auto id = text_member(params, "sessionId");
  if (!id || is_blank(*id)) return std::unexpected(missing("sessionId"));
  // This comes after the blank check, so a blank id is reported as missing, and only an id with
  // this exact prefix gets the message below.
  if (id->starts_with("native-kiv:"))
    return std::unexpected(Error::invalid_params("native Kiv sessions keep no Desktop goal run"));
  return std::move(*id);
}

// Case and spaces count: "Plan" gives nothing, and the caller chooses the answer.
std::optional<ApprovalKind> parse_plan_goal_kind(std::string_view kind) {
  if (kind == "plan") return ApprovalKind::plan;
  if (kind == "goal") return ApprovalKind::goal;
  return std::nullopt;
}

}  // namespace host::rpc
