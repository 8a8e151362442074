#pragma once
// tools.remoteComplete, tools.workspaceAbort and tools.workspaceExecute: the shell hands back
// the result of a tool run elsewhere, or has this host run a tool call in a folder of its own.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::remote_tools_rpc {

inline constexpr std::uint64_t kMaxWorkspaceTimeoutMs = 2147483647;
inline constexpr std::size_t kMaxCallKeyBytes = 256;
inline constexpr std::size_t kMaxWorkspacePathBytes = 4096;

void register_remote_tool_methods(MethodTable& table);

}  // namespace host::rpc::remote_tools_rpc
