#include "methods/methods.hpp"
#include "rpc/agent_import_rpc.hpp"
#include "rpc/plugin_sessions_rpc.hpp"

#include "rpc/agents_rpc.hpp"
#include "rpc/app.hpp"
#include "rpc/collaboration_rpc.hpp"
#include "rpc/command_shells_rpc.hpp"
#include "rpc/config_sync_rpc.hpp"
#include "rpc/goals_rpc.hpp"
#include "rpc/history_requests.hpp"
#include "rpc/local_terminal_rpc.hpp"
#include "rpc/mcp_rpc.hpp"
#include "rpc/memory_rpc.hpp"
#include "rpc/skill_evolution_rpc.hpp"
#include "rpc/notification_requests.hpp"
#include "rpc/permissions_rpc.hpp"
#include "rpc/plans_rpc.hpp"
#include "rpc/platform_requests.hpp"
#include "rpc/market_rpc.hpp"
#include "rpc/plugins_rpc.hpp"
#include "rpc/project_groups_rpc.hpp"
#include "rpc/provider_requests.hpp"
#include "rpc/remote_tools.hpp"
#include "rpc/review_requests.hpp"
#include "rpc/scheduled_rpc.hpp"
#include "rpc/secrets_requests.hpp"
#include "rpc/side_chat_requests.hpp"
#include "rpc/skills_rpc.hpp"
#include "rpc/side_data_requests.hpp"
#include "rpc/turn_side_requests.hpp"
#include "rpc/session_requests.hpp"
#include "rpc/tools_execute_rpc.hpp"
#include "rpc/tools_list_rpc.hpp"
#include "rpc/settings_requests.hpp"
#include "rpc/workspace_requests.hpp"

namespace host::methods {

rpc::MethodTable build_method_table() {
  rpc::MethodTable table;
  rpc::register_app_methods(table);
  rpc::register_project_group_methods(table);
  rpc::register_turn_side_methods(table);
  rpc::register_side_data_methods(table);
  rpc::register_side_chat_methods(table);
  rpc::register_session_methods(table);
  rpc::register_history_methods(table);
  rpc::register_workspace_methods(table);
  rpc::register_review_methods(table);
  rpc::register_command_shell_methods(table);
  rpc::register_tools_list_method(table);
  rpc::register_permission_methods(table);
  rpc::register_tool_execution_methods(table);
  rpc::remote_tools::register_remote_tool_methods(table);
  rpc::register_settings_methods(table);
  rpc::register_notification_methods(table);
  rpc::register_secret_methods(table);
  rpc::register_provider_methods(table);
  rpc::register_platform_methods(table);
  rpc::local_terminal_rpc::register_terminal_methods(table);
  rpc::mcp_rpc::register_mcp_methods(table);
  rpc::agents_rpc::register_agent_methods(table);
  rpc::skills_rpc::register_skill_methods(table);
  rpc::plugins_rpc::register_plugin_methods(table);
  rpc::market_rpc::register_market_methods(table);
  rpc::memory_rpc::register_memory_methods(table);
  rpc::skill_evolution_rpc::register_skill_evolution_methods(table);
  rpc::agent_import_rpc::register_agent_import_methods(table);
  rpc::plugin_sessions_rpc::register_plugin_session_methods(table);
  rpc::config_sync_rpc::register_config_sync_methods(table);
  rpc::plans_rpc::register_plans_methods(table);
  rpc::goals_rpc::register_goals_methods(table);
  rpc::register_collaboration_methods(table);
  rpc::scheduled_rpc::register_scheduled_methods(table);
  // Each area registers here as its handlers land: the exact-name arms, and the prefix
  // routes project.group., skills., userMemory.
  // (userMemory.import and userMemory.importUndo are exact names), memorySuggestions.
  // and skillEvolution.
  return table;
}

}  // namespace host::methods
