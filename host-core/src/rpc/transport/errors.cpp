/*
 * Turns a host::Error into the integer, message and data a response carries. to_rpc_error finds
 * the row of kCodes for the error's code; for some codes the errorCode, and for config sync the
 * integer too, comes from the message text instead. The builders at the end word a failure as an
 * Error and pass it through to_rpc_error, so the table stays the one place for their codes.
 * permission_error_from_error works a step earlier: it replaces only an Error's code, ready for
 * to_rpc_error.
 */
#include "rpc/transport/errors.hpp"

#include <array>
#include <initializer_list>

#include "core/base/trim.hpp"

namespace host::rpc {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `s` and lives no longer than that text. Only a blank ends the word: "
// PLAN_X now" gives "PLAN_X", and an empty or all-blank text gives an empty view.
std::string_view first_word(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  std::size_t end = 0;
  while (end < s.size() && !is_blank(s[end])) ++end;
  return s.substr(0, end);
}

// The text before the first colon, or nothing when there is no colon.
std::optional<std::string_view> before_colon(std::string_view text) {
  auto pos = text.find(':');
  // A text that starts with a colon, such as ":x", is not this case: it gives an empty view.
  if (pos == std::string_view::npos) return std::nullopt;
  return text.substr(0, pos);
}

// The errorCode of the plan and goal families: the text's first word when it begins with one
// of the family's prefixes, else the family's fallback.
std::string_view family_word(std::string_view text, std::initializer_list<std::string_view> prefixes,
                             std::string_view fallback) {
  std::string_view word = first_word(text);
  // The whole word is returned, not the prefix, so the order of the prefixes makes no difference.
  // An empty word matches none of the prefixes passed in this file and ends at the fallback.
  for (std::string_view prefix : prefixes)
    if (word.starts_with(prefix)) return word;
  return fallback;
}

// Configuration sync failures name their class before the first colon; the integer follows it.
std::int64_t config_sync_integer(std::string_view code) {
  // Names must match exactly, so to_rpc_error trims first: "CONFIG_SYNC_LOCKED : busy" arrives
  // here as "CONFIG_SYNC_LOCKED" and gives 1001.
  if (code == "CONFIG_SYNC_LOCKED") return 1001;
  if (code == "CONFIG_SYNC_CRYPTO" || code == "CONFIG_SYNC_INVALID" || code == "CONFIG_SYNC_UNSUPPORTED" ||
      code == "CONFIG_SYNC_LIMIT_EXCEEDED" || code == "CONFIG_SYNC_MAPPING_REQUIRED")
    return 1002;
  if (code == "CONFIG_SYNC_CONFLICT") return 1008;
  // Also the answer for "INTERNAL" and for names not listed above; to_rpc_error still sends such a
  // name as the errorCode.
  return 1000;
}

struct CodeEntry {
  std::int64_t integer;
  std::string_view error_code;
};

// Indexed by ErrorCode. An empty errorCode is read from the message (see to_rpc_error).
constexpr std::array<CodeEntry, kErrorCodeCount> kCodes{{
    {1000, "INTERNAL"},
    {1000, ""},
    {1001, "UNAUTHORIZED"},
    {1001, "HOST_SHUTTING_DOWN"},
    {1001, "INVALID_ARGUMENT"},
    {1000, ""},
    {1002, "INVALID_PARAMS"},
    {1002, "INVALID_ARGUMENT"},
    {1002, "LIMIT_EXCEEDED"},
    {1002, "CAPABILITY_UNAVAILABLE"},
    {1002, "COMMAND_SHELL_INVALID"},
    {1002, "SHELL_NOT_FOUND"},
    {1002, "RECAP_ENABLED_INVALID"},
    {1002, "RECAP_MODEL_INVALID"},
    {1002, "RECAP_PATCH_EMPTY"},
    {1002, "RECAP_TEXT_EMPTY"},
    {1002, "MODEL_ALIAS_TOO_LONG"},
    {1002, "MODEL_BINDINGS_DEGRADED"},
    {1003, "PERMISSION_DENIED"},
    {1003, "NOT_FOUND"},
    {1003, "LIMIT_EXCEEDED"},
    {1003, "METHOD_NOT_FOUND"},
    {1004, "NOT_FOUND"},
    {1006, "RATE_LIMITED"},
    {1007, "NOT_FOUND"},
    {1007, "SESSION_NOT_FOUND"},
    {1007, "SIDE_CHAT_NOT_ACTIVE"},
    {1008, "CONFLICT"},
    {1008, "AGENT_BUSY"},
    {1008, "IDEMPOTENCY_CONFLICT"},
    {1008, "PLAN_CONFIGURATION_BLOCKED"},
    {1009, "PLUGIN_INVALID"},
    {1010, "PLUGIN_LOAD_FAILED"},
    {1011, "PROTOCOL_MISMATCH"},
    {1012, "PLUGIN_INTEGRITY"},
    {1013, "PLUGIN_PERMISSION_DENIED"},
    {1014, "PLUGIN_NETWORK"},
    {1015, ""},
    {1015, "MCP_INVALID"},
    {1016, "SKILL_INVALID"},
    {1017, "SUBAGENT_INVALID"},
    {1018, "CAPABILITY_INVALID"},
    {1019, "PLUGIN_CANCELLED"},
    {1020, "PLUGIN_MARKET_NOT_PUBLISHED"},
    {1021, "PLUGIN_MARKET_ARCHIVED"},
    {1022, "PLUGIN_MARKET_NOT_FOUND"},
    {1023, "PLUGIN_MARKET_RATE_LIMITED"},
    {1024, "PLUGIN_MARKET_NO_SOURCE"},
    {1025, ""},
    {1025, "GOAL_WORKSPACE_REQUIRED"},
    {1404, "NOT_FOUND"},
    {1008, "TOOL_BUSY"},
    {1008, "HOST_SHUTTING_DOWN"},
    {1002, "USER_MEMORY_SETTINGS_INVALID"},
    {1000, "USER_MEMORY_READ_FAILED"},
    {1000, "USER_MEMORY_OPEN_FAILED"},
    {1000, "USER_MEMORY_CLEAR_FAILED"},
    {1000, "USER_MEMORY_WRITE_FAILED"},
    {1000, "USER_MEMORY_SETTINGS_READ_FAILED"},
    {1000, "USER_MEMORY_SETTINGS_WRITE_FAILED"},
    {1000, "MEMORY_SUGGESTIONS_READ_FAILED"},
    {1000, "MEMORY_SUGGESTIONS_WRITE_FAILED"},
    {1000, "MEMORY_SUGGESTION_RESOLVE_FAILED"},
    {1002, "SKILL_EVOLUTION_INPUT_INVALID"},
    {1007, "SKILL_EVOLUTION_NOT_PENDING"},
    {1007, "SKILL_EVOLUTION_NOT_CLAIMED"},
    {1007, "SKILL_EVOLUTION_NOT_ACTIVE"},
    {1002, "SCHEDULE_TASK_LIMIT"},
    {1002, "SCHEDULE_EXPIRED"},
    {1002, "SCHEDULE_WORKSPACE_MISSING"},
    {1002, "SCHEDULE_ARCHIVED"},
    {1002, "SCHEDULE_NOT_DUE"},
    {1002, "SCHEDULE_ALREADY_RUNNING"},
    {1002, "SCHEDULE_MERGED_SESSION_CONFLICT"},
    {1002, "SCHEDULE_STOPPED"},
    {kRpcTimeout, "HOST_RPC_TIMEOUT"},
    {kOverloaded, "HOST_OVERLOADED"},
    {kMethodNotFound, "NOT_FOUND"},
    {kParseError, ""},
}};
// Rows are tied to ErrorCode by position alone, so one inserted, dropped or moved shifts its
// neighbours and still compiles. These checks pin rows along the table; a new enumerator needs its
// row at the same place.
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::internal_coded)].integer == 1000);
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::conflict)].error_code == "CONFLICT");
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::goal)].integer == 1025);
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::skill_evolution_not_active)].error_code ==
              "SKILL_EVOLUTION_NOT_ACTIVE");
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::terminal_not_found)].integer == 1404);
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::memory_suggestion_resolve_failed)].error_code ==
              "MEMORY_SUGGESTION_RESOLVE_FAILED");
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::recap_text_empty)].error_code == "RECAP_TEXT_EMPTY");
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::plan_configuration_blocked)].integer == 1008);
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::goal_workspace_required)].error_code == "GOAL_WORKSPACE_REQUIRED");
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::schedule_stopped)].error_code == "SCHEDULE_STOPPED");
// Catches a table that is too short: rows left out are zero-filled at the end, so the last integer
// would be 0, not -32700. Too many rows fail to compile by themselves.
static_assert(kCodes.back().integer == kParseError);

}  // namespace

