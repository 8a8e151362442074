/*
 * Turns failures into the integer, message and errorCode that a response carries. Typed errors go
 * through to_rpc_error, which finds the pair in kCodes by enumerator and reads the message only
 * for codes that leave the errorCode open. The other mappers ignore error.code and judge the text
 * alone: by its first word, by the part before the first colon, or by comparing it with fixed
 * texts. One word can get different integers from different mappers, so the choice of mapper is
 * part of what a method answers.
 */
#include "rpc/errors.hpp"

#include <array>

namespace host::rpc {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Both loops test for empty first, so text made only of blanks ends as an empty view. The result
// points into the caller's text and must not outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Skips leading blanks and stops at the next one, so "  PLAN_LOCKED by turn 3" gives PLAN_LOCKED.
// Blank text gives an empty word, which ends as PLAN_INTERNAL or GOAL_INTERNAL.
std::string_view first_word(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  std::size_t end = 0;
  while (end < s.size() && !is_blank(s[end])) ++end;
  return s.substr(0, end);
}

// The text before the first colon, or nothing when there is no colon.
std::optional<std::string_view> before_colon(std::string_view text) {
  auto pos = text.find(':');
  // A missing colon stays distinct from a colon at position 0: the first gives nothing, the second
  // an empty view.
  if (pos == std::string_view::npos) return std::nullopt;
  return text.substr(0, pos);
}

// Accepts ASCII capitals, digits and underscores, at least one of them. A head such as "Failed to
// open" is dropped before the table is searched.
bool is_code_text(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// PLUGIN_NOT_FOUND is the one row here whose errorCode differs from its code: clients see 1003
// with NOT_FOUND.
constexpr std::array kPluginTable{
    CodeRow{"PLUGIN_INVALID", 1009, ""},
    CodeRow{"PLUGIN_LOAD_FAILED", 1010, ""},
    CodeRow{"PLUGIN_INTEGRITY", 1012, ""},
    CodeRow{"PLUGIN_PERMISSION_DENIED", 1013, ""},
    CodeRow{"PLUGIN_NOT_FOUND", 1003, "NOT_FOUND"},
    CodeRow{"PLUGIN_CANCELLED", 1019, ""},
    CodeRow{"PLUGIN_MARKET_NOT_PUBLISHED", 1020, ""},
    CodeRow{"PLUGIN_MARKET_ARCHIVED", 1021, ""},
    CodeRow{"PLUGIN_MARKET_NOT_FOUND", 1022, ""},
    CodeRow{"PLUGIN_MARKET_RATE_LIMITED", 1023, ""},
    CodeRow{"PLUGIN_MARKET_NO_SOURCE", 1024, ""},
    CodeRow{"PLUGIN_NETWORK", 1014, ""},
};
constexpr std::array kSubagentTable{CodeRow{"SUBAGENT_INVALID", 1017, ""}};
constexpr std::array kMcpTable{CodeRow{"CAPABILITY_INVALID", 1018, ""}, CodeRow{"MCP_INVALID", 1015, ""}};
constexpr std::array kSkillTable{CodeRow{"CAPABILITY_INVALID", 1018, ""}, CodeRow{"SKILL_INVALID", 1016, ""}};
// LIMIT_EXCEEDED is 1003 and NOT_FOUND 1004 here, while coded_error_from_error answers 1002 and
// 1007 for the same words.
constexpr std::array kInvalidParamsTable{
    CodeRow{"INVALID_PARAMS", 1002, ""},
    CodeRow{"LIMIT_EXCEEDED", 1003, ""},
    CodeRow{"NOT_FOUND", 1004, ""},
};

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
    {1001, "CONFIG_SYNC_LOCKED"},
    {1002, "INVALID_PARAMS"},
    {1002, "INVALID_ARGUMENT"},
    {1002, "LIMIT_EXCEEDED"},
    {1002, "CAPABILITY_UNAVAILABLE"},
    {1003, "PERMISSION_DENIED"},
    {1003, "NOT_FOUND"},
    {1003, "LIMIT_EXCEEDED"},
    {1004, "NOT_FOUND"},
    {1006, "RATE_LIMITED"},
    {1007, "NOT_FOUND"},
    {1007, "SESSION_NOT_FOUND"},
    {1007, "SIDE_CHAT_NOT_ACTIVE"},
    {1008, "CONFLICT"},
    {1008, "AGENT_BUSY"},
    {1008, "IDEMPOTENCY_CONFLICT"},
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
    {1404, "NOT_FOUND"},
    {kRpcTimeout, "HOST_RPC_TIMEOUT"},
    {kOverloaded, "HOST_OVERLOADED"},
    {kMethodNotFound, "NOT_FOUND"},
    {kParseError, ""},
}};
// Compile-time anchors for the order of kCodes, whose rows match ErrorCode by position alone. A
// missing row would leave a zeroed one at the end and fail the check on back(). Two rows swapped
// between anchors would still compile, so a new enumerator and its row must go in at the same
// place.
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::internal_coded)].integer == 1000);
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::conflict)].error_code == "CONFLICT");
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::goal)].integer == 1025);
static_assert(kCodes[static_cast<std::size_t>(ErrorCode::terminal_not_found)].integer == 1404);
static_assert(kCodes.back().integer == kParseError);

}  // namespace

