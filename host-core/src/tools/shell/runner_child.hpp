#pragma once
// The shell-runner child: the host program started with --internal-tool-runner. It reads
// one frame from standard input, starts the shell and holds everything the shell starts: as
// the child sub-reaper of its tree it ends every process left when its standard input (the
// host's control pipe) closes, which is also what happens when the host itself dies.
#include <string_view>

namespace host::tools::shell {

// The argument that names the descriptor of the runner's failure channel: a pipe from the
// host that the shell never inherits, so the shell cannot fake the runner's own failure.
inline constexpr std::string_view kFailureFdArg = "--runner-failure-fd=";
// The descriptor on which the runner reports the shell's exit code (four bytes, host order)
// as soon as the shell has ended, while it still holds what the shell left running.
inline constexpr std::string_view kStatusFdArg = "--runner-status-fd=";

struct RunnerChannels {
  int failure_fd = -1;  // -1: the starter gave none
  int status_fd = -1;
};

// Whether the command line asks for runner mode, and the channels it names.
bool is_runner_mode(int argc, char** argv, RunnerChannels& channels);

[[noreturn]] void run_shell_runner_child(RunnerChannels channels);

}  // namespace host::tools::shell
