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
using agent_capabilities::CapabilityLevel;

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

Error capability_invalid(std::string message) { return Error(ErrorCode::capability_invalid, std::move(message)); }

std::optional<CapabilityLevel> level_named(std::string_view text) {
  if (text == "global") return CapabilityLevel::global;
  if (text == "project") return CapabilityLevel::project;
  return std::nullopt;
}

template <typename T>
Result<T> decode_member_or_params(const Json& params, std::string_view name) {
  const Json* inner = member(params, name);
  auto decoded = records::decode_value<T>(inner ? *inner : params);
  if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
  return std::move(*decoded);
}

std::optional<std::string> text_member(const Json& params, std::string_view name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::string unknown_level_message(std::string_view level) {
  return "CAPABILITY_INVALID: unknown level \"" + std::string(level) + "\"";
}

Result<std::string> require_id_param(const Json& params) {
  auto id = text_member(params, "id");
  if (!id) return std::unexpected(missing("id"));
  return std::move(*id);
}

Result<records::ActivationScope> parse_activation_scope_param(const Json& params) {
  Json value;
  if (const Json* scope = member(params, "scope")) {
    value = *scope;
  } else {
    const Json* mode = member(params, "mode");
    const Json* projects = member(params, "projects");
    value = Json{{"mode", mode ? *mode : Json("global")}, {"projects", projects ? *projects : Json::array()}};
  }
  auto decoded = records::decode_value<records::ActivationScope>(value);
  if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
  return std::move(*decoded);
}

Result<records::McpServerInput> parse_mcp_server_input_param(const Json& params) {
  return decode_member_or_params<records::McpServerInput>(params, "server");
}

Result<records::UserSubagentInput> parse_subagent_input_param(const Json& params) {
  return decode_member_or_params<records::UserSubagentInput>(params, "subagent");
}

Result<CapabilityQuery> parse_capability_level(const Json& params) {
  const std::string text = text_member(params, "level").value_or("global");
  auto level = level_named(text);
  if (!level) return std::unexpected(capability_invalid(unknown_level_message(text)));
  CapabilityQuery query{*level, std::nullopt};
  if (auto path = text_member(params, "projectPath"); path && !is_blank(*path)) query.projectPath = std::move(*path);
  if (query.level == CapabilityLevel::project && !query.projectPath)
    return std::unexpected(capability_invalid("projectPath required for project capability queries"));
  return query;
}

Result<CapabilityTarget> parse_capability_target_param(const Json& params, std::string_view name) {
  const Json* target = member(params, name);
  if (!target) return std::unexpected(missing(name));
  auto text = text_member(*target, "level");
  if (!text) return std::unexpected(Error::invalid_params(std::string(name) + ".level must be 'global' or 'project'"));
  auto level = level_named(*text);
  if (!level) return std::unexpected(capability_invalid(unknown_level_message(*text)));
  CapabilityTarget out{*level, std::nullopt};
  if (auto path = text_member(*target, "projectPath"); path && !is_blank(*path))
    out.projectPath = agent_capabilities::path_to_slash_string(*path);
  if (out.level == CapabilityLevel::project && !out.projectPath)
    return std::unexpected(capability_invalid("CAPABILITY_INVALID: projectPath is required for project capabilities"));
  return out;
}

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
    auto mode = sessions::get_permission_mode(db, **parent);
    if (!mode) return std::unexpected(Error::internal(mode.error().message));
    if (!*mode) return std::unexpected(Error::not_found("parent session not found"));
    input.permissionMode = std::move(**mode);
  }
  input.projectGroupId = text_member(params, "projectGroupId");
  if (auto host_key = text_member(params, "executionHostKey")) {
    auto binding = sessions::validate_host_task(db, input.projectGroupId, *host_key);
    if (!binding) return std::unexpected(Error::invalid_params(binding.error().message));
    input.execution = std::move(*binding);
  }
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
  if (!id || is_blank(*id)) return std::unexpected(missing("sessionId"));
  if (id->starts_with("native-kiv:"))
    return std::unexpected(Error::invalid_params("native Kiv sessions keep no Desktop goal run"));
  return std::move(*id);
}

std::optional<ApprovalKind> parse_plan_goal_kind(std::string_view kind) {
  if (kind == "plan") return ApprovalKind::plan;
  if (kind == "goal") return ApprovalKind::goal;
  return std::nullopt;
}

namespace skills_rpc {

Result<records::UserSkillInput> parse_skill_input(const Json& params) {
  return decode_member_or_params<records::UserSkillInput>(params, "skill");
}

Result<std::optional<CapabilityLevel>> parse_level_param(const Json& params) {
  auto text = text_member(params, "level");
  if (!text) return std::nullopt;
  auto level = level_named(*text);
  // The message names the capability family although the code is the plain parameter one.
  if (!level) return std::unexpected(Error::invalid_params(unknown_level_message(*text)));
  return level;
}

}  // namespace skills_rpc

}  // namespace host::rpc
