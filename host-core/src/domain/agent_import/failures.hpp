#pragma once
// The failure texts of the agent import requests: the code, a colon and a blank, the message.
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace host::agent_import {

inline Error invalid(std::string_view message) { return Error::invalid_params("INVALID_PARAMS: " + std::string(message)); }
inline Error limit(std::string_view message) {
  return Error(ErrorCode::import_limit_exceeded, "LIMIT_EXCEEDED: " + std::string(message));
}
inline Error not_found(std::string_view message) {
  return Error(ErrorCode::import_not_found, "NOT_FOUND: " + std::string(message));
}
// "INVALID_PARAMS: unknown <member> "<value>"".
inline Error unknown_value(std::string_view member, std::string_view value) {
  return invalid("unknown " + std::string(member) + " \"" + std::string(value) + "\"");
}

}  // namespace host::agent_import
