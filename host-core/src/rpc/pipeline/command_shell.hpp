#pragma once
// The command shell the stored settings select; the tool calls and commandShells.list read it.
#include "core/error/error.hpp"
#include "services/state/host_state.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::rpc {

// The selection for the stored defaultCommandShell (none when the document, the member or
// its text is missing). An unreadable settings document is an INTERNAL failure. Caller holds
// the lock.
Result<tools::shell::CommandShellSelection> resolve_default_command_shell(
    state::HostState& state, const tools::shell::ShellHost& host = tools::shell::real_shell_host())
    REQUIRES(host_state_lock);

}  // namespace host::rpc
