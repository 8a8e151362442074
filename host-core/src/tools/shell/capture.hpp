#pragma once
// A command's output, three ways: per stream, the text kept for the result (capped); the
// text streamed to the desktop shell as tools.output notifications (batched, capped); and
// the finished text cut to a result budget, the whole of it saved to a spill file.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fs/fs.hpp"

namespace host::tools::shell {

inline constexpr std::size_t kCaptureMaxBytes = 524288;
inline constexpr std::uint64_t kCaptureMaxLines = 200000;

struct StreamCapture {
  std::string captured;  // valid UTF-8
  std::string pending;   // an incomplete sequence at the end of the last chunk
  std::uint64_t captured_lines = 0;
  std::uint64_t omitted_bytes = 0;
  std::uint64_t omitted_lines = 0;
  bool truncated = false;
};

// Decodes what can be decoded of `bytes` (after what was pending), keeps it, returns it.
std::string split_valid_utf8_prefix(StreamCapture& capture, std::string_view bytes);
// End of the stream: the pending bytes with replacement characters.
std::string flush_output_tail(StreamCapture& capture);
void append_output_chunk(StreamCapture& capture, std::string_view text);

struct FinishedOutput {
  std::string text;
  bool truncated = false;
};
FinishedOutput finish_captured_output(const StreamCapture& capture);

enum class OutputStream { stdout_stream, stderr_stream };

// Queues one notification (method and params) on the host's outbound channel; the request
// layer supplies it, and a closed channel drops it.
using NotificationSink = std::function<void(std::string_view method, const nlohmann::json& params)>;

inline constexpr std::size_t kMaxNotifications = 1024;

struct ToolOutputNotifier {
  std::string session_id;
  std::string tool_call_id;
  std::string command_shell_id;
  std::string stdout_pending;
  std::string stderr_pending;
  std::chrono::steady_clock::time_point last_send;
  NotificationSink channel;  // empty: nothing is ever sent
  std::size_t sent_count = 0;
  std::uint64_t omitted_bytes = 0;
  std::uint64_t omitted_lines = 0;
};

ToolOutputNotifier make_output_notifier(std::string session_id, std::string tool_call_id,
                                        std::string command_shell_id, NotificationSink channel);
void buffer_output_chunk(ToolOutputNotifier& notifier, OutputStream stream, std::string_view text);
void send_tool_output(ToolOutputNotifier& notifier, OutputStream stream);
void send_truncation_notice(ToolOutputNotifier& notifier);

struct OutputBudget {
  std::uint64_t max_bytes = 0;
  std::uint64_t max_lines = 0;
  enum class Keep { first, last } keep = Keep::first;
};

// The text within the budget, or cut to it with a notice; a text over budget is saved
// whole under `directory`/tool-output when a directory is given.
FinishedOutput spill_tool_output(std::string text, const OutputBudget& budget,
                                 const std::optional<std::string>& directory, std::string_view label,
                                 fs::Filesystem& fs = fs::real());

}  // namespace host::tools::shell
