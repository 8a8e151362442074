/*
 * Turns bundles, resolutions, baselines and manifests into text or back through the shared record
 * codecs, and holds the two helpers that lead from a conflict copy to its plain id. Decoding hands
 * back the codec's result as it is, so a caller has to check it before use.
 */
#include "services/config_sync/engine/record_io.hpp"

#include <set>

#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/entity_keys.hpp"
#include "core/records/direct_text.hpp"

namespace host::config_sync::engine {

// Takes off one suffix at most: "x:local:remote" becomes "x:local". The result also tells whether
// an id belongs to a copy at all.
std::optional<std::string> strip_conflict_side_suffix(std::string_view id) {
  if (id.ends_with(kLocalSuffix)) return std::string(id.substr(0, id.size() - kLocalSuffix.size()));
  if (id.ends_with(kRemoteSuffix)) return std::string(id.substr(0, id.size() - kRemoteSuffix.size()));
  return std::nullopt;
}

EntityKey split_conflict_key(const records::PortableEntity& e) {
  auto plain = strip_conflict_side_suffix(e.entityId);
  return {e.domain, plain ? *plain : e.entityId};
}

records::FromValue<records::PendingBundle> deserialize_pending_bundle(std::string_view text) {
  return records::decode_text<records::PendingBundle>(text);
}

records::FromValue<records::ConflictResolution> deserialize_conflict_resolution(const nlohmann::json& value) {
  return records::decode_value<records::ConflictResolution>(value);
}

records::FromValue<records::SyncBaseline> deserialize_baseline(std::string_view text) {
  return records::decode_text<records::SyncBaseline>(text);
}

std::string write_revision_manifest(const records::RevisionManifest& manifest) { return records::direct_text(manifest); }

std::string write_pending_bundle_text(const records::PendingBundle& bundle) { return records::direct_text(bundle); }

// Entities are dropped before the ids are gathered, so resources used only by a dropped entity
// leave the list too. The set removes duplicates and gives the sorted order.
void normalize_resource_ids(records::RevisionManifest& manifest) {
  std::erase_if(manifest.entities, [](const auto& e) { return !domains::is_sync_domain(e.domain); });
  std::set<std::string> ids;
  for (const auto& e : manifest.entities) ids.insert(e.resourceIds.begin(), e.resourceIds.end());
  manifest.resourceIds.assign(ids.begin(), ids.end());
}

}  // namespace host::config_sync::engine
