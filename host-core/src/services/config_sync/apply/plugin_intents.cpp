// Plug-in intents: what the user wants installed is only recorded with the sync settings;
// nothing is installed or removed here.
#include "services/config_sync/apply/handlers.hpp"

namespace host::config_sync::apply {

Status apply_plugin_intent(const EntityContext& c) REQUIRES(host_state_lock) {
  auto id = id_from(c.entity, "plugin:");
  if (!id) return sync_fail("CONFIG_SYNC_INVALID: plugin entity id is invalid");
  if (c.entity.deleted)
    c.settings.pluginIntents.erase(*id);
  else
    c.settings.pluginIntents[*id] = c.entity.payload;
  return {};
}

}  // namespace host::config_sync::apply
