#pragma once
// The keeper of one terminal: the host program started on the pty's terminal side as the
// session leader. It starts the terminal's command and holds everything that command starts,
// also what calls setsid or ignores hang-ups: when the command ends, when the host closes the
// terminal (the keeper's life pipe closes) or when the host dies, the whole tree ends.
#include <string_view>

namespace host::platform {

// argv[1] of the keeper; the command follows it.
inline constexpr std::string_view kPtyKeeperArg = "--internal-terminal-keeper";
// The keeper's descriptors: where a failed start of the command reports its errno, and the
// read end of the pipe whose closing ends the terminal.
inline constexpr int kKeeperReportFd = 3;
inline constexpr int kKeeperLifeFd = 4;

// `command` is the program and its arguments, null-terminated. Exits with the command's exit
// code (128 + signal for a signal).
[[noreturn]] void run_pty_keeper(char** command);

}  // namespace host::platform
