#pragma once
// The outcome of one agent tool call as the shell receives it, and the builders of its
// failed form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/codec.hpp"
#include "core/records/sessions.hpp"

namespace host::records {

struct ToolCallResult {
  std::string toolCallId;
  bool ok = false;
  std::optional<bool> isError;
  Json content;
  std::uint64_t durationMs = 0;
  std::optional<bool> denied;
  std::optional<std::string> errorCode;
  std::optional<std::string> commandShellId;
  friend bool operator==(const ToolCallResult&, const ToolCallResult&) = default;
};

template <>
struct RecordTraits<ToolCallResult> {
  using R = ToolCallResult;
  static constexpr std::string_view name = "ToolCallResult";
  static inline const auto fields = std::tuple{
      required("toolCallId", &R::toolCallId),
      required("ok", &R::ok),
      optional("isError", &R::isError),
      required("content", &R::content),
      required("durationMs", &R::durationMs),
      optional("denied", &R::denied),
      optional("errorCode", &R::errorCode),
      optional("commandShellId", &R::commandShellId),
  };
};

// Whole milliseconds since `start` on the monotonic clock; 0 if the clock went backwards.
inline std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// ok false, isError true, content {code, error}, errorCode = code; no denied, no shell.
inline ToolCallResult make_failed_tool_result(const ToolsExecuteParams& params, std::string_view code,
                                              std::string_view message,
                                              std::chrono::steady_clock::time_point start) {
  ToolCallResult r;
  r.toolCallId = params.toolCallId;
  r.isError = true;
  r.content = Json{{"code", code}, {"error", message}};
  r.durationMs = elapsed_ms(start);
  r.errorCode = std::string(code);
  return r;
}

// make_failed_tool_result with denied true when `denied` is set.
inline ToolCallResult make_error_content_result(const ToolsExecuteParams& params, std::string_view code,
                                                std::string_view message, bool denied,
                                                std::chrono::steady_clock::time_point start) {
  ToolCallResult r = make_failed_tool_result(params, code, message, start);
  if (denied) r.denied = true;
  return r;
}

// make_failed_tool_result naming the command shell, when known, in the content and the result.
inline ToolCallResult build_tool_error_result(const ToolsExecuteParams& params, std::string_view code,
                                              std::string_view message,
                                              const std::optional<std::string>& command_shell_id,
                                              std::chrono::steady_clock::time_point start) {
  ToolCallResult r = make_failed_tool_result(params, code, message, start);
  if (command_shell_id) {
    r.content["commandShellId"] = *command_shell_id;
    r.commandShellId = command_shell_id;
  }
  return r;
}

inline Json serialize_tool_call_result(const ToolCallResult& result) { return encode(result); }

}  // namespace host::records
