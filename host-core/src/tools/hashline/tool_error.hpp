#pragma once
// The failure value of the edit format: a code, a message and a details object for the model.
#include <expected>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace host::tools::hashline {

struct ToolError {
  std::string code;
  std::string message;
  nlohmann::json details = nlohmann::json::object();
};

template <typename T>
using ToolResult = std::expected<T, ToolError>;

inline std::unexpected<ToolError> tool_error(std::string code, std::string message,
                                             nlohmann::json details = nlohmann::json::object()) {
  return std::unexpected(ToolError{std::move(code), std::move(message), std::move(details)});
}

}  // namespace host::tools::hashline
