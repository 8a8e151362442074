#pragma once
// What the host hands one shell-runner child: the record, its frame on the child's
// standard input, and the checks both ends apply to it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/codec.hpp"
#include "tools/hashline/tool_error.hpp"

namespace host::tools::shell {

struct ToolRunnerStartConfig {
  std::string program;
  std::vector<std::string> args;
  std::string workspace;
  std::optional<std::string> scratch_dir;
  std::optional<std::string> env_path;
};

inline constexpr std::uint32_t kMaxRunnerPayload = 65536;

std::expected<void, std::string> validate_runner_config(const ToolRunnerStartConfig& config);
std::expected<std::string, std::string> encode_runner_config_frame(const ToolRunnerStartConfig& config);
// `frame` is the whole frame, the four length bytes included.
std::expected<ToolRunnerStartConfig, std::string> decode_runner_config_frame(std::string_view frame);

// The little-endian payload length of a frame header.
std::uint32_t frame_length(std::string_view header);

// A process could not start for lack of a resource (EAGAIN); worth a short retry.
bool is_resource_exhausted(int os_error);

// Range checks of a tool call's timeoutMs.
std::expected<std::uint64_t, hashline::ToolError> validate_timeout_ms(std::uint64_t ms);
std::expected<void, hashline::ToolError> timeout_range_error(bool present, std::uint64_t ms);

// The marker of the runner's own failure line on standard error.
inline constexpr std::string_view kRunnerErrorPrefix = "YORL_VODE_RUNNER_ERROR\t";

struct RunnerReport {
  std::string code;
  std::string message;
};
// The runner's error line in a text: after the first prefix, up to its line feed (a CR
// before it dropped), split at its first TAB. None when the line is empty or has no TAB.
std::optional<RunnerReport> find_runner_error(std::string_view text);

}  // namespace host::tools::shell

namespace host::records {

template <>
struct RecordTraits<tools::shell::ToolRunnerStartConfig> {
  using R = tools::shell::ToolRunnerStartConfig;
  static constexpr std::string_view name = "ToolRunnerStartConfig";
  static constexpr bool strict = true;
  static inline const auto fields = std::tuple{
      required("program", &R::program),
      required("args", &R::args),
      required("workspace", &R::workspace),
      nullable("scratchDir", &R::scratch_dir),
      nullable("envPath", &R::env_path),
  };
};

}  // namespace host::records
