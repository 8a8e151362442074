// The "application" and "plugins" steps: the portable preferences as one entity, and one
// intent per installed plug-in (built-in ones aside) and per stored intent not installed here.
#include <set>

#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/key_filters.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "stores/db/kv.hpp"
#include "domain/plugins/install/install.hpp"

namespace host::config_sync::domains_capture {

using Json = nlohmann::json;

// Yields exactly one entity on success: when no "app" document is stored, the payload starts as an
// empty object instead of failing the step.
Result<Entities> capture_application(CaptureRun& run) REQUIRES(host_state_lock) {
  auto stored = db::repositories::get_app_document(run.host.db, "app");
  if (!stored) return std::unexpected(stored.error());
  Json payload = *stored ? std::move(**stored) : Json::object();
  // The filter edits the payload's own map in place. The type test has to come first because
  // get_ref throws when the JSON value is not an object.
  if (payload.is_object()) retain_portable_preference_keys(payload.get_ref<Json::object_t&>()).drain();
  Entities out;
  out.push_back(domains::portable_entity_from_strs("application", "application", "Application preferences",
                                                   std::move(payload), false, false, false, {}));
  return out;
}

// Works in two passes, installed plug-ins first and stored intents second, with `captured` linking
// them so that an installed plug-in wins over its stored intent. With a and b installed and
// intents stored for b and c, the result is plugin:a, plugin:b, plugin:c, and b's payload comes
// from the installation.
Result<Entities> capture_plugins(CaptureRun& run) REQUIRES(host_state_lock) {
  Entities out;
  std::set<std::string> captured;
  for (const auto& summary : plugins::install::list_plugins(run.host.plugins)) {
    if (summary.bundled) continue;
    Json payload = records::encode(summary);
    if (payload.is_object()) retain_plugin_intent_keys(payload.get_ref<Json::object_t&>()).drain();
    out.push_back(domains::portable_entity_from_owned("plugins", "plugin:" + summary.id, summary.name,
                                                      std::move(payload), true, false, false, {}));
    captured.insert(summary.id);
  }
  for (const auto& [key, intent] : run.plugin_intents) {
    if (captured.contains(key)) continue;
    std::string label = key;
    Json payload = Json::object();
    // An intent that is not an object still yields an entity, labelled with its key and holding
    // only the id set below.
    if (intent.is_object()) {
      if (auto name = intent.find("name"); name != intent.end() && name->is_string()) label = name->get<std::string>();
      for (auto name : domains::kPluginIntentKeys)
        if (auto it = intent.find(name); it != intent.end()) payload[std::string(name)] = *it;
    }
    // An id copied from the intent is left as it is; the entity's own id is built from the map key
    // either way.
    if (!payload.contains("id")) payload["id"] = key;
    out.push_back(domains::portable_entity_from_owned("plugins", "plugin:" + key, std::move(label),
                                                      std::move(payload), true, false, false, {}));
  }
  return out;
}

}  // namespace host::config_sync::domains_capture