RpcError to_rpc_error(const Error& error) {
  // The index is not range-checked: the code must be an enumerator below kErrorCodeCount.
  const CodeEntry& entry = kCodes[static_cast<std::size_t>(error.code)];
  switch (error.code) {
    case ErrorCode::parse_error:
      // The one path that leaves data empty, so error_code() answers "" for it.
      return RpcError{entry.integer, error.message, std::nullopt};
    case ErrorCode::plan:
      // "PLAN_X now" gives errorCode "PLAN_X"; "disk full" gives "PLAN_INTERNAL".
      return build_error_from_str(entry.integer, error.message, family_word(error.message, {"PLAN_"}, "PLAN_INTERNAL"));
    case ErrorCode::goal:
      // A plan failure met under the goal code keeps its own PLAN_ word but goes out with the goal
      // integer, 1025.
      return build_error_from_str(entry.integer, error.message,
                                  family_word(error.message, {"GOAL_", "PLAN_"}, "GOAL_INTERNAL"));
    case ErrorCode::config_sync: {
      auto head = before_colon(error.message);
      // Without a colon the name is "INTERNAL", which config_sync_integer turns into 1000.
      std::string_view code = head ? base::trim_ascii(*head) : std::string_view("INTERNAL");
      return build_error_from_str(config_sync_integer(code), error.message, code);
    }
    case ErrorCode::internal_coded: {
      auto head = before_colon(error.message);
      // The text before the colon goes out as it stands, untrimmed and not checked against a list,
      // while the integer stays 1000: "X_FAILED: no space" gives errorCode "X_FAILED".
      return build_error_from_str(entry.integer, error.message, head ? *head : std::string_view("INTERNAL"));
    }
    default:
      return build_error_from_str(entry.integer, error.message, entry.error_code);
  }
}

