/*
 * Sends one portable entity to the handler for its domain and commits what that handler wrote to
 * the database. The route is chosen first, then folder members are stripped from a copy of the
 * entity, then a transaction is opened around the handler call. Handlers see only the stripped
 * copy, and any failure returns before the commit. Handlers that need the text of an attached
 * resource can get it through portable_resource_text.
 */
#include "services/config_sync/apply/entity.hpp"

#include "core/base/utf8.hpp"
#include "services/config_sync/apply/handlers.hpp"
#include "core/records/config_sync_payloads.hpp"

namespace host::config_sync::apply {
namespace {

using Handler = Status (*)(const EntityContext&);

struct Route {
  std::string_view domain;
  Handler handler;
};

// A domain without a row here is refused as unsupported. The same names are ranked in apply_rank,
// so a new domain needs a look at both places.
constexpr Route kRoutes[] = {
    {"providers", apply_provider},    {"automation", apply_scheduled_task},
    {"plugins", apply_plugin_intent}, {"application", apply_application_preferences},
    {"mcp", apply_mcp_server},        {"skills", apply_skill},
    {"subagents", apply_subagent},    {"instructions", apply_instructions},
    {"memory", apply_memory},
};

// A remote device never picks a folder here: folders come only from this device's mappings.
records::PortableEntity without_local_paths(const records::PortableEntity& e) {
  records::PortableEntity out = e;
  // get_ptr gives null when the payload is not an object; such a payload is copied unchanged.
  if (auto* members = out.payload.get_ptr<records::PayloadMembers*>())
    records::erase_members(*members, records::kFolderMembers);
  return out;
}

}  // namespace

Status apply_portable_entity(state::HostState& host, records::StoredConfig& settings,
                             const records::PendingBundle& bundle, const records::PortableEntity& entity)
    REQUIRES(host_state_lock) {
  const Route* route = nullptr;
  for (const auto& r : kRoutes)
    if (r.domain == entity.domain) route = &r;
  if (!route) return sync_fail("CONFIG_SYNC_UNSUPPORTED: unsupported portable domain " + entity.domain);

  const records::PortableEntity local = without_local_paths(entity);
  // The entity's rows go in together or not at all; handlers undo their own files.
  auto tx = host.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // The context holds references, so `local` has to outlive this call.
  if (auto st = route->handler({host, settings, bundle, local}); !st) return st;
  return tx->commit();
}

Result<std::string> portable_resource_text(const records::ResourceMap& resources,
                                           const std::vector<std::string>& resource_ids) {
  // Only the first id is looked up; further ids are ignored.
  if (resource_ids.empty()) return sync_fail("CONFIG_SYNC_INVALID: portable entity has no resource");
  auto it = resources.find(resource_ids.front());
  if (it == resources.end()) return sync_fail("CONFIG_SYNC_REMOTE: portable resource is missing");
  std::string text(it->second.begin(), it->second.end());
  if (!base::is_valid_utf8(text))
    return std::unexpected(sync_error("invalid utf-8 sequence").context("portable resource is not UTF-8"));
  return text;
}

}  // namespace host::config_sync::apply
