#pragma once
// The per-domain handlers behind apply_portable_entity. Each works on the entity whose
// payload has already lost every member naming a local folder.
// They run under the HostState lock, inside an apply that has set config_sync_applying,
// and write only this installation's stores (database rows and capability files).
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "services/config_sync/crypto/failure.hpp"
#include "core/error/error.hpp"
#include "core/records/codec.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::apply {

struct EntityContext {
  state::HostState& host;
  records::StoredConfig& settings;
  const records::PendingBundle& bundle;
  const records::PortableEntity& entity;
};

Status apply_provider(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_scheduled_task(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_plugin_intent(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_application_preferences(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_mcp_server(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_skill(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_subagent(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_instructions(const EntityContext& c) REQUIRES(host_state_lock);
Status apply_memory(const EntityContext& c) REQUIRES(host_state_lock);

// A member's text, when it is one.
inline std::optional<std::string> text_member(const nlohmann::json& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(std::string(name));
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The payload's id when it is text, else the entity id after `prefix` (none without it).
inline std::optional<std::string> id_from(const records::PortableEntity& e, std::string_view prefix) {
  if (auto id = text_member(e.payload, "id")) return id;
  if (e.entityId.starts_with(prefix)) return e.entityId.substr(prefix.size());
  return std::nullopt;
}

// A record decoder's complaint as a failure of this apply.
inline Error decode_failure(std::string message) { return sync_error(std::move(message)); }

template <typename T>
Result<T> decode_payload(const nlohmann::json& payload) {
  auto decoded = records::decode_value<T>(payload);
  if (!decoded) return std::unexpected(decode_failure(std::move(decoded.error())));
  return std::move(*decoded);
}

}  // namespace host::config_sync::apply
