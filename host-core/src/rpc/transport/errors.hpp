#pragma once
// The one error shape a response carries and the mapping that turns a host::Error into
// it. The message always keeps the failure's whole text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"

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
Error host_shutting_down();                                      // the failure behind it

// The collaboration family and the claim of session.beginTurn: the code before the failure
// text's first colon picks the answer (CONFLICT, NOT_FOUND, AGENT_BUSY, INVALID_PARAMS,
// LIMIT_EXCEEDED, INVALID_ARGUMENT, PERMISSION_DENIED, IDEMPOTENCY_CONFLICT), anything else is
// INTERNAL; the text is kept whole.
Error permission_error_from_error(Error error);

// The rules request arms use for their own failures.
Error missing(std::string_view name);                            // INVALID_PARAMS "<name> required"
RpcError missing_param(std::string_view name);                   // 1002 "<name> required"
RpcError invalid_params(std::string_view message);               // 1002 INVALID_PARAMS
RpcError internal_error(std::string_view message);               // 1000 INTERNAL

}  // namespace host::rpc
