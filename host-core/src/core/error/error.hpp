#pragma once
// A failure as a value: what kind of failure it is, the outermost message, and the chain
// of causes below it. The request layer turns the code into the answer's integer and
// errorCode in one place (rpc::to_rpc_error); nothing else spells those numbers.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/error/error_code.hpp"

namespace host {

struct Error {
  ErrorCode code = ErrorCode::internal;
  std::string message;
  std::vector<std::string> causes;  // innermost last
  int os_errno = 0;  // the operating system's error number when the failure came from it

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}
  Error(ErrorCode c, std::string msg) : code(c), message(std::move(msg)) {}

  static Error internal(std::string m) { return {ErrorCode::internal, std::move(m)}; }
  static Error invalid_params(std::string m) { return {ErrorCode::invalid_params, std::move(m)}; }
  static Error invalid_argument(std::string m) { return {ErrorCode::invalid_argument, std::move(m)}; }
  static Error limit_exceeded(std::string m) { return {ErrorCode::limit_exceeded, std::move(m)}; }
  static Error capability_unavailable(std::string m) { return {ErrorCode::capability_unavailable, std::move(m)}; }
  static Error unauthorized(std::string m) { return {ErrorCode::unauthorized, std::move(m)}; }
  static Error shutting_down(std::string m) { return {ErrorCode::shutting_down, std::move(m)}; }
  static Error refused_argument(std::string m) { return {ErrorCode::refused_argument, std::move(m)}; }
  static Error permission_denied(std::string m) { return {ErrorCode::permission_denied, std::move(m)}; }
  static Error rate_limited(std::string m) { return {ErrorCode::rate_limited, std::move(m)}; }
  static Error not_found(std::string m) { return {ErrorCode::not_found, std::move(m)}; }
  static Error session_not_found(std::string m) { return {ErrorCode::session_not_found, std::move(m)}; }
  static Error side_chat_not_active(std::string m) { return {ErrorCode::side_chat_not_active, std::move(m)}; }
  static Error conflict(std::string m) { return {ErrorCode::conflict, std::move(m)}; }
  static Error agent_busy(std::string m) { return {ErrorCode::agent_busy, std::move(m)}; }
  static Error idempotency_conflict(std::string m) { return {ErrorCode::idempotency_conflict, std::move(m)}; }
  static Error protocol_mismatch(std::string m) { return {ErrorCode::protocol_mismatch, std::move(m)}; }
  static Error rpc_timeout(std::string m) { return {ErrorCode::rpc_timeout, std::move(m)}; }
  static Error overloaded(std::string m) { return {ErrorCode::overloaded, std::move(m)}; }
  static Error method_not_found(std::string m) { return {ErrorCode::method_not_found, std::move(m)}; }
  static Error parse_error(std::string m) { return {ErrorCode::parse_error, std::move(m)}; }

  // Wraps this error under a new outer message, keeping the old one as a cause and the code.
  Error context(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
  }

  // The same failure answered as INTERNAL, for a step whose every failure is the host's own
  // whatever its kind: the message and the causes stay, so the answer and the log keep them.
  Error as_internal() && {
    code = ErrorCode::internal;
    return std::move(*this);
  }

  // "outer: cause: inner", the form printed after "Error: " on a fatal exit.
  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(ErrorCode code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}

}  // namespace host
