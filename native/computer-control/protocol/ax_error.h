// The failures of the accessibility and input handlers, answered through respondAxError.
#pragma once

#include <string>

namespace computer_control::protocol {

struct AxError {
  enum class Kind { unsupported, failed, noSnapshot, unknownToken, staleSnapshot, other };
  Kind kind;
  std::string message;  // the text of unsupported, failed and other

  static AxError unsupported(std::string m) { return {Kind::unsupported, std::move(m)}; }
  static AxError failed(std::string m) { return {Kind::failed, std::move(m)}; }
  static AxError noSnapshot() { return {Kind::noSnapshot, {}}; }
  static AxError unknownToken() { return {Kind::unknownToken, {}}; }
  static AxError staleSnapshot() { return {Kind::staleSnapshot, {}}; }
  // Any failure that is not one of the accessibility cases, with its description.
  static AxError other(std::string m) { return {Kind::other, std::move(m)}; }
};

// "AXError " and the platform's code, the form of every failed accessibility call.
std::string axErrorCode(long code);

inline constexpr const char *kPermissionRequired = "COMPUTER_CONTROL_PERMISSION_REQUIRED";
inline constexpr const char *kUnsupported = "COMPUTER_CONTROL_UNSUPPORTED_OPERATION";
inline constexpr const char *kCommandFailed = "COMPUTER_CONTROL_COMMAND_FAILED";
inline constexpr const char *kStaleSnapshot = "COMPUTER_CONTROL_STALE_SNAPSHOT";

}  // namespace computer_control::protocol
