#pragma once
// One Bash tool call: the command runs in a shell that a runner child of this program
// starts, inside the runner's kill group. Output streams as tools.output notifications and
// is kept for the result; the time limit, an abort or dropping the run ends the group.
// It runs on the calling worker without the HostState lock and owns only its child and its
// output capture; it never leaves a process of the group running once it returns.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/thread_safety.hpp"
#include "core/fs/fs.hpp"
#include "tools/hashline/tool_error.hpp"
#include "tools/shell/capture.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::tools::shell {

inline constexpr std::uint64_t kDefaultShellTimeoutMs = 60000;
// The head of stdout and the tail of stderr a result keeps.
inline constexpr std::uint64_t kResultMaxBytes = 98304;

struct ShellRunRequest {
  std::optional<std::uint64_t> timeout_ms;  // none: 60000
  std::string session_id;
  std::string tool_call_id;
  std::string command_shell_id;
  std::stop_token abort;  // the call's abort flag; a token that cannot stop means none
  NotificationSink notify;  // empty: no tools.output
  nlohmann::json arguments;  // only "command" is read
  std::optional<std::string> workspace;
  std::optional<std::string> scratch_dir;  // tools.execute only: KIV_SCRATCH_DIR and spill files
};

// What the run reads of the machine; tests point it at the built host and their own files.
struct ShellRunEnvironment {
  const ShellHost* shells = nullptr;                // null: the real machine
  std::optional<std::string> runner_executable;     // none: this program
  fs::Filesystem* fs = nullptr;                     // null: the real file system
};

// The run of a call that came without a context of its own: session and tool call "local",
// the effective shell of the machine ("windows-powershell" when none), no abort and no
// notifications.
ShellRunRequest local_shell_request(std::optional<std::uint64_t> timeout_ms, const ShellHost& shells = real_shell_host());

// The result object {commandShellId, exitCode, stderr, stdout, truncated} or the run's
// ToolError. `drop` gives the run up: the group is killed and the answer does not matter.
hashline::ToolResult<nlohmann::json> run_shell_command(const ShellRunRequest& request, std::stop_token drop = {},
                                                       const ShellRunEnvironment& env = {}) EXCLUDES(host_state_lock);

}  // namespace host::tools::shell
