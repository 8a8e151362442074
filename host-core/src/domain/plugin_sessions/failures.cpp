/*
 * Builds the plugin session errors with their code in front of the message, "CODE: message", the
 * form that failed_item takes apart for the batch answer.
 */
#include "domain/plugin_sessions/plugin_sessions.hpp"

namespace host::plugin_sessions {

Error invalid(std::string_view message) { return Error::invalid_params("INVALID_PARAMS: " + std::string(message)); }
Error limit(std::string_view message) { return Error::limit_exceeded("LIMIT_EXCEEDED: " + std::string(message)); }
Error conflict(std::string_view message) { return Error::conflict("CONFLICT: " + std::string(message)); }
Error not_found(std::string_view message) { return Error::not_found("NOT_FOUND: " + std::string(message)); }

}  // namespace host::plugin_sessions
