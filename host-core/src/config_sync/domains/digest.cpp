#include "config_sync/domains/digest.hpp"

#include "config_sync/crypto/primitives.hpp"
#include "records/json_writer.hpp"

namespace host::config_sync::domains {

std::string entity_digest(std::string_view domain, std::string_view entity_id, bool deleted, bool requires_approval,
                          bool secret_bearing, bool mapping_required, const nlohmann::json& payload,
                          const std::vector<std::string>& resource_ids) {
  // The value tree keeps members in byte order, which is the canonical order.
  nlohmann::json canonical = {
      {"deleted", deleted},
      {"domain", std::string(domain)},
      {"entityId", std::string(entity_id)},
      {"mappingRequired", mapping_required},
      {"payload", payload},
      {"requiresApproval", requires_approval},
      {"resourceIds", resource_ids},
      {"secretBearing", secret_bearing},
  };
  return crypto::sha256_hex(records::to_json_text(canonical));
}

void refresh_entity_digest(records::PortableEntity& e) {
  e.digest = entity_digest(e.domain, e.entityId, e.deleted, e.requiresApproval, e.secretBearing, e.mappingRequired,
                           e.payload, e.resourceIds);
}

std::string digest_manifest(const records::RevisionContent& content) {
  nlohmann::json entities = nlohmann::json::array();
  for (const auto& e : content.manifest.entities)
    entities.push_back({{"digest", e.digest}, {"domain", e.domain}, {"entityId", e.entityId}});
  nlohmann::json resources = nlohmann::json::array();
  for (const auto& [id, bytes] : content.resources) resources.push_back(id);
  nlohmann::json canonical = {{"entities", std::move(entities)}, {"resources", std::move(resources)}};
  return crypto::sha256_hex(records::to_json_text(canonical));
}

records::PortableEntity portable_entity_from_owned(std::string_view domain, std::string entity_id, std::string label,
                                                   nlohmann::json payload, bool requires_approval, bool secret_bearing,
                                                   bool mapping_required, std::vector<std::string> resource_ids) {
  records::PortableEntity e;
  e.domain = std::string(domain);
  e.entityId = std::move(entity_id);
  e.label = std::move(label);
  e.requiresApproval = requires_approval;
  e.secretBearing = secret_bearing;
  e.mappingRequired = mapping_required;
  e.payload = std::move(payload);
  e.resourceIds = std::move(resource_ids);
  refresh_entity_digest(e);
  return e;
}

records::PortableEntity portable_entity_from_strs(std::string_view domain, std::string_view entity_id,
                                                  std::string_view label, nlohmann::json payload,
                                                  bool requires_approval, bool secret_bearing, bool mapping_required,
                                                  std::vector<std::string> resource_ids) {
  return portable_entity_from_owned(domain, std::string(entity_id), std::string(label), std::move(payload),
                                    requires_approval, secret_bearing, mapping_required, std::move(resource_ids));
}

}  // namespace host::config_sync::domains
