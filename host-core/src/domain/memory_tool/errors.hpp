#pragma once
// The failures of a memory note write, each with the code the agent's tool result carries.
#include <string>
#include <string_view>

namespace host::memory_tool {

inline constexpr std::string_view kInvalidArgument = "MEMORY_INVALID_ARGUMENT";
inline constexpr std::string_view kContentEmpty = "MEMORY_CONTENT_EMPTY";
inline constexpr std::string_view kContentTooLarge = "MEMORY_CONTENT_TOO_LARGE";
inline constexpr std::string_view kWriteDisabled = "MEMORY_WRITE_DISABLED";
inline constexpr std::string_view kProjectRequired = "MEMORY_PROJECT_REQUIRED";
inline constexpr std::string_view kWriteFailed = "MEMORY_WRITE_FAILED";
inline constexpr std::string_view kSessionNotFound = "SESSION_NOT_FOUND";

struct MemoryToolError {
  std::string message;
  std::string code;
};

}  // namespace host::memory_tool
