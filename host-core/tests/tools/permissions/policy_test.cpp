/*
 * Pins the permission policy as a table of inputs and wanted answers. Each row is turned into a
 * policy input, and a missing decision is read as "ask". The second test covers what surrounds a
 * decision: the risk class of a tool, the reason shown in a prompt, and the code and message of a
 * denial.
 */
#include "tools/permissions/policy.hpp"

#include <gtest/gtest.h>

namespace host::tools {
namespace {

// One question to the policy with its wanted answer. The declared risk is passed separately from
// the tool's name.
struct Row {
  const char* tool;
  const char* work_mode;
  const char* permission_mode;
  bool outside;
  const char* declared;  // null: none
  bool plan_safe;
  bool granted;
  const char* want;  // "ask" for none
};

std::string run(const Row& r) {
  std::optional<std::string> declared = r.declared ? std::optional<std::string>(r.declared) : std::nullopt;
  std::optional<std::vector<std::string>> plan_safe;
  // The entry is "x", without the prefix that the tools in the table carry.
  if (r.plan_safe) plan_safe = std::vector<std::string>{"x"};
  std::vector<std::string> grants;
  // A grant names the row's own tool.
  if (r.granted) grants.push_back(r.tool);
  // The input takes the addresses of these locals, so they must outlive the evaluation.
  PermissionInput in{"s1", r.tool, r.work_mode, r.permission_mode, &grants, &declared, &plan_safe, r.outside};
  auto d = evaluate_tool_permission(find_tool(r.tool), in);
  // No decision means the user has to be asked; a denial is a decision of its own.
  return d ? std::string(decision_text(*d)) : "ask";
}

TEST(PermissionPolicy, DecisionMatrix) {
  // Plan mode outranks the permission mode: Edit is denied there even under "auto". Otherwise
  // "auto" admits Read outside the workspace, while "accept-edits" covers Edit inside it but
  // neither Edit outside nor Bash. A grant turns Edit's prompt into allow-session. An unknown
  // permission mode asks for Bash, just as "ask" does. A declared low risk lets a plugin tool run
  // but not an MCP tool.
  const Row rows[] = {
      {"Read", "agent", "ask", false, nullptr, false, false, "allow-once"},
      {"Read", "agent", "ask", true, nullptr, false, false, "ask"},
      {"Read", "agent", "auto", true, nullptr, false, false, "allow-once"},
      {"Read", "plan", "ask", false, nullptr, false, false, "allow-once"},
      {"Edit", "agent", "ask", false, nullptr, false, false, "ask"},
      {"Edit", "agent", "ask", false, nullptr, false, true, "allow-session"},
      {"Edit", "agent", "accept-edits", false, nullptr, false, false, "allow-once"},
      {"Edit", "agent", "accept-edits", true, nullptr, false, false, "ask"},
      {"Edit", "plan", "auto", false, nullptr, false, false, "deny"},
      {"Bash", "agent", "accept-edits", false, nullptr, false, false, "ask"},
      {"Bash", "plan", "ask", false, nullptr, false, false, "ask"},
      {"Bash", "goal", "auto", false, nullptr, false, false, "allow-once"},
      {"Bash", "agent", "weird", false, nullptr, false, false, "ask"},
      {"MemoryWrite", "plan", "auto", false, nullptr, false, false, "deny"},
      {"plugin_x", "plan", "ask", false, nullptr, false, false, "deny"},
      {"plugin_x", "plan", "ask", false, "low", true, false, "allow-once"},
      {"plugin_x", "agent", "ask", false, "low", false, false, "allow-once"},
      {"plugin_x", "agent", "ask", false, "HIGH", false, false, "ask"},
      {"mcp_x", "agent", "ask", false, "low", false, false, "ask"},
      {"mcp_x", "plan", "ask", false, nullptr, true, false, "deny"},
      {"TodoWrite", "agent", "ask", false, nullptr, false, false, "allow-once"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(run(r), r.want) << r.tool << " " << r.work_mode << " " << r.permission_mode << " outside=" << r.outside;
}

TEST(PermissionPolicy, RiskReasonAndDenialCodes) {
  // For a plugin tool the declared risk counts, and without one it is medium.
  EXPECT_EQ(classify_tool_risk(find_tool("plugin_a"), "high"), ToolRisk::high);
  EXPECT_EQ(classify_tool_risk(find_tool("plugin_a"), std::nullopt), ToolRisk::medium);
  // The declared "low" does not bring this tool down from high.
  EXPECT_EQ(classify_tool_risk(find_tool("GenerateImages"), "low"), ToolRisk::high);
  EXPECT_EQ(classify_tool_risk(find_tool("ScheduledTaskList"), std::nullopt), ToolRisk::low);
  // Names are matched by case: "read" is not the Read tool and ends up as medium.
  EXPECT_EQ(classify_tool_risk(find_tool("read"), std::nullopt), ToolRisk::medium);

  // The outside path is named as the reason even though Read modifies nothing.
  EXPECT_EQ(permission_prompt_reason(find_tool("Read"), true), "Accesses a path outside the session workspace");
  EXPECT_EQ(permission_prompt_reason(find_tool("Write"), false), "Modifies files in your workspace");
  EXPECT_EQ(permission_prompt_reason(find_tool("Bash"), false), "Runs a shell command in your workspace");
  EXPECT_EQ(permission_prompt_reason(find_tool("mcp_a"), false), "MCP server tool requires approval");
  EXPECT_EQ(permission_prompt_reason(find_tool("plugin_a"), false), "Plugin-provided tool requires approval");
  EXPECT_EQ(permission_prompt_reason(find_tool("GenerateImages"), false), "High-risk tool requires approval");

  // The last argument wins over plan mode, which would otherwise give the code for a disabled
  // write.
  EXPECT_EQ(denial_code(find_tool("Write"), "plan", true), "TOOL_ABORTED");
  EXPECT_EQ(denial_code(find_tool("Edit"), "plan", false), "EDIT_DISABLED_IN_PLAN");
  // "goal" gives the same code as plan mode would, although the code speaks of a plan; "agent"
  // below gives the general one.
  EXPECT_EQ(denial_code(find_tool("Write"), "goal", false), "WRITE_DISABLED_IN_PLAN");
  EXPECT_EQ(denial_code(find_tool("plugin_a"), "plan", false), "PLUGIN_DISABLED_IN_PLAN");
  EXPECT_EQ(denial_code(find_tool("mcp_a"), "plan", false), "TOOL_DISABLED_IN_PLAN");
  // Bash has no plan code of its own, in line with the table above, where plan mode asks for it
  // instead of denying.
  EXPECT_EQ(denial_code(find_tool("Bash"), "plan", false), "TOOL_DENIED");
  EXPECT_EQ(denial_code(find_tool("Write"), "agent", false), "TOOL_DENIED");
  EXPECT_EQ(denial_message("TOOL_ABORTED"), "tool aborted");
  // This code is not spelled out to the user; the message is the plain refusal, unlike that of an
  // abort.
  EXPECT_EQ(denial_message("WRITE_DISABLED_IN_PLAN"), "permission denied");
}

}  // namespace
}  // namespace host::tools
