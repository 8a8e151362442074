#pragma once
// The command shell the stored settings select, and the commandShells.list request.
#include "rpc/dispatch.hpp"
#include "state/host_state.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::rpc {

// The selection for the stored defaultCommandShell (none when the document, the member or
// its text is missing). An unreadable settings document is an INTERNAL failure.
Result<tools::shell::CommandShellSelection> resolve_default_command_shell(
    state::HostState& state, const tools::shell::ShellHost& host = tools::shell::real_shell_host());

void register_command_shell_methods(MethodTable& table);

}  // namespace host::rpc
