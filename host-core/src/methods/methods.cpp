/*
 * Builds the table that maps request names to handlers by passing one table through the
 * registration function of each area. An area sees only the table, not the host state, so the same
 * table can be served by main or rendered as the protocol reference. Lock, budget and waiting
 * rules belong to the entries and are set where an area registers them, not here.
 */
#include "methods/methods.hpp"
#include "rpc/requests/agent_import_requests.hpp"
#include "rpc/requests/plugin_sessions_requests.hpp"

#include "rpc/requests/agents_requests.hpp"
#include "rpc/requests/app_requests.hpp"
#include "rpc/requests/collaboration_requests.hpp"
#include "rpc/requests/command_shells_requests.hpp"
#include "rpc/requests/config_sync_requests.hpp"
#include "rpc/requests/goals_requests.hpp"
#include "rpc/requests/history_requests.hpp"
#include "rpc/requests/local_terminal_requests.hpp"
#include "rpc/requests/mcp_requests.hpp"
#include "rpc/requests/memory_requests.hpp"
#include "rpc/requests/skill_evolution_requests.hpp"
#include "rpc/requests/notification_requests.hpp"
#include "rpc/requests/permissions_requests.hpp"
#include "rpc/requests/plans_requests.hpp"
#include "rpc/requests/platform_requests.hpp"
#include "rpc/requests/market_requests.hpp"
#include "rpc/requests/plugins_requests.hpp"
#include "rpc/requests/project_groups_requests.hpp"
#include "rpc/requests/provider_requests.hpp"
#include "rpc/requests/remote_tools.hpp"
#include "rpc/requests/review_requests.hpp"
#include "rpc/requests/scheduled_requests.hpp"
#include "rpc/requests/secrets_requests.hpp"
#include "rpc/requests/side_chat_requests.hpp"
#include "rpc/requests/skills_requests.hpp"
#include "rpc/requests/side_data_requests.hpp"
#include "rpc/requests/turn_side_requests.hpp"
#include "rpc/requests/session_requests.hpp"
#include "rpc/requests/tools_execute_requests.hpp"
#include "rpc/requests/tools_list_requests.hpp"
#include "rpc/requests/settings_requests.hpp"
#include "rpc/requests/workspace_requests.hpp"

namespace host::methods {

// main calls this before it serves the first request and keeps the result const, so an area has to
// be registered here to be reachable. Adding or dropping a method also changes the generated
// docs/protocol.md, which host_protocol_doc_test compares with the table.
rpc::MethodTable build_method_table() {
  // No call below is checked on its own: a problem is kept in the table, and main asks
  // table.status() before serving and ends with that error.
  rpc::MethodTable table;
  rpc::app_rpc::register_app_methods(table);
  rpc::project_groups_rpc::register_project_group_methods(table);
  rpc::turn_side_rpc::register_turn_side_methods(table);
  rpc::side_data_rpc::register_side_data_methods(table);
  rpc::side_chat_rpc::register_side_chat_methods(table);
  rpc::session_rpc::register_session_methods(table);
  rpc::history_rpc::register_history_methods(table);
  rpc::workspace_rpc::register_workspace_methods(table);
  rpc::review_rpc::register_review_methods(table);
  rpc::command_shells_rpc::register_command_shell_methods(table);
  rpc::tools_list_rpc::register_tools_list_method(table);
  rpc::permissions_rpc::register_permission_methods(table);
  rpc::tools_execute_rpc::register_tool_execution_methods(table);
  rpc::remote_tools_rpc::register_remote_tool_methods(table);
  rpc::settings_rpc::register_settings_methods(table);
  rpc::notification_rpc::register_notification_methods(table);
  rpc::secrets_rpc::register_secret_methods(table);
  rpc::provider_rpc::register_provider_methods(table);
  rpc::platform_rpc::register_platform_methods(table);
  rpc::local_terminal_rpc::register_terminal_methods(table);
  rpc::mcp_rpc::register_mcp_methods(table);
  rpc::agents_rpc::register_agent_methods(table);
  rpc::skills_rpc::register_skill_methods(table);
  // Plug-in and market requests may have to wait at start-up: when the catalog file is absent,
  // main closes the market gate before building this table, and an entry with the
  // after_market_seed rule waits, without the lock, until the catalog thread opens it.
  rpc::plugins_rpc::register_plugin_methods(table);
  rpc::market_rpc::register_market_methods(table);
  // A name with its own entry is not sent to a route that also covers it, so userMemory.import
  // keeps its own handler beside the userMemory. route.
  rpc::memory_rpc::register_memory_methods(table);
  rpc::skill_evolution_rpc::register_skill_evolution_methods(table);
  rpc::agent_import_rpc::register_agent_import_methods(table);
  rpc::plugin_sessions_rpc::register_plugin_session_methods(table);
  rpc::config_sync_rpc::register_config_sync_methods(table);
  rpc::plans_rpc::register_plans_methods(table);
  rpc::goals_rpc::register_goals_methods(table);
  rpc::collaboration_rpc::register_collaboration_methods(table);
  rpc::scheduled_rpc::register_scheduled_methods(table);
  // Each area registers here as its handlers land: the exact-name arms, and the prefix
  // routes project.group., skills., userMemory.
  // (userMemory.import and userMemory.importUndo are exact names), memorySuggestions.
  // and skillEvolution.
  return table;
}

}  // namespace host::methods
