#include "tools/shell/runner_config.hpp"

#include <cerrno>

#include "core/base/utf8.hpp"
#include "core/records/json_writer.hpp"

namespace host::tools::shell {
namespace {

constexpr std::uint64_t kMaxTimeoutMs = 2147483647;
constexpr std::uint64_t kMinLocalTimeoutMs = 1000;
constexpr std::uint64_t kMaxLocalTimeoutMs = 21600000;

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Paths are checked as text, so only a real NUL character fails, not an ill-formed byte.
bool bad_path(std::string_view path) { return path.empty() || has_nul(base::path_text(path)); }

// The object with its members in declaration order (the value tree would sort them).
std::expected<std::string, std::string> payload_text(const ToolRunnerStartConfig& config) {
  std::string out;
  out.reserve(128);
  out += '{';
  bool first = true;
  std::optional<std::string> failure;
  records::detail::RecordInfo<ToolRunnerStartConfig>::each_field([&](const auto& field) {
    if (!first) out += ',';
    first = false;
    records::append_json_string(out, field.name);
    out += ':';
    const auto value = records::encode(config.*field.member);
    if (value.is_string() && !base::is_valid_utf8(value.template get_ref<const std::string&>())) {
      if (!failure) failure = "path is not valid unicode";
    }
    records::append_json_text(out, value);
  });
  for (const auto& a : config.args)
    if (!failure && !base::is_valid_utf8(a)) failure = "argument is not valid unicode";
  if (failure) return std::unexpected(*failure);
  out += '}';
  return out;
}

}  // namespace

std::expected<void, std::string> validate_runner_config(const ToolRunnerStartConfig& config) {
  if (bad_path(config.program)) return std::unexpected("runner config has an invalid shell program");
  if (bad_path(config.workspace)) return std::unexpected("runner config has an invalid workspace path");
  for (const auto& a : config.args)
    if (has_nul(a)) return std::unexpected("runner config contains an argument with an embedded NUL");
  if (config.scratch_dir && bad_path(*config.scratch_dir))
    return std::unexpected("runner config has an invalid scratch directory");
  if (config.env_path && has_nul(*config.env_path))
    return std::unexpected("runner config contains an environment PATH with an embedded NUL");
  return {};
}

std::expected<std::string, std::string> encode_runner_config_frame(const ToolRunnerStartConfig& config) {
  if (auto ok = validate_runner_config(config); !ok) return std::unexpected(ok.error());
  auto payload = payload_text(config);
  if (!payload) return std::unexpected("failed to encode shell runner config: " + payload.error());
  if (payload->empty() || payload->size() > kMaxRunnerPayload) return std::unexpected("shell runner config is too large");
  const auto n = static_cast<std::uint32_t>(payload->size());
  std::string frame;
  frame.reserve(4 + payload->size());
  for (int i = 0; i < 4; ++i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
  frame += *payload;
  return frame;
}

std::uint32_t frame_length(std::string_view header) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(header[static_cast<std::size_t>(i)]);
  return n;
}

std::expected<ToolRunnerStartConfig, std::string> decode_runner_config_frame(std::string_view frame) {
  if (frame.size() < 4) return std::unexpected("shell runner config frame is truncated");
  const auto n = frame_length(frame);
  if (n == 0 || n > kMaxRunnerPayload) return std::unexpected("shell runner config length is invalid");
  if (frame.size() != static_cast<std::size_t>(n) + 4)
    return std::unexpected("shell runner config frame length does not match its payload");
  auto config = records::decode_text<ToolRunnerStartConfig>(frame.substr(4));
  if (!config) return std::unexpected("invalid shell runner config JSON: " + config.error());
  if (auto ok = validate_runner_config(*config); !ok) return std::unexpected(ok.error());
  return std::move(*config);
}

bool is_resource_exhausted(int os_error) { return os_error == EAGAIN; }

std::expected<std::uint64_t, hashline::ToolError> validate_timeout_ms(std::uint64_t ms) {
  if (auto range = timeout_range_error(true, ms); !range) return std::unexpected(range.error());
  if (ms < kMinLocalTimeoutMs || ms > kMaxLocalTimeoutMs) {
    return std::unexpected(hashline::ToolError{"INVALID_ARGUMENT", "timeoutMs must be between " +
                                                                       std::to_string(kMinLocalTimeoutMs) + " and " +
                                                                       std::to_string(kMaxLocalTimeoutMs)});
  }
  return ms;
}

std::expected<void, hashline::ToolError> timeout_range_error(bool present, std::uint64_t ms) {
  if (present && (ms == 0 || ms > kMaxTimeoutMs)) {
    return std::unexpected(hashline::ToolError{
        "INVALID_ARGUMENT", "timeoutMs must be positive and no greater than " + std::to_string(kMaxTimeoutMs)});
  }
  return {};
}

std::optional<RunnerReport> find_runner_error(std::string_view text) {
  const auto at = text.find(kRunnerErrorPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto line = text.substr(at + kRunnerErrorPrefix.size());
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  const auto tab = line.find('\t');
  if (line.empty() || tab == std::string_view::npos) return std::nullopt;
  return RunnerReport{std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))};
}

}  // namespace host::tools::shell
