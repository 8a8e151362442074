/*
 * Turns the errno kept in an Error into tool-style text or a not-found answer; zero means no
 * system error.
 */
#include <cerrno>
#include <cstring>

#include "core/fs/fs.hpp"

namespace host::fs {

std::string os_error_text(const Error& error) {
  if (error.os_errno == 0) return error.message;
  return std::string(std::strerror(error.os_errno)) + " (os error " + std::to_string(error.os_errno) + ")";
}

bool is_not_found(const Error& error) { return error.os_errno == ENOENT; }

}  // namespace host::fs