Error permission_error_from_error(Error error) {
  static constexpr std::pair<std::string_view, ErrorCode> kKnown[] = {
      {"CONFLICT", ErrorCode::conflict},
      {"NOT_FOUND", ErrorCode::not_found},
      {"AGENT_BUSY", ErrorCode::agent_busy},
      {"INVALID_PARAMS", ErrorCode::invalid_params},
      {"LIMIT_EXCEEDED", ErrorCode::limit_exceeded},
      {"INVALID_ARGUMENT", ErrorCode::invalid_argument},
      {"PERMISSION_DENIED", ErrorCode::permission_denied},
      {"IDEMPOTENCY_CONFLICT", ErrorCode::idempotency_conflict},
  };
  std::string_view head = error.message;
  // Without a colon the whole message is the head, so a bare "CONFLICT" is recognised too, unlike
  // in the cases above that use before_colon.
  if (auto colon = head.find(':'); colon != std::string_view::npos) head = head.substr(0, colon);
  head = base::trim_ascii(head);
  error.code = ErrorCode::internal;
  // The names differ from each other, so at most one matches and no break is needed. With no match
  // the internal code set just before stands, whatever code the error came with.
  for (const auto& [text, code] : kKnown)
    if (head == text) error.code = code;
  return error;
}

std::string RpcError::error_code() const {
  if (data && data->is_object()) {
    auto it = data->find("errorCode");
    // The is_string test comes first because get<std::string>() throws on another JSON type.
    if (it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// `message` is moved from before `error_code` is copied, since braced initializers run left to
// right. `error_code` must therefore not be a view into `message`.
RpcError build_error(std::int64_t code, std::string message, std::string_view error_code) {
  return RpcError{code, std::move(message), nlohmann::json{{"errorCode", std::string(error_code)}}};
}

// Copies the text first, which lets to_rpc_error pass an `error_code` that points into the same
// error.message: the move in build_error empties the copy only.
RpcError build_error_from_str(std::int64_t code, std::string_view message, std::string_view error_code) {
  return build_error(code, std::string(message), error_code);
}

RpcError parse_error(std::string_view decoder_message) {
  return to_rpc_error(Error::parse_error("parse error: " + std::string(decoder_message)));
}

RpcError method_not_found(std::string_view method) {
  return to_rpc_error(Error::method_not_found("method not found: " + std::string(method)));
}

// A budget of 5000 reads "host rpc budget of 5000ms exceeded".
RpcError rpc_timeout(std::uint64_t budget_ms) {
  return to_rpc_error(Error::rpc_timeout("host rpc budget of " + std::to_string(budget_ms) + "ms exceeded"));
}

RpcError overloaded() { return to_rpc_error(Error::overloaded("host RPC capacity is exhausted")); }
// The size in the text is written by hand and has to follow kMaxLineBytes (67108864 bytes, 64
// MiB).
RpcError line_too_long() { return to_rpc_error(Error::limit_exceeded("request line exceeds 64 MiB")); }
RpcError handshake_required() { return to_rpc_error(Error::unauthorized("handshake required")); }
// Kept as an Error for callers that pass failures on in that form; shutting_down() derives its
// answer from it, so both share one text.
Error host_shutting_down() { return Error::shutting_down("host is shutting down"); }
RpcError shutting_down() { return to_rpc_error(host_shutting_down()); }

Error missing(std::string_view name) { return Error::invalid_params(std::string(name) + " required"); }
RpcError missing_param(std::string_view name) { return to_rpc_error(missing(name)); }
RpcError invalid_params(std::string_view message) { return to_rpc_error(Error::invalid_params(std::string(message))); }
RpcError internal_error(std::string_view message) { return to_rpc_error(Error::internal(std::string(message))); }

}  // namespace host::rpc
