#pragma once
// Whether a tool call may run at once, must be put to the user, or is refused: the risk
// classes, the decision function, the prompt's reason and the codes of refused calls.
// Pure decisions on the call (its entry in the tool table) and the session's mode: no state,
// no lock, no I/O.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/catalog/catalog.hpp"

namespace host::tools {

enum class PermissionDecision { allow_once, allow_session, deny };

std::string_view risk_text(ToolRisk risk);
std::string_view decision_text(PermissionDecision decision);

// "plan" or "goal", exactly.
bool is_plan_or_goal(std::string_view work_mode);
// "ask", "inherit", "auto" or "accept-edits".
bool is_valid_permission_mode(std::string_view mode);

ToolRisk classify_tool_risk(const ToolEntry& tool, const std::optional<std::string>& declared_risk);

struct PermissionInput {
  std::string_view session_id;
  std::string_view tool_name;  // as the call named it: what a session grant names
  std::string_view work_mode;
  std::string_view permission_mode;  // already resolved
  const std::vector<std::string>* session_grants = nullptr;
  const std::optional<std::string>* declared_risk = nullptr;
  const std::optional<std::vector<std::string>>* plan_safe_actions = nullptr;
  bool outside_workspace = false;
};

// None: the user must be asked.
std::optional<PermissionDecision> evaluate_tool_permission(const ToolEntry& tool, const PermissionInput& input);

std::string permission_prompt_reason(const ToolEntry& tool, bool outside_workspace);

// TOOL_ABORTED, *_DISABLED_IN_PLAN or TOOL_DENIED.
std::string denial_code(const ToolEntry& tool, std::string_view work_mode, bool aborted);
// "tool aborted" for TOOL_ABORTED, "permission denied" otherwise.
std::string_view denial_message(std::string_view code);

}  // namespace host::tools