RpcError to_rpc_error(const Error& error) {
  // The index is not checked: error.code must be an enumerator below kErrorCodeCount.
  const CodeEntry& entry = kCodes[static_cast<std::size_t>(error.code)];
  switch (error.code) {
    case ErrorCode::parse_error:
      return RpcError{entry.integer, error.message, std::nullopt};
    case ErrorCode::plan:
      return plan_error_from_str(error.message);
    case ErrorCode::goal:
      return goal_error_from_error(error);
    case ErrorCode::internal_coded: {
      // "STORE_BUSY: retry" answers 1000 with errorCode STORE_BUSY, and text without a colon
      // answers INTERNAL. The head is neither trimmed nor compared with a list.
      auto head = before_colon(error.message);
      return build_error_from_str(entry.integer, error.message, head ? *head : std::string_view("INTERNAL"));
    }
    default:
      return build_error_from_str(entry.integer, error.message, entry.error_code);
  }
}

std::string RpcError::error_code() const {
  // Data that is absent, is no object or holds a non-string errorCode gives "" instead of an
  // exception.
  if (data && data->is_object()) {
    auto it = data->find("errorCode");
    if (it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

RpcError build_error(std::int64_t code, std::string message, std::string_view error_code) {
  // The message is moved out before error_code is read, so error_code must not point into that
  // same string. The nested braces make a JSON object with one member, not an array.
  return RpcError{code, std::move(message), nlohmann::json{{"errorCode", std::string(error_code)}}};
}

RpcError build_error_from_str(std::int64_t code, std::string_view message, std::string_view error_code) {
  // Copying the text first lets a mapper pass a code that is a view into that text.
  return build_error(code, std::string(message), error_code);
}

RpcError parse_error(std::string_view decoder_message) {
  return to_rpc_error(Error::parse_error("parse error: " + std::string(decoder_message)));
}

RpcError method_not_found(std::string_view method) {
  return to_rpc_error(Error::method_not_found("method not found: " + std::string(method)));
}

RpcError rpc_timeout(std::uint64_t budget_ms) {
  return to_rpc_error(Error::rpc_timeout("host rpc budget of " + std::to_string(budget_ms) + "ms exceeded"));
}

RpcError overloaded() { return to_rpc_error(Error::overloaded("host RPC capacity is exhausted")); }
RpcError line_too_long() { return to_rpc_error(Error::limit_exceeded("request line exceeds 64 MiB")); }
RpcError handshake_required() { return to_rpc_error(Error::unauthorized("handshake required")); }
RpcError shutting_down() { return to_rpc_error(Error::shutting_down("host is shutting down")); }

// The Error form of the rule, for handlers that answer with a host Error; missing_param gives the
// same text as a finished RpcError.
Error missing(std::string_view name) { return Error::invalid_params(std::string(name) + " required"); }
RpcError missing_param(std::string_view name) { return to_rpc_error(missing(name)); }
RpcError invalid_params(std::string_view message) { return to_rpc_error(Error::invalid_params(std::string(message))); }
RpcError internal_error(std::string_view message) { return to_rpc_error(Error::internal(std::string(message))); }

RpcError plan_error_from_str(std::string_view text) {
  std::string_view word = first_word(text);
  // The word itself becomes the errorCode, so a new PLAN_ code needs no change here. The integer
  // is 1015 in both cases.
  if (word.size() >= 5 && word.starts_with("PLAN_")) return build_error_from_str(1015, text, word);
  return build_error_from_str(1015, text, "PLAN_INTERNAL");
}

RpcError plan_error_from_string(std::string text) { return plan_error_from_str(text); }

RpcError plan_error_from_error(const Error& error) { return plan_error_from_str(error.message); }

RpcError goal_error_from_error(const Error& error) {
  std::string_view word = first_word(error.message);
  // A PLAN_ word is kept too, but it answers 1025 here and not 1015.
  if (word.size() >= 5 && (word.starts_with("GOAL_") || word.starts_with("PLAN_"))) {
    return build_error_from_str(1025, error.message, word);
  }
  return build_error_from_str(1025, error.message, "GOAL_INTERNAL");
}

RpcError model_error_from_error(const Error& error) {
  const std::string& text = error.message;
  for (std::string_view code : {std::string_view("MODEL_ALIAS_TOO_LONG"), std::string_view("MODEL_BINDINGS_DEGRADED")}) {
    // The colon must follow the code directly: "MODEL_ALIAS_TOO_LONG: 80" answers 1002, while
    // "MODEL_ALIAS_TOO_LONGER: x" ends as INTERNAL. The size test comes first, so the index names
    // a real character.
    if (text.size() > code.size() && text.starts_with(code) && text[code.size()] == ':') {
      return build_error_from_str(1002, text, code);
    }
  }
  return internal_error(text);
}

RpcError config_sync_error_from_error(const Error& error) {
  const std::string& text = error.message;
  auto head = before_colon(text);
  // Without a colon the answer is INTERNAL, even if the text is exactly one of the codes below.
  if (!head) return internal_error(text);
  // Blanks around the head are dropped, so "CONFIG_SYNC_LOCKED : x" still matches.
  std::string_view code = trim(*head);
  if (code == "CONFIG_SYNC_LOCKED") return build_error_from_str(1001, text, code);
  if (code == "CONFIG_SYNC_CRYPTO" || code == "CONFIG_SYNC_INVALID" || code == "CONFIG_SYNC_UNSUPPORTED" ||
      code == "CONFIG_SYNC_LIMIT_EXCEEDED" || code == "CONFIG_SYNC_MAPPING_REQUIRED") {
    return build_error_from_str(1002, text, code);
  }
  if (code == "CONFIG_SYNC_SECURITY") return build_error_from_str(1003, text, code);
  if (code == "CONFIG_SYNC_CONFLICT") return build_error_from_str(1008, text, code);
  // An unknown prefix, even a lower layer's context, is passed on as the errorCode.
  return build_error_from_str(1000, text, code);
}

RpcError coded_error_from_error(const Error& error) {
  const std::string& text = error.message;
  auto head = before_colon(text);
  if (!head) return internal_error(text);
  std::string_view code = *head;  // not trimmed: " CONFLICT" is not CONFLICT
  if (code == "INVALID_PARAMS" || code == "LIMIT_EXCEEDED") return build_error_from_str(1002, text, code);
  if (code == "RATE_LIMITED") return build_error_from_str(1006, text, code);
  if (code == "NOT_FOUND") return build_error_from_str(1007, text, code);
  if (code == "CONFLICT") return build_error_from_str(1008, text, code);
  // An unlisted head is still sent as the errorCode: "DISK_FULL: x" answers 1000 with DISK_FULL.
  return build_error_from_str(1000, text, code);
}

RpcError permission_error_from_str(std::string_view text) {
  // Without a colon the whole text is tried as the code, so a bare "AGENT_BUSY" answers 1008.
  std::string_view code = trim(before_colon(text).value_or(text));
  if (code == "INVALID_PARAMS" || code == "LIMIT_EXCEEDED" || code == "INVALID_ARGUMENT") {
    return build_error_from_str(1002, text, code);
  }
  if (code == "PERMISSION_DENIED") return build_error_from_str(1003, text, code);
  if (code == "NOT_FOUND") return build_error_from_str(1007, text, code);
  if (code == "CONFLICT" || code == "AGENT_BUSY" || code == "IDEMPOTENCY_CONFLICT") {
    return build_error_from_str(1008, text, code);
  }
  // An unlisted head is not passed on as it is in coded_error_from_error; the errorCode becomes
  // INTERNAL and the head stays in the message.
  return internal_error(text);
}

RpcError permission_error_from_error(const Error& error) { return permission_error_from_str(error.message); }

// Looks for the trimmed head in the table, where the first equal row wins. With kPluginTable,
// "PLUGIN_NOT_FOUND: demo" answers 1003 and NOT_FOUND with the whole text as its message. Text
// without a colon, or with an unlisted head, is INTERNAL.
RpcError map_error_code_prefix(std::string_view text, std::span<const CodeRow> table) {
  if (auto head = before_colon(text)) {
    std::string_view code = trim(*head);
    if (is_code_text(code)) {
      for (const CodeRow& row : table) {
        if (row.code == code) {
          return build_error_from_str(row.integer, text, row.error_code.empty() ? row.code : row.error_code);
        }
      }
    }
  }
  return internal_error(text);
}

RpcError plugin_error_from_error(const Error& error) { return map_error_code_prefix(error.message, kPluginTable); }
RpcError prefixed_error_from_error(const Error& error) { return map_error_code_prefix(error.message, kSubagentTable); }
RpcError mcp_error_from_error(const Error& error) { return map_error_code_prefix(error.message, kMcpTable); }
RpcError skill_error_from_error(const Error& error) { return map_error_code_prefix(error.message, kSkillTable); }
RpcError invalid_params_error_from_error(const Error& error) {
  // The code must stand before the first colon of the joined text, so whatever chain() puts first
  // decides the match.
  return map_error_code_prefix(error.chain(), kInvalidParamsTable);
}

RpcError queue_prioritize_error(std::string_view text) {
  // The whole text must be equal; any added detail turns the answer into INTERNAL.
  if (text == "ALREADY_PRIORITIZED") return build_error_from_str(1008, text, "CONFLICT");
  return internal_error(text);
}

RpcError session_configure_error(std::string_view text) {
  if (text == "AGENT_BUSY") return build_error_from_str(1008, text, "AGENT_BUSY");
  if (text == "VODE_MODE_LOCKED") {
    // The message is replaced by a readable sentence here, so the original word does not reach the
    // client.
    return build_error_from_str(1008, "vode mode is fixed after the first message", "CONFLICT");
  }
  if (text.starts_with("PLAN_")) return plan_error_from_str(text);
  // Text that matches no rule is blamed on the request, not on the host: 1002 instead of INTERNAL.
  return invalid_params(text);
}

RpcError queue_push_error(std::string_view text) {
  // A full queue is reported as AGENT_BUSY, and QUEUE_FULL remains visible only in the message.
  if (text == "QUEUE_FULL") return build_error_from_str(1008, text, "AGENT_BUSY");
  if (text == "IDEMPOTENCY_CONFLICT") return build_error_from_str(1008, text, "IDEMPOTENCY_CONFLICT");
  if (text.starts_with("session not found")) return build_error_from_str(1007, text, "SESSION_NOT_FOUND");
  return internal_error(text);
}

RpcError truncate_from_error(std::string_view text) {
  // Only the beginning is compared, so the bare word and the word with details after it both
  // match.
  if (text.starts_with("NOT_FOUND")) return build_error_from_str(1007, text, "NOT_FOUND");
  if (text.starts_with("INVALID_PARAMS")) return build_error_from_str(1002, text, "INVALID_PARAMS");
  return internal_error(text);
}

RpcError load_dev_error(std::string_view text) {
  // The word may stand anywhere, so a failure wrapped in outer context still answers 1009.
  // Everything else is a load failure, not INTERNAL.
  if (text.find("PLUGIN_INVALID") != std::string_view::npos) return build_error_from_str(1009, text, "PLUGIN_INVALID");
  return build_error_from_str(1010, text, "PLUGIN_LOAD_FAILED");
}

RpcError permissions_resolve_error(std::string_view text) {
  // The text serves as message and errorCode alike: "NOT_FOUND" answers 1007, and other text
  // answers 1000 with itself as the errorCode.
  return build_error_from_str(text == "NOT_FOUND" ? 1007 : 1000, text, text);
}

}  // namespace host::rpc
