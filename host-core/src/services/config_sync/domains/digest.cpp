/*
 * Computes entity and manifest digests by filling a canonical form, writing it as compact JSON and
 * hashing that text with SHA-256. The field tables fix the names and order of the members, so they
 * decide the digest as much as the values do. A manifest digest is built from the digests stored
 * in its entities, not from their payloads, so entity digests must be current before it is taken.
 * The builders at the end assemble entities with or without that step.
 */
#include "services/config_sync/domains/digest.hpp"

#include "services/config_sync/crypto/primitives.hpp"
#include "core/records/codec.hpp"
#include "core/records/direct_text.hpp"
#include "core/records/json_writer.hpp"

// The canonical forms the digests are taken of: compact text with the members in byte order,
// which is the order the field tables list them in. A digest is part of the bucket format.
namespace host::records {

// The entity's stored digest is not a member, so taking the digest again over unchanged content
// gives the same result.
struct EntityDigestForm {
  bool deleted = false;
  std::string domain;
  std::string entity_id;
  bool mapping_required = false;
  Json payload;
  bool requires_approval = false;
  std::vector<std::string> resource_ids;
  bool secret_bearing = false;
  friend bool operator==(const EntityDigestForm&, const EntityDigestForm&) = default;
};

struct ManifestDigestEntry {
  std::string digest;
  std::string domain;
  std::string entity_id;
  friend bool operator==(const ManifestDigestEntry&, const ManifestDigestEntry&) = default;
};

// Both lists are arrays, so their order counts: the same entities in another order give another
// digest.
struct ManifestDigestForm {
  std::vector<ManifestDigestEntry> entities;
  std::vector<std::string> resources;
  friend bool operator==(const ManifestDigestForm&, const ManifestDigestForm&) = default;
};

template <>
struct RecordTraits<EntityDigestForm> {
  using R = EntityDigestForm;
  static constexpr std::string_view name = "EntityDigestForm";
  // These names are the JSON keys, in byte order: "deleted" before "domain" before "entityId".
  // Renaming, adding or moving a row changes the digest of every entity, and devices with
  // different tables would then see differences where there are none.
  static inline const auto fields = std::tuple{
      required("deleted", &R::deleted),
      required("domain", &R::domain),
      required("entityId", &R::entity_id),
      required("mappingRequired", &R::mapping_required),
      required("payload", &R::payload),
      required("requiresApproval", &R::requires_approval),
      required("resourceIds", &R::resource_ids),
      required("secretBearing", &R::secret_bearing),
  };
};

template <>
struct RecordTraits<ManifestDigestEntry> {
  using R = ManifestDigestEntry;
  static constexpr std::string_view name = "ManifestDigestEntry";
  static inline const auto fields = std::tuple{
      required("digest", &R::digest),
      required("domain", &R::domain),
      required("entityId", &R::entity_id),
  };
};

template <>
struct RecordTraits<ManifestDigestForm> {
  using R = ManifestDigestForm;
  static constexpr std::string_view name = "ManifestDigestForm";
  static inline const auto fields = std::tuple{
      required("entities", &R::entities),
      required("resources", &R::resources),
  };
};

}  // namespace host::records

namespace host::config_sync::domains {

namespace {

std::string digest_of(const records::EntityDigestForm& form) {
  return crypto::sha256_hex(records::direct_text(form));
}

// Lends an entity's payload and resource ids to the canonical form while its digest is taken,
// so a large payload is neither copied nor encoded twice; they go back however it ends.
class LentForm {
 public:
  // The payload and resource ids are moved out, so the entity must not be read for them while this
  // object lives. It keeps a reference, so the entity must also outlive it.
  explicit LentForm(records::PortableEntity& e)
      : e_(e),
        form_{e.deleted,          e.domain, e.entityId, e.mappingRequired, std::move(e.payload), e.requiresApproval,
              std::move(e.resourceIds), e.secretBearing} {}
  ~LentForm() {
    e_.payload = std::move(form_.payload);
    e_.resourceIds = std::move(form_.resource_ids);
  }
  LentForm(const LentForm&) = delete;
  LentForm& operator=(const LentForm&) = delete;
  const records::EntityDigestForm& form() const { return form_; }

 private:
  records::PortableEntity& e_;
  records::EntityDigestForm form_;
};

}  // namespace

void refresh_entity_digest(records::PortableEntity& e) {
  // The temporary lives until the end of this statement: the form is intact while it is hashed,
  // and the payload is back in the entity before the next line. If hashing throws, the entity gets
  // its payload back and keeps its old digest.
  std::string digest = digest_of(LentForm(e).form());
  e.digest = std::move(digest);
}

std::string digest_manifest(const records::RevisionContent& content) {
  records::ManifestDigestForm canonical;
  for (const auto& e : content.manifest.entities) canonical.entities.push_back({e.digest, e.domain, e.entityId});
  // Only the ids enter the digest; the bytes do not, so a change in them shows only through a
  // changed id.
  for (const auto& [id, bytes] : content.resources) canonical.resources.push_back(id);
  return crypto::sha256_hex(records::direct_text(canonical));
}

records::PortableEntity portable_entity_from_owned(std::string_view domain, std::string entity_id, std::string label,
                                                   nlohmann::json payload, bool requires_approval, bool secret_bearing,
                                                   bool mapping_required, std::vector<std::string> resource_ids) {
  records::PortableEntity e = undigested_entity(domain, std::move(entity_id), std::move(label), std::move(payload),
                                                requires_approval, secret_bearing, mapping_required,
                                                std::move(resource_ids));
  // Runs after all fields are set, since each of them except the label goes into the digest.
  refresh_entity_digest(e);
  return e;
}

// Takes its strings, payload and ids by value and moves them on, so a caller that moves them in
// avoids copying a large payload. Refresh the digest before the entity is compared in
// carry_provider_credentials or listed by digest_manifest, as both read the stored value.
records::PortableEntity undigested_entity(std::string_view domain, std::string entity_id, std::string label,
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
  return e;
}

// For callers that hold only views: the id and label are copied into strings of their own, so the
// views need not outlive the call.
records::PortableEntity portable_entity_from_strs(std::string_view domain, std::string_view entity_id,
                                                  std::string_view label, nlohmann::json payload,
                                                  bool requires_approval, bool secret_bearing, bool mapping_required,
                                                  std::vector<std::string> resource_ids) {
  return portable_entity_from_owned(domain, std::string(entity_id), std::string(label), std::move(payload),
                                    requires_approval, secret_bearing, mapping_required, std::move(resource_ids));
}

}  // namespace host::config_sync::domains
