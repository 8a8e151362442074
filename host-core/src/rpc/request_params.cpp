/*
 * Turns loosely typed request JSON into checked values for the handlers. Two manners of reading
 * meet here: the strict readers refuse a member of the wrong type with a message that names it,
 * while text_member treats such a member as absent. The session.create reader combines both and
 * also consults the database for the parent session and the execution host.
 */
#include "rpc/request_params.hpp"

#include "base/utf8.hpp"
#include "records/codec.hpp"
#include "rpc/params.hpp"
#include "sessions/execution.hpp"
#include "sessions/rows.hpp"
#include "sessions/vocabulary.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
bool is_blank(std::string_view text) { return base::trim(text).empty(); }

// A member of the wrong type reads as absent, so the caller cannot tell the two apart.
std::optional<std::string> text_member(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::string unknown_level_message(std::string_view level) {
  return "CAPABILITY_INVALID: unknown level \"" + std::string(level) + "\"";
}

// Takes a pointer so that an absent member and a JSON null both mean that no level was given.
Result<std::optional<std::string>> parse_thinking_level_value(const Json* value) {
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) return std::unexpected(Error::invalid_params("thinkingLevel must be a string"));
  const auto& level = value->get_ref<const std::string&>();
  if (auto ok = sessions::validate_thinking_level(level); !ok)
    return std::unexpected(Error::invalid_params(ok.error().message));
  return level;
}

Result<std::optional<std::string>> parse_thinking_level_param(const Json& params) {
  return parse_thinking_level_value(member(params, "thinkingLevel"));
}

Result<std::optional<std::string>> parse_inherit_permission_param(const Json& params) {
  const Json* v = member(params, "inheritPermissionFromSessionId");
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) return std::unexpected(Error::invalid_params("inheritPermissionFromSessionId must be a string"));
  const auto& id = v->get_ref<const std::string&>();
  if (is_blank(id)) return std::unexpected(Error::invalid_params("inheritPermissionFromSessionId must not be empty"));
  // Returned as sent: blanks around the id are not trimmed, only an entirely blank id is refused.
  return id;
}

Result<sessions::CreateSessionInput> parse_session_create_params(db::DbConnection& db, const Json& params) {
  sessions::CreateSessionInput input;
  auto thinking = parse_thinking_level_param(params);
  if (!thinking) return std::unexpected(thinking.error());
  input.thinkingLevel = std::move(*thinking);

  auto parent = parse_inherit_permission_param(params);
  if (!parent) return std::unexpected(parent.error());
  if (*parent) {
    // Three outcomes: a failed lookup is internal, a lookup that finds no mode means the parent is
    // not found, and otherwise the mode is handed to the new session.
    auto mode = sessions::get_permission_mode(db, **parent);
    if (!mode) return std::unexpected(Error::internal(mode.error().message));
    if (!*mode) return std::unexpected(Error::not_found("parent session not found"));
    input.permissionMode = std::move(**mode);
  }
  // Must be set before the host key is handled, because the host is validated against this group.
  input.projectGroupId = text_member(params, "projectGroupId");
  if (auto host_key = text_member(params, "executionHostKey")) {
    auto binding = sessions::validate_host_task(db, input.projectGroupId, *host_key);
    if (!binding) return std::unexpected(Error::invalid_params(binding.error().message));
    input.execution = std::move(*binding);
  }
  // These texts are not validated here: {"title": 5} simply leaves the title unset.
  input.title = text_member(params, "title");
  input.mode = text_member(params, "mode");
  input.providerId = text_member(params, "providerId");
  input.modelId = text_member(params, "modelId");
  input.projectPath = text_member(params, "projectPath");
  input.vodeMode = text_member(params, "vodeMode");
  return input;
}

Result<std::string> require_goal_session_id(const Json& params) {
  auto id = text_member(params, "sessionId");
  // An id that is absent, not a string or blank gets the same answer.
  if (!id || is_blank(*id)) return std::unexpected(missing("sessionId"));
  if (id->starts_with("native-kiv:"))
    return std::unexpected(Error::invalid_params("native Kiv sessions keep no Desktop goal run"));
  return std::move(*id);
}

// Case counts: "Plan" gives no kind.
std::optional<ApprovalKind> parse_plan_goal_kind(std::string_view kind) {
  if (kind == "plan") return ApprovalKind::plan;
  if (kind == "goal") return ApprovalKind::goal;
  return std::nullopt;
}

}  // namespace host::rpc
