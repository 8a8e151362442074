#include "rpc/pipeline/command_shell.hpp"

#include "stores/db/kv.hpp"

namespace host::rpc {

Result<tools::shell::CommandShellSelection> resolve_default_command_shell(state::HostState& state,
                                                                          const tools::shell::ShellHost& host)
    REQUIRES(host_state_lock) {
  auto doc = db::repositories::get_app_document(state.db, "app");
  if (!doc) return std::unexpected(std::move(doc.error()));
  std::optional<std::string> configured;
  if (*doc && (*doc)->is_object()) {
    if (auto it = (*doc)->find("defaultCommandShell"); it != (*doc)->end() && it->is_string())
      configured = it->get<std::string>();
  }
  return tools::shell::list_command_shells(host, configured);
}

}  // namespace host::rpc
