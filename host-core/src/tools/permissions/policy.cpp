/*
 * Decides on a tool call from its table entry and the session's mode, and words the outcome. The
 * decision runs as a chain of early returns, so order is precedence: a plan or goal refusal comes
 * before every approval, and a call no rule settles yields nullopt. The text and code helpers turn
 * the results into strings.
 */
#include "tools/permissions/policy.hpp"

#include <algorithm>

namespace host::tools {

std::string_view risk_text(ToolRisk risk) {
  switch (risk) {
    case ToolRisk::low: return "low";
    case ToolRisk::medium: return "medium";
    case ToolRisk::high: return "high";
  }
  return "medium";
}

std::string_view decision_text(PermissionDecision decision) {
  switch (decision) {
    case PermissionDecision::allow_once: return "allow-once";
    case PermissionDecision::allow_session: return "allow-session";
    case PermissionDecision::deny: return "deny";
  }
  return "deny";
}

bool is_plan_or_goal(std::string_view work_mode) { return work_mode == "plan" || work_mode == "goal"; }

bool is_valid_permission_mode(std::string_view m) {
  return m == "ask" || m == "inherit" || m == "auto" || m == "accept-edits";
}

// A declared risk counts only when the entry allows one, and only "low" or "high" change the
// result: "medium" declared on a high-risk tool leaves it high.
ToolRisk classify_tool_risk(const ToolEntry& tool, const std::optional<std::string>& declared) {
  if (tool.declared_risk && declared) {
    if (*declared == "low") return ToolRisk::low;
    if (*declared == "high") return ToolRisk::high;
  }
  return tool.risk;
}

std::optional<PermissionDecision> evaluate_tool_permission(const ToolEntry& tool, const PermissionInput& in) {
  static const std::optional<std::string> no_risk;
  const auto& declared = in.declared_risk ? *in.declared_risk : no_risk;
  if (is_plan_or_goal(in.work_mode) && !tool.plan_mode) {
    // A null pointer, an unset optional and an empty list all count as no plan-safe actions.
    // Passing this test approves nothing; the rules below still apply.
    const bool plan_safe = in.plan_safe_actions && *in.plan_safe_actions && !(*in.plan_safe_actions)->empty();
    if (!(tool.declared_risk && plan_safe)) return PermissionDecision::deny;
  }
  // Outside the workspace, low risk and accept-edits no longer approve a call, but auto mode and
  // session grants still do.
  if (!in.outside_workspace) {
    if (classify_tool_risk(tool, declared) == ToolRisk::low) return PermissionDecision::allow_once;
    if (in.permission_mode == "accept-edits" && tool.writes_files)
      return PermissionDecision::allow_once;
  }
  if (in.permission_mode == "auto") return PermissionDecision::allow_once;
  if (in.session_grants &&
      std::find(in.session_grants->begin(), in.session_grants->end(), in.tool_name) != in.session_grants->end())
    return PermissionDecision::allow_session;
  return std::nullopt;
}

std::string permission_prompt_reason(const ToolEntry& tool, bool outside_workspace) {
  if (outside_workspace) return "Accesses a path outside the session workspace";
  return std::string(tool.prompt_reason);
}

// An abort takes precedence over the plan refusal.
std::string denial_code(const ToolEntry& tool, std::string_view work_mode, bool aborted) {
  if (aborted) return "TOOL_ABORTED";
  if (is_plan_or_goal(work_mode) && !tool.plan_mode) return std::string(tool.plan_refusal);
  return "TOOL_DENIED";
}

std::string_view denial_message(std::string_view code) {
  return code == "TOOL_ABORTED" ? "tool aborted" : "permission denied";
}

}  // namespace host::tools
