#pragma once
// The one error shape a response carries and the mapping that turns a host::Error into
// it. The message always keeps the failure's whole text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error/error.hpp"

namespace host::rpc {

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  std::optional<nlohmann::json> data;  // {"errorCode": …}; absent only for parse errors

  // The errorCode inside data, or "" when there is none.
  std::string error_code() const;
};

RpcError build_error(std::int64_t code, std::string message, std::string_view error_code);
RpcError build_error_from_str(std::int64_t code, std::string_view message, std::string_view error_code);

// The one mapping from a failure to its answer: the code's integer and errorCode, and the
// failure's own text (without its causes) as the message.
RpcError to_rpc_error(const Error& error);

// Codes of the transport itself.
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kRpcTimeout = -32030;
inline constexpr std::int64_t kOverloaded = -32029;

RpcError parse_error(std::string_view decoder_message);          // -32700, no data
RpcError method_not_found(std::string_view method);              // -32601 NOT_FOUND
RpcError rpc_timeout(std::uint64_t budget_ms);                   // -32030 HOST_RPC_TIMEOUT
RpcError overloaded();                                           // -32029 HOST_OVERLOADED
RpcError line_too_long();                                        // 1002 LIMIT_EXCEEDED
RpcError handshake_required();                                   // 1001 UNAUTHORIZED
RpcError shutting_down();                                        // 1001 HOST_SHUTTING_DOWN

// The rules request arms use for their own failures.
Error missing(std::string_view name);                            // INVALID_PARAMS "<name> required"
RpcError missing_param(std::string_view name);                   // 1002 "<name> required"
RpcError invalid_params(std::string_view message);               // 1002 INVALID_PARAMS
RpcError internal_error(std::string_view message);               // 1000 INTERNAL

// Word mappers: the code is the first white-space-separated word.
RpcError plan_error_from_str(std::string_view text);
RpcError plan_error_from_string(std::string text);
RpcError plan_error_from_error(const Error& error);
RpcError goal_error_from_error(const Error& error);

// Prefix mappers: the code is the text before the first colon.
RpcError model_error_from_error(const Error& error);
RpcError config_sync_error_from_error(const Error& error);
RpcError coded_error_from_error(const Error& error);
RpcError permission_error_from_error(const Error& error);
RpcError permission_error_from_str(std::string_view text);

// Table mappers.
struct CodeRow {
  std::string_view code;
  std::int64_t integer;
  std::string_view error_code;  // empty: same as code
};
RpcError map_error_code_prefix(std::string_view text, std::span<const CodeRow> table);
RpcError plugin_error_from_error(const Error& error);
RpcError prefixed_error_from_error(const Error& error);
RpcError mcp_error_from_error(const Error& error);
RpcError skill_error_from_error(const Error& error);
RpcError invalid_params_error_from_error(const Error& error);  // reads the full text, causes included

// Special rules of single arms, compared on the failure's own text.
RpcError queue_prioritize_error(std::string_view text);
RpcError session_configure_error(std::string_view text);
RpcError queue_push_error(std::string_view text);
RpcError truncate_from_error(std::string_view text);
RpcError load_dev_error(std::string_view text);
RpcError permissions_resolve_error(std::string_view text);

}  // namespace host::rpc
