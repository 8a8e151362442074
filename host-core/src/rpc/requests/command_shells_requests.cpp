/*
 * Registers commandShells.list, which resolves the default command shell from the call's host
 * state and answers it serialized; a failed resolution passes on unchanged, and the method
 * declares no failure codes.
 */
#include "rpc/requests/command_shells_requests.hpp"

#include "rpc/pipeline/command_shell.hpp"

namespace host::rpc::command_shells_rpc {

void register_command_shell_methods(MethodTable& table) {
  table.add<NoParams, tools::shell::CommandShellSelection>("commandShells.list", {}, [](Call& call, const NoParams&) -> Reply {
    auto selection = resolve_default_command_shell(call.host());
    if (!selection) return std::unexpected(selection.error());
    return tools::shell::serialize_shell_selection(*selection);
  });
  table.answers("commandShells.list", {});
}

}  // namespace host::rpc::command_shells_rpc
