#pragma once
// The shell-runner child: the host program started with --internal-tool-runner. It reads
// one frame from standard input, starts the shell in its own process group (which the host
// made), waits for it and exits with the shell's exit code.
#include <string_view>

namespace host::tools::shell {

// The argument that names the descriptor of the runner's failure channel: a pipe from the
// host that the shell never inherits, so the shell cannot fake the runner's own failure.
inline constexpr std::string_view kFailureFdArg = "--runner-failure-fd=";

// `failure_fd` is -1 when the starter gave no channel.
[[noreturn]] void run_shell_runner_child(int failure_fd);

}  // namespace host::tools::shell
