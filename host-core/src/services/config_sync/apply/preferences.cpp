/*
 * Merges the portable preferences of a payload into the stored "app" document. Provider references
 * are checked first, then the document is read, portable members absent from the payload are
 * erased, the others are copied over, and the whole document is written back. One key list governs
 * both erasing and copying, so members outside it keep their local values.
 */
#include "services/config_sync/apply/preferences.hpp"

#include "services/config_sync/apply/handlers.hpp"
#include "services/config_sync/domains/key_filters.hpp"
#include "stores/db/kv.hpp"
#include "domain/providers/repository.hpp"

namespace host::config_sync::apply {
namespace {

using Json = nlohmann::json;
using domains::kPortablePreferenceKeys;

bool portable(std::string_view key) { return domains::listed(kPortablePreferenceKeys, key); }

// A failed lookup keeps the store's error; only a lookup that succeeds and finds nothing becomes
// CONFIG_SYNC_DEPENDENCY.
Status require_provider(state::HostState& host, const std::string& id, std::string_view label)
    REQUIRES(host_state_lock) {
  auto found = providers::repository::get_provider(host.db, host.secrets, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return sync_fail("CONFIG_SYNC_DEPENDENCY: " + std::string(label) + " references missing provider " + id);
  return {};
}

// Every provider the preferences name, checked before anything is written.
Status check_references(state::HostState& host, const Json& p) REQUIRES(host_state_lock) {
  // A member that is absent or not text is passed over, so null for no default provider is
  // accepted.
  for (const char* name : {"defaultProviderId", "promptEnhancementProviderId"})
    if (auto id = text_member(p, name))
      if (auto ok = require_provider(host, *id, name); !ok) return ok;
  if (!p.is_object()) return {};
  if (auto it = p.find("imageGeneration"); it != p.end())
    if (auto ok = check_provider_reference(host, *it, "imageGeneration"); !ok) return ok;
  if (auto it = p.find("imageGenerationModels"); it != p.end() && it->is_array())
    for (const auto& model : *it)
      if (auto ok = check_provider_reference(host, model, "imageGenerationModels"); !ok) return ok;
  // The label carries the member name, so a failure under "x" reads "speech.x references missing
  // provider" and the id.
  if (auto it = p.find("speech"); it != p.end() && it->is_object())
    for (const auto& [name, value] : it->items())
      if (auto ok = check_provider_reference(host, value, "speech." + name); !ok) return ok;
  return {};
}

}  // namespace

void copy_portable_preferences(const Json& source, Json& target) {
  // Both checks matter: items() on a non-object source would yield index keys or the value itself,
  // and target[key] throws on a target that is neither an object nor null.
  if (!source.is_object() || !target.is_object()) return;
  for (const auto& [key, value] : source.items())
    if (portable(key)) target[key] = value;
}

Status check_provider_reference(state::HostState& host, const Json& value, std::string_view label)
    REQUIRES(host_state_lock) {
  auto id = text_member(value, "providerId");
  // No text "providerId" means nothing is referenced, which counts as success.
  if (!id) return {};
  return require_provider(host, *id, label);
}

Status apply_application_preferences(const EntityContext& c) REQUIRES(host_state_lock) {
  const Json& p = c.entity.payload;
  if (auto ok = check_references(c.host, p); !ok) return ok;
  auto stored = db::repositories::get_app_document(c.host.db, "app");
  if (!stored) return std::unexpected(stored.error());
  // With no document stored yet, the merge starts from an empty object.
  Json document = stored->value_or(Json::object());
  // If either side is not an object, nothing is merged and the stored document is written back as
  // it was.
  if (document.is_object() && p.is_object()) {
    // A portable member the other device no longer has goes here too.
    for (auto key : kPortablePreferenceKeys)
      if (!p.contains(std::string(key))) document.erase(std::string(key));
    copy_portable_preferences(p, document);
  }
  return db::repositories::put_app_document(c.host.db, "app", document);
}

}  // namespace host::config_sync::apply
