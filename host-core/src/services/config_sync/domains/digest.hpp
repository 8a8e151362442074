#pragma once
// Digests every device computes alike: SHA-256 over a canonical compact JSON text whose
// object members sort by name at every depth. An entity's digest leaves out its label.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/records/config_sync_engine.hpp"

namespace host::config_sync::domains {

void refresh_entity_digest(records::PortableEntity& entity);

// Over the entities' {digest, domain, entityId} in manifest order and the resource map's keys.
std::string digest_manifest(const records::RevisionContent& content);

// A live entity (deleted false) without its digest yet: refresh_entity_digest gives it one, so a
// caller can take many digests at once.
records::PortableEntity undigested_entity(std::string_view domain, std::string entity_id, std::string label,
                                          nlohmann::json payload, bool requires_approval, bool secret_bearing,
                                          bool mapping_required, std::vector<std::string> resource_ids);
// A live entity (deleted false) with its digest.
records::PortableEntity portable_entity_from_owned(std::string_view domain, std::string entity_id, std::string label,
                                                   nlohmann::json payload, bool requires_approval, bool secret_bearing,
                                                   bool mapping_required, std::vector<std::string> resource_ids);
records::PortableEntity portable_entity_from_strs(std::string_view domain, std::string_view entity_id,
                                                  std::string_view label, nlohmann::json payload,
                                                  bool requires_approval, bool secret_bearing, bool mapping_required,
                                                  std::vector<std::string> resource_ids);

}  // namespace host::config_sync::domains
