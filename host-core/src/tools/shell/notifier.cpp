#include <algorithm>
#include <limits>

#include "tools/shell/capture.hpp"

namespace host::tools::shell {
namespace {

constexpr std::size_t kSendAtBytes = 16383;
constexpr auto kSendInterval = std::chrono::milliseconds(100);

void count_omitted(ToolOutputNotifier& n, std::string_view text) {
  if (text.empty()) return;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t lines =
      static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() != '\n' ? 1 : 0);
  n.omitted_bytes = text.size() > kMax - n.omitted_bytes ? kMax : n.omitted_bytes + text.size();
  n.omitted_lines = lines > kMax - n.omitted_lines ? kMax : n.omitted_lines + lines;
}

std::string& pending_of(ToolOutputNotifier& n, OutputStream stream) {
  return stream == OutputStream::stdout_stream ? n.stdout_pending : n.stderr_pending;
}

void post(ToolOutputNotifier& n, std::string_view stream, std::string chunk) {
  n.channel("tools.output", nlohmann::json{{"sessionId", n.session_id},
                                           {"toolCallId", n.tool_call_id},
                                           {"commandShellId", n.command_shell_id},
                                           {"stream", stream},
                                           {"chunk", std::move(chunk)}});
}

}  // namespace

ToolOutputNotifier make_output_notifier(std::string session_id, std::string tool_call_id,
                                        std::string command_shell_id, NotificationSink channel) {
  ToolOutputNotifier n;
  n.session_id = std::move(session_id);
  n.tool_call_id = std::move(tool_call_id);
  n.command_shell_id = std::move(command_shell_id);
  n.channel = std::move(channel);
  n.last_send = std::chrono::steady_clock::now();
  return n;
}

void buffer_output_chunk(ToolOutputNotifier& n, OutputStream stream, std::string_view text) {
  if (text.empty()) return;
  if (!n.channel || n.sent_count >= kMaxNotifications) {
    count_omitted(n, text);
    return;
  }
  auto& pending = pending_of(n, stream);
  pending.append(text);
  if (pending.size() > kSendAtBytes || std::chrono::steady_clock::now() - n.last_send >= kSendInterval)
    send_tool_output(n, stream);
}

void send_tool_output(ToolOutputNotifier& n, OutputStream stream) {
  auto& pending = pending_of(n, stream);
  if (pending.empty()) return;
  std::string chunk = std::move(pending);
  pending.clear();
  if (n.sent_count >= kMaxNotifications) {
    count_omitted(n, chunk);
    return;
  }
  if (!n.channel) return;
  post(n, stream == OutputStream::stdout_stream ? "stdout" : "stderr", std::move(chunk));
  ++n.sent_count;
  n.last_send = std::chrono::steady_clock::now();
}

void send_truncation_notice(ToolOutputNotifier& n) {
  send_tool_output(n, OutputStream::stdout_stream);
  send_tool_output(n, OutputStream::stderr_stream);
  if (n.omitted_bytes == 0 || !n.channel) return;
  post(n, "stdout", "\n\n[tool output notifications truncated: omitted " + std::to_string(n.omitted_bytes) +
                        " bytes and " + std::to_string(n.omitted_lines) + " lines]");
}

}  // namespace host::tools::shell
