#include "tools/shell/run.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/shell/runner_config.hpp"
#include "tools/shell/runner_process.hpp"
#include "tools/shell/stop_wake.hpp"

namespace host::tools::shell {
namespace {

using Clock = std::chrono::steady_clock;
using hashline::ToolError;

constexpr std::size_t kReadSize = 8192;
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr auto kStopWait = std::chrono::seconds(2);
constexpr auto kDrainGrace = std::chrono::milliseconds(750);
constexpr std::uint64_t kResultMaxLines = 4000;

std::unexpected<ToolError> tool_failure(std::string code, std::string message) {
  return std::unexpected(ToolError{std::move(code), std::move(message)});
}

int poll_timeout(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(left + 1);
}

struct Streams {
  StreamCapture captures[2];
  ToolOutputNotifier notifier;
  UniqueFd* pipes[2];

  bool open() const { return *pipes[0] || *pipes[1]; }

  // One read from a ready pipe; end of file or an error closes that pipe only.
  void read_from(int index) {
    char buf[kReadSize];
    ssize_t n;
    do n = ::read(pipes[index]->get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      pipes[index]->reset();
      return;
    }
    const auto stream = index == 0 ? OutputStream::stdout_stream : OutputStream::stderr_stream;
    buffer_output_chunk(notifier, stream, split_valid_utf8_prefix(captures[index], std::string_view(buf, static_cast<std::size_t>(n))));
  }
};

enum class Event { exited, timed_out, aborted, dropped };

struct Outcome {
  Event event = Event::exited;
  std::optional<std::string> stop_failure;
  std::optional<int> shell_code;  // as the runner reported it; none: the runner's own exit decides
};

// Ends the tree (or has the runner end it), and waits for the runner: 2 s, then the whole
// process group and cgroup are killed and the runner is waited for without a limit.
std::optional<std::string> stop_runner(RunnerProcess& runner) {
  std::optional<std::string> failure;
  if (auto e = runner.terminate_group(); !e.empty()) failure = e;
  if (!runner.wait_ended(static_cast<int>(std::chrono::milliseconds(kStopWait).count()))) {
    if (auto e = runner.kill_group(); !e.empty() && !failure) failure = e;
    while (!runner.wait_ended(-1)) {
    }
  }
  if (!failure) {
    if (auto st = runner.exit_status(); !st) failure = "shell runner wait failed: " + st.error();
  }
  return failure;
}

// The shell's exit code once the runner reports it; none when the runner ended without a
// report (then its own exit status counts).
std::optional<int> read_shell_code(RunnerProcess& runner) {
  std::int32_t code = 0;
  std::size_t got = 0;
  while (got < sizeof code) {
    const ssize_t n = ::read(runner.status.get(), reinterpret_cast<char*>(&code) + got, sizeof code - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  runner.status.reset();
  if (got != sizeof code) return std::nullopt;
  return code;
}

Outcome stream_until_end(RunnerProcess& runner, Streams& s, std::chrono::milliseconds limit,
                         const std::stop_token& abort, const std::stop_token& drop, const StopWake& wake) {
  const auto deadline = Clock::now() + limit;
  auto next_tick = Clock::now();
  for (;;) {
    if (drop.stop_requested()) return {Event::dropped, stop_runner(runner), std::nullopt};
    if (abort.stop_requested()) return {Event::aborted, stop_runner(runner), std::nullopt};
    const auto now = Clock::now();
    if (now >= deadline) return {Event::timed_out, stop_runner(runner), std::nullopt};
    if (now >= next_tick) {
      if (now - s.notifier.last_send >= kTick) {
        send_tool_output(s.notifier, OutputStream::stdout_stream);
        send_tool_output(s.notifier, OutputStream::stderr_stream);
      }
      next_tick = now + kTick;
    }
    pollfd fds[4] = {{s.pipes[0]->get(), POLLIN, 0},
                     {s.pipes[1]->get(), POLLIN, 0},
                     {runner.status.get(), POLLIN, 0},
                     {wake.fd(), POLLIN, 0}};
    const int n = ::poll(fds, 4, poll_timeout(std::min(deadline, next_tick)));
    if (n < 0 && errno != EINTR) return {Event::exited, std::nullopt, std::nullopt};
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) s.read_from(i);
    if (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) return {Event::exited, std::nullopt, read_shell_code(runner)};
  }
}

// Output written just before the end still arrives; a process that keeps the pipes open
// past the grace period is ended with the group.
std::optional<std::string> drain(RunnerProcess& runner, Streams& s) {
  const auto deadline = Clock::now() + kDrainGrace;
  while (s.open()) {
    if (Clock::now() >= deadline) {
      auto e = runner.terminate_group();
      s.pipes[0]->reset();
      s.pipes[1]->reset();
      if (!e.empty()) return e;
      return std::nullopt;
    }
    pollfd fds[2] = {{s.pipes[0]->get(), POLLIN, 0}, {s.pipes[1]->get(), POLLIN, 0}};
    if (::poll(fds, 2, poll_timeout(deadline)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) s.read_from(i);
  }
  return std::nullopt;
}

// What the runner says on its failure channel; only the runner can write there.
std::string read_failure_channel(RunnerProcess& runner) {
  std::string out;
  char buf[1024];
  for (;;) {
    pollfd p{runner.failure.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) break;
    const ssize_t n = ::read(runner.failure.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

hashline::ToolResult<ToolRunnerStartConfig> prepare(const ShellRunRequest& r, const ShellHost& shells) {
  if (!r.workspace) return tool_failure("WORKSPACE_REQUIRED", "No workspace is open");
  const auto command = r.arguments.is_object() ? r.arguments.find("command") : r.arguments.end();
  if (!r.arguments.is_object() || command == r.arguments.end() || !command->is_string())
    return tool_failure("INVALID_ARGUMENT", "command required");
  auto program = resolve_command_shell(shells, r.command_shell_id);
  if (!program) return std::unexpected(map_shell_not_found(program.error()));
  auto inv = build_shell_invocation(r.command_shell_id, std::move(*program), command->get_ref<const std::string&>());
  if (!inv) return std::unexpected(map_command_line_error(inv.error()));
  return ToolRunnerStartConfig{std::move(inv->program), std::move(inv->args), *r.workspace,
                               render_path_for_shell(r.command_shell_id, r.scratch_dir), std::nullopt};
}

std::string timed_out_message(std::uint64_t ms) {
  return "bash timed out after " + std::to_string(ms) +
         "ms and was stopped; the command did not finish within the Bash tool's timeoutMs budget. Raise timeoutMs "
         "for a legitimately long command, or split the work into shorter commands that each finish inside the "
         "budget";
}

}  // namespace

ShellRunRequest local_shell_request(std::optional<std::uint64_t> timeout_ms, const ShellHost& shells) {
  ShellRunRequest r;
  r.timeout_ms = timeout_ms;
  r.session_id = "local";
  r.tool_call_id = "local";
  const auto selection = list_command_shells(shells, std::nullopt);
  r.command_shell_id = selection.effective ? selection.effective->id : std::string(kDefaultShellId);
  return r;
}

hashline::ToolResult<nlohmann::json> run_shell_command(const ShellRunRequest& r, std::stop_token drop,
                                                       const ShellRunEnvironment& env) {
  const std::uint64_t timeout = r.timeout_ms.value_or(kDefaultShellTimeoutMs);
  if (auto ok = validate_timeout_ms(timeout); !ok) return std::unexpected(ok.error());
  auto config = prepare(r, env.shells ? *env.shells : real_shell_host());
  if (!config) return std::unexpected(config.error());
  auto frame = encode_runner_config_frame(*config);
  if (!frame) return tool_failure("TOOL_FAILED", frame.error());
  auto executable = env.runner_executable ? std::expected<std::string, std::string>(*env.runner_executable)
                                          : own_executable();
  if (!executable) return tool_failure("TOOL_FAILED", "failed to resolve host-core executable: " + executable.error());

  auto runner = spawn_runner(*executable);
  if (!runner) return std::unexpected(runner.error());
  // The runner is in its group before it sees the frame, so the shell starts inside it.
  for (std::string_view rest = *frame; !rest.empty();) {
    const ssize_t n = ::write(runner->control.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tool_failure("TOOL_FAILED", "failed to start shell runner: " + std::string(std::strerror(errno)));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The control pipe stays open: closing it is what ends the command's tree.

  Streams s{{}, make_output_notifier(r.session_id, r.tool_call_id, r.command_shell_id, r.notify),
            {&runner->out, &runner->err}};
  const StopWake wake(r.abort, drop);
  Outcome outcome = stream_until_end(*runner, s, std::chrono::milliseconds(timeout), r.abort, drop, wake);
  if (outcome.event == Event::dropped) return tool_failure("TOOL_ABORTED", "bash aborted");
  // A runner that ended before its shell did was killed: its tree is loose, and ends now.
  if (outcome.event == Event::exited && !outcome.shell_code) runner->finish();
  if (auto e = drain(*runner, s); e && !outcome.stop_failure) outcome.stop_failure = e;
  // Whatever the command left, also after it killed its own runner.
  runner->finish();

  for (int i = 0; i < 2; ++i) {
    const auto stream = i == 0 ? OutputStream::stdout_stream : OutputStream::stderr_stream;
    buffer_output_chunk(s.notifier, stream, flush_output_tail(s.captures[i]));
  }
  send_truncation_notice(s.notifier);

  if (outcome.stop_failure) return tool_failure("TOOL_FAILED", "bash process lifecycle failed: " + *outcome.stop_failure);
  if (outcome.event == Event::timed_out) return tool_failure("TOOL_TIMEOUT", timed_out_message(timeout));
  if (outcome.event == Event::aborted) return tool_failure("TOOL_ABORTED", "bash aborted");
  int exit_code = 0;
  if (outcome.shell_code) {
    exit_code = *outcome.shell_code;
  } else {
    auto status = runner->exit_status();
    if (!status) return tool_failure("TOOL_FAILED", "bash failed: " + status.error());
    exit_code = status->code;
  }

  auto out = finish_captured_output(s.captures[0]);
  auto err = finish_captured_output(s.captures[1]);
  if (auto report = find_runner_error(read_failure_channel(*runner)))
    return tool_failure(std::move(report->code), std::move(report->message));
  auto& fs = env.fs ? *env.fs : fs::real();
  auto cut_out = spill_tool_output(std::move(out.text), {kResultMaxBytes, kResultMaxLines, OutputBudget::Keep::first},
                                   r.scratch_dir, "bash-stdout", fs);
  auto cut_err = spill_tool_output(std::move(err.text), {kResultMaxBytes, kResultMaxLines, OutputBudget::Keep::last},
                                   r.scratch_dir, "bash-stderr", fs);
  return nlohmann::json{{"commandShellId", r.command_shell_id},
                        {"exitCode", exit_code},
                        {"stdout", std::move(cut_out.text)},
                        {"stderr", std::move(cut_err.text)},
                        {"truncated", out.truncated || err.truncated || cut_out.truncated || cut_err.truncated}};
}

}  // namespace host::tools::shell
