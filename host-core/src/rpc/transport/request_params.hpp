#pragma once
// The parameter readers that request arms of many areas share: thinking levels, the
// session.create members, the goal and plan kinds and the unknown-level text. Readers change
// nothing; only the session.create reader looks at the database.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/agent_capabilities/project_path.hpp"
#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/capabilities.hpp"
#include "core/records/enumerations.hpp"
#include "domain/sessions/create.hpp"

namespace host::rpc {

enum class ApprovalKind { plan, goal };

// "thinkingLevel": none when absent or null, else one of the eight levels.
Result<std::optional<std::string>> parse_thinking_level_value(const nlohmann::json* value);
Result<std::optional<std::string>> parse_thinking_level_param(const nlohmann::json& params);

// "inheritPermissionFromSessionId": none when absent or null; a string that is not blank.
Result<std::optional<std::string>> parse_inherit_permission_value(const nlohmann::json* value);
Result<std::optional<std::string>> parse_inherit_permission_param(const nlohmann::json& params);

// "sessionId" of a goals request: not blank, and not a native Kiv session.
Result<std::string> require_goal_session_id(const nlohmann::json& params);

// Exactly "plan" or "goal".
std::optional<ApprovalKind> parse_plan_goal_kind(std::string_view kind);

// The text "CAPABILITY_INVALID: unknown level \"<level>\"".
std::string unknown_level_message(std::string_view level);

}  // namespace host::rpc
