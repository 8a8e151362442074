#pragma once
// Every kind of failure the host answers with. Each enumerator is one (integer, errorCode)
// pair of the protocol; rpc/errors.cpp holds the one table that spells them out.
#include <cstddef>
#include <cstdint>

namespace host {

enum class ErrorCode : std::uint8_t {
  internal,                      // 1000 INTERNAL
  internal_coded,                // 1000, errorCode: the text before the message's first colon
  unauthorized,                  // 1001 UNAUTHORIZED
  shutting_down,                 // 1001 HOST_SHUTTING_DOWN
  refused_argument,              // 1001 INVALID_ARGUMENT (search requests)
  config_sync,                   // configuration sync: errorCode and integer from the message's code word
  invalid_params,                // 1002 INVALID_PARAMS
  invalid_argument,              // 1002 INVALID_ARGUMENT
  limit_exceeded,                // 1002 LIMIT_EXCEEDED
  capability_unavailable,        // 1002 CAPABILITY_UNAVAILABLE
  command_shell_invalid,         // 1002 COMMAND_SHELL_INVALID
  shell_not_found,               // 1002 SHELL_NOT_FOUND
  recap_enabled_invalid,         // 1002 RECAP_ENABLED_INVALID
  recap_model_invalid,           // 1002 RECAP_MODEL_INVALID
  recap_patch_empty,             // 1002 RECAP_PATCH_EMPTY
  recap_text_empty,              // 1002 RECAP_TEXT_EMPTY
  model_alias_too_long,          // 1002 MODEL_ALIAS_TOO_LONG
  model_bindings_degraded,       // 1002 MODEL_BINDINGS_DEGRADED
  permission_denied,             // 1003 PERMISSION_DENIED
  unknown_entry,                 // 1003 NOT_FOUND (an unknown execution, a plug-in that is not installed)
  import_limit_exceeded,         // 1003 LIMIT_EXCEEDED (import parameter failures)
  unknown_family_method,         // 1003 METHOD_NOT_FOUND (a name of a request family that has no such request)
  import_not_found,              // 1004 NOT_FOUND (import parameter failures)
  rate_limited,                  // 1006 RATE_LIMITED
  not_found,                     // 1007 NOT_FOUND
  session_not_found,             // 1007 SESSION_NOT_FOUND
  side_chat_not_active,          // 1007 SIDE_CHAT_NOT_ACTIVE
  conflict,                      // 1008 CONFLICT
  agent_busy,                    // 1008 AGENT_BUSY
  idempotency_conflict,          // 1008 IDEMPOTENCY_CONFLICT
  plan_configuration_blocked,    // 1008 PLAN_CONFIGURATION_BLOCKED
  plugin_invalid,                // 1009 PLUGIN_INVALID
  plugin_load_failed,            // 1010 PLUGIN_LOAD_FAILED
  protocol_mismatch,             // 1011 PROTOCOL_MISMATCH
  plugin_integrity,              // 1012 PLUGIN_INTEGRITY
  plugin_permission_denied,      // 1013 PLUGIN_PERMISSION_DENIED
  plugin_network,                // 1014 PLUGIN_NETWORK
  plan,                          // 1015, errorCode: the message's first word (PLAN_…)
  mcp_invalid,                   // 1015 MCP_INVALID
  skill_invalid,                 // 1016 SKILL_INVALID
  subagent_invalid,              // 1017 SUBAGENT_INVALID
  capability_invalid,            // 1018 CAPABILITY_INVALID
  plugin_cancelled,              // 1019 PLUGIN_CANCELLED
  market_not_published,          // 1020 PLUGIN_MARKET_NOT_PUBLISHED
  market_archived,               // 1021 PLUGIN_MARKET_ARCHIVED
  market_not_found,              // 1022 PLUGIN_MARKET_NOT_FOUND
  market_rate_limited,           // 1023 PLUGIN_MARKET_RATE_LIMITED
  market_no_source,              // 1024 PLUGIN_MARKET_NO_SOURCE
  goal,                          // 1025, errorCode: the message's first word (GOAL_… or PLAN_…)
  goal_workspace_required,       // 1025 GOAL_WORKSPACE_REQUIRED
  terminal_not_found,            // 1404 NOT_FOUND
  tool_busy,                     // 1008 TOOL_BUSY (a tool call with that key is in flight)
  tool_calls_closed,             // 1008 HOST_SHUTTING_DOWN (the tool-call registry is closed)
  user_memory_settings_invalid,  // 1002 USER_MEMORY_SETTINGS_INVALID
  user_memory_read_failed,            // 1000 USER_MEMORY_READ_FAILED
  user_memory_open_failed,            // 1000 USER_MEMORY_OPEN_FAILED
  user_memory_clear_failed,           // 1000 USER_MEMORY_CLEAR_FAILED
  user_memory_write_failed,           // 1000 USER_MEMORY_WRITE_FAILED
  user_memory_settings_read_failed,   // 1000 USER_MEMORY_SETTINGS_READ_FAILED
  user_memory_settings_write_failed,  // 1000 USER_MEMORY_SETTINGS_WRITE_FAILED
  memory_suggestions_read_failed,     // 1000 MEMORY_SUGGESTIONS_READ_FAILED
  memory_suggestions_write_failed,    // 1000 MEMORY_SUGGESTIONS_WRITE_FAILED
  memory_suggestion_resolve_failed,   // 1000 MEMORY_SUGGESTION_RESOLVE_FAILED
  skill_evolution_input_invalid, // 1002 SKILL_EVOLUTION_INPUT_INVALID
  skill_evolution_not_pending,   // 1007 SKILL_EVOLUTION_NOT_PENDING
  skill_evolution_not_claimed,   // 1007 SKILL_EVOLUTION_NOT_CLAIMED
  skill_evolution_not_active,    // 1007 SKILL_EVOLUTION_NOT_ACTIVE
  schedule_task_limit,           // 1002 SCHEDULE_TASK_LIMIT
  schedule_expired,              // 1002 SCHEDULE_EXPIRED
  schedule_workspace_missing,    // 1002 SCHEDULE_WORKSPACE_MISSING
  schedule_archived,             // 1002 SCHEDULE_ARCHIVED
  schedule_not_due,              // 1002 SCHEDULE_NOT_DUE
  schedule_already_running,      // 1002 SCHEDULE_ALREADY_RUNNING
  schedule_merged_session_conflict,  // 1002 SCHEDULE_MERGED_SESSION_CONFLICT
  schedule_stopped,              // 1002 SCHEDULE_STOPPED
  rpc_timeout,                   // -32030 HOST_RPC_TIMEOUT
  overloaded,                    // -32029 HOST_OVERLOADED
  method_not_found,              // -32601 NOT_FOUND
  parse_error,                   // -32700, no data
};

inline constexpr std::size_t kErrorCodeCount = static_cast<std::size_t>(ErrorCode::parse_error) + 1;

}  // namespace host
