#pragma once
// The parameter readers that request arms of many areas share: ids, activation scopes,
// capability levels and targets, record inputs, thinking levels, the session.create members
// and the goal and plan kinds. Readers change nothing; only the session.create reader looks
// at the database.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_capabilities/project_path.hpp"
#include "db/connection.hpp"
#include "error/error.hpp"
#include "records/capabilities.hpp"
#include "records/enumerations.hpp"
#include "sessions/create.hpp"

namespace host::rpc {

// The level of a capability listing; a global query may carry a project path as context.
struct CapabilityQuery {
  agent_capabilities::CapabilityLevel level = agent_capabilities::CapabilityLevel::global;
  std::optional<std::string> projectPath;
};

// One end of a capability transfer; the path is in its slash form.
struct CapabilityTarget {
  agent_capabilities::CapabilityLevel level = agent_capabilities::CapabilityLevel::global;
  std::optional<std::string> projectPath;
};

enum class ApprovalKind { plan, goal };

// "id" as a string (an empty one passes), else "id required".
Result<std::string> require_id_param(const nlohmann::json& params);

// "scope" when present, else {"mode", "projects"} with "global" and [] for absent members.
Result<records::ActivationScope> parse_activation_scope_param(const nlohmann::json& params);

// The "server" member when present, else the params themselves.
Result<records::McpServerInput> parse_mcp_server_input_param(const nlohmann::json& params);

// The "subagent" member when present, else the params themselves.
Result<records::UserSubagentInput> parse_subagent_input_param(const nlohmann::json& params);

// "level" and "projectPath" of a listing (1018 CAPABILITY_INVALID on a bad level).
Result<CapabilityQuery> parse_capability_level(const nlohmann::json& params);

// The member `name` ("from", "to") as a transfer end.
Result<CapabilityTarget> parse_capability_target_param(const nlohmann::json& params, std::string_view name);

// "thinkingLevel": none when absent or null, else one of the eight levels.
Result<std::optional<std::string>> parse_thinking_level_value(const nlohmann::json* value);
Result<std::optional<std::string>> parse_thinking_level_param(const nlohmann::json& params);

// "inheritPermissionFromSessionId": none when absent or null; a string that is not blank.
Result<std::optional<std::string>> parse_inherit_permission_param(const nlohmann::json& params);

// The session.create members in their order: thinking level, the parent's permission mode,
// project group, execution host, then the plain texts. Runs under the HostState lock.
Result<sessions::CreateSessionInput> parse_session_create_params(db::DbConnection& db, const nlohmann::json& params);

// "sessionId" of a goals request: not blank, and not a native Kiv session.
Result<std::string> require_goal_session_id(const nlohmann::json& params);

// Exactly "plan" or "goal".
std::optional<ApprovalKind> parse_plan_goal_kind(std::string_view kind);

// The text "CAPABILITY_INVALID: unknown level \"<level>\"".
std::string unknown_level_message(std::string_view level);

namespace skills_rpc {

// The "skill" member when present, else the params themselves.
Result<records::UserSkillInput> parse_skill_input(const nlohmann::json& params);

// "level" of one skill: none when absent or not a string (both levels are searched).
Result<std::optional<agent_capabilities::CapabilityLevel>> parse_level_param(const nlohmann::json& params);

}  // namespace skills_rpc

}  // namespace host::rpc
