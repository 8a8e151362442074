#include "rpc/pipeline/permission_mode.hpp"

#include "rpc/transport/params.hpp"
#include "domain/sessions/rows.hpp"

namespace host::rpc {

Result<std::string> effective_permission_mode(state::HostState& host, const std::string& session_id)
    REQUIRES(host_state_lock) {
  auto stored = sessions::get_permission_mode(host.db, session_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return effective_permission_mode(host, std::move(*stored));
}

std::string effective_permission_mode(state::HostState& host, std::optional<std::string> stored)
    REQUIRES(host_state_lock) {
  if (auto mode = drop_inherit_permission_mode(std::move(stored))) return *mode;
  return permission_mode_or_ask(default_permission_mode_from_settings(host.db));
}

}  // namespace host::rpc
