/*
 * Adjusts a captured manifest in place against the baseline of the last run. An entity that still
 * matches what was observed then is replaced by the shared version; a changed one keeps its edits
 * but, when secrets stay at home, takes its secret members from the shared version. Entities
 * missing from either side of the baseline are left as captured.
 */
#include "services/config_sync/domains/credential_carry.hpp"

#include <array>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "services/config_sync/domains/digest.hpp"

namespace host::config_sync::domains {
namespace {

using Key = std::pair<std::string, std::string>;

constexpr std::array<std::string_view, 1> kProviderMembers{"portableApiKey"};
constexpr std::array<std::string_view, 4> kMcpMembers{"env", "headers", "envKeys", "headerKeys"};

// The pointers lead into the manifest, which must outlive the map unchanged. If a domain and id
// occur twice, the later entity wins.
std::map<Key, const records::PortableEntity*> index(const records::RevisionManifest& m) {
  std::map<Key, const records::PortableEntity*> out;
  for (const auto& e : m.entities) out[{e.domain, e.entityId}] = &e;
  return out;
}

// Removes one suffix at most: "a:local" gives "a", and "a:local:remote" gives "a:local".
std::string without_side(const std::string& id) {
  if (id.ends_with(":local")) return id.substr(0, id.size() - 6);
  if (id.ends_with(":remote")) return id.substr(0, id.size() - 7);
  return id;
}

}  // namespace

void carry_provider_credentials(records::RevisionManifest& target, const records::SyncBaseline& baseline,
                                bool include_secrets) {
  const auto observed = index(baseline.observed);
  const auto shared = index(baseline.shared);
  for (auto& e : target.entities) {
    const Key key{e.domain, without_side(e.entityId)};
    auto o = observed.find(key);
    auto s = shared.find(key);
    if (o == observed.end() || s == shared.end()) continue;
    const records::PortableEntity& seen = *o->second;
    const records::PortableEntity& common = *s->second;
    if (e.deleted == seen.deleted && e.digest == seen.digest) {
      e = common;  // unchanged here since the last run: the shared version stands
      continue;
    }
    if (include_secrets || e.deleted || common.deleted) continue;
    std::span<const std::string_view> members;
    if (e.domain == "providers")
      members = kProviderMembers;
    else if (e.domain == "mcp")
      members = kMcpMembers;
    else
      continue;
    if (!e.payload.is_object() || !common.payload.is_object()) continue;
    for (auto name : members) {
      const std::string n(name);
      // Erasing first makes the shared version decide absence too: an "env" captured here but
      // missing there ends up missing.
      e.payload.erase(n);
      if (auto it = common.payload.find(n); it != common.payload.end()) e.payload[n] = *it;
    }
    e.secretBearing = common.secretBearing;
    e.requiresApproval = e.requiresApproval || common.requiresApproval;
    // Must come last, because the digest covers the payload and both flags set above.
    refresh_entity_digest(e);
  }
}

}  // namespace host::config_sync::domains
