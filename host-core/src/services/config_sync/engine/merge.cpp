/*
 * Combines base, local and remote manifests into one list with at most one outcome per key: one
 * side's entity, a field merge, a tombstone, a pair of conflict copies, or nothing. Whether a side
 * changed is judged by deleted flag and digest against the base, so add_deletion_tombstones has to
 * complete the local manifest first if local removals are to count as deletions. The index maps
 * hold pointers into the input manifests, which therefore must stay unmodified while a merge or
 * comparison runs.
 */
#include "services/config_sync/engine/merge.hpp"

#include <set>

#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/entity_keys.hpp"

namespace host::config_sync::engine {
namespace {

using records::PortableEntity;
using Json = nlohmann::json;

constexpr std::string_view kApplication = "application";

// JSON values equal in type and value; an integer never equals a float.
bool json_equal(const Json& a, const Json& b) {
  const bool a_float = a.is_number_float(), b_float = b.is_number_float();
  if (a.is_number() && b.is_number()) {
    if (a_float != b_float) return false;
    if (a_float) return a.get<double>() == b.get<double>();
    // Signed and unsigned integers can hold the same number. A negative value is ruled out before
    // the cast, because -1 cast to 64 unsigned bits would equal 18446744073709551615.
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      if ((a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0) ||
          (b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0))
        return false;
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // This check has to follow the number branch, since signed and unsigned integers have different
  // types and 5 would otherwise differ from 5.
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    // Elements are compared by recursion because the library's own == treats 1 and 1.0 as equal,
    // also inside arrays and objects.
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !json_equal(*it, *other)) return false;
    }
    return true;
  }
  return a == b;
}

bool entities_equal(const PortableEntity& a, const PortableEntity& b) {
  return a.domain == b.domain && a.entityId == b.entityId && a.label == b.label && a.digest == b.digest &&
         a.resourceIds == b.resourceIds && a.deleted == b.deleted && a.requiresApproval == b.requiresApproval &&
         a.secretBearing == b.secretBearing && a.mappingRequired == b.mappingRequired &&
         json_equal(a.payload, b.payload);
}

// The label comes from the base when there is one, else from the local side. The digests are those
// of the two entities before they were split into copies.
records::MergeConflict conflict_of(const EntityKey& key, const PortableEntity* base, const PortableEntity& local,
                                   const PortableEntity& remote, std::string_view reason) {
  return {key.first, key.second, base ? base->label : local.label, local.digest, remote.digest, std::string(reason)};
}

}  // namespace

// Does nothing without a base, since an absent entity is then no evidence of a deletion. With one,
// each missing key is filled in, so that merge_revisions sees a local entry for it.
void add_deletion_tombstones(const std::optional<records::RevisionManifest>& base, records::RevisionManifest& local,
                             const domains::CategoryMap& categories) {
  if (!base) return;
  std::set<EntityKey> present;
  for (const auto& e : local.entities) present.insert(key_of(e));
  for (const auto& b : base->entities) {
    if (present.contains(key_of(b))) continue;
    auto on = categories.find(b.domain);
    // An entity is carried when it is already a tombstone or its domain is unsupported or switched
    // off. If it were left out, the merge would drop an unchanged remote entity as removed here.
    const bool carried = b.deleted || !domains::is_sync_domain(b.domain) || (on != categories.end() && !on->second);
    PortableEntity e = b;
    if (!carried) {
      // The new state differs from the base. The merge then passes the deletion on when the remote
      // is unchanged, and reports "delete-versus-edit" when the remote was edited, outside the
      // application domain.
      e.deleted = true;
      e.resourceIds.clear();
      domains::refresh_entity_digest(e);
    }
    local.entities.push_back(std::move(e));
  }
  sort_by_key(local.entities);
}

// Only id and label change. The digests stay those of the originals, which lets a recorded
// resolution recognise the same pair when it turns up again.
std::pair<PortableEntity, PortableEntity> make_conflict_copies(const PortableEntity& local, const PortableEntity& remote) {
  PortableEntity l = local, r = remote;
  l.entityId += kLocalSuffix;
  l.label += " (local)";
  r.entityId += kRemoteSuffix;
  r.label += " (remote)";
  return {std::move(l), std::move(r)};
}

// Merges each top-level field on its own. With base {a:1, b:1}, local {a:2, b:1} and remote {a:1,
// b:3} the result is {a:2, b:3}. Nested values are compared whole, so two different edits inside
// one field do not merge. Label, flags and resource ids come from the local entity.
std::optional<PortableEntity> merge_application_fields(const PortableEntity& base, const PortableEntity& local,
                                                       const PortableEntity& remote) {
  if (base.deleted || local.deleted || remote.deleted) return std::nullopt;
  if (!base.payload.is_object() || !local.payload.is_object() || !remote.payload.is_object()) return std::nullopt;
  std::set<std::string> names;
  for (const auto* p : {&base.payload, &local.payload, &remote.payload})
    for (auto it = p->begin(); it != p->end(); ++it) names.insert(it.key());
  Json merged = Json::object();
  auto find = [](const Json& obj, const std::string& n) -> const Json* {
    auto it = obj.find(n);
    return it == obj.end() ? nullptr : &*it;
  };
  for (const auto& n : names) {
    const Json* b = find(base.payload, n);
    const Json* l = find(local.payload, n);
    const Json* r = find(remote.payload, n);
    auto eq = [](const Json* x, const Json* y) { return x && y && json_equal(*x, *y); };
    if (l && r) {
      // Both sides hold the field. Equal values need no base; different ones do, and the side that
      // still equals the base gives way to the other.
      if (json_equal(*l, *r)) merged[n] = *l;
      else if (!b) return std::nullopt;
      else if (eq(b, l)) merged[n] = *r;
      else if (eq(b, r)) merged[n] = *l;
      else return std::nullopt;
    } else if (l) {
      // Only the local side holds the field. Without a base value it was added here; if it equals
      // the base, the remote removal wins and the field is left out. The remote-only branch
      // mirrors this.
      if (!b) merged[n] = *l;
      else if (!json_equal(*b, *l)) return std::nullopt;  // changed here, removed there
    } else if (r) {
      if (!b) merged[n] = *r;
      else if (!json_equal(*b, *r)) return std::nullopt;
    }
  }
  PortableEntity out = local;
  out.payload = std::move(merged);
  domains::refresh_entity_digest(out);
  return out;
}

Result<MergeResult> merge_revisions(const std::optional<records::RevisionManifest>& base,
                                    const records::RevisionManifest& local,
                                    const std::optional<records::RevisionManifest>& remote) {
  const auto B = index_entities(base ? &*base : nullptr);
  const auto L = index_entities(&local);
  const auto R = index_entities(remote ? &*remote : nullptr);
  // The union of keys makes each one visited once, including those that only the base still lists.
  std::set<EntityKey> keys;
  for (const auto* m : {&B, &L, &R})
    for (const auto& [k, e] : *m) keys.insert(k);

  MergeResult out;
  // Copies of a conflict found in this merge; they replace the copies an earlier one left.
  std::set<EntityKey> fresh_copies;
  auto lookup = [](const auto& m, const EntityKey& k) -> const PortableEntity* {
    auto it = m.find(k);
    return it == m.end() ? nullptr : it->second;
  };
  // Emits both copies and one conflict entry under the plain key. The plain entity itself is not
  // emitted, so the disagreement stays visible until one copy is chosen.
  auto conflict = [&](const EntityKey& k, const PortableEntity* b, const PortableEntity& l, const PortableEntity& r,
                      std::string_view reason) {
    auto [lc, rc] = make_conflict_copies(l, r);
    fresh_copies.insert(key_of(lc));
    fresh_copies.insert(key_of(rc));
    out.entities.push_back(std::move(lc));
    out.entities.push_back(std::move(rc));
    out.conflicts.push_back(conflict_of(k, b, l, r, reason));
  };
  // Keys come in byte order, so an entity comes before its copies.
  for (const auto& k : keys) {
    // A conflict on "x" has just written "x:local" and "x:remote", so older entities with those
    // keys are skipped here. If "x" no longer conflicts, its old copies are merged like other
    // entities.
    if (fresh_copies.contains(k)) continue;
    const PortableEntity* b = lookup(B, k);
    const PortableEntity* l = lookup(L, k);
    const PortableEntity* r = lookup(R, k);
    const bool application = k.first == kApplication;
    if (!b) {
      if (l && !r) {
        out.entities.push_back(*l);
      } else if (!l && r) {
        out.entities.push_back(*r);
      } else if (l && r) {
        // When the states agree the local entity is kept, so label and flags, which same_state
        // ignores, are the local ones.
        if (same_state(*l, *r)) {
          out.entities.push_back(*l);
        } else if (application && l->payload.is_object() && l->payload.empty()) {
          // A local side without any preferences gives way to the remote. Against an empty base
          // every remote field counts as added there and is taken. A deleted entity on either
          // side, or a remote payload that is not an object, still becomes a conflict.
          PortableEntity empty_base = *l;
          empty_base.payload = Json::object();
          if (auto merged = merge_application_fields(empty_base, *l, *r))
            out.entities.push_back(std::move(*merged));
          else
            conflict(k, b, *l, *r, "independent-initial-identities");
        } else {
          conflict(k, b, *l, *r, "independent-initial-identities");
        }
      }
      continue;
    }
    if (l && r) {
      if (same_state(*l, *r)) {
        out.entities.push_back(*l);
      } else if (application) {
        // For preferences the field merge is tried before asking which side changed, so edits to
        // different fields on both devices survive together.
        if (auto merged = merge_application_fields(*b, *l, *r))
          out.entities.push_back(std::move(*merged));
        else
          conflict(k, b, *l, *r, "same-application-field-changed-on-both-devices");
      } else if (same_state(*l, *b)) {
        out.entities.push_back(*r);
      } else if (same_state(*r, *b)) {
        out.entities.push_back(*l);
      } else if (l->deleted || r->deleted) {
        conflict(k, b, *l, *r, "delete-versus-edit");
      } else {
        conflict(k, b, *l, *r, "same-merge-unit-changed-on-both-devices");
      }
    } else if (l) {
      // The remote side no longer lists what both sides had. An unchanged local entity goes
      // with it; a changed one stays, rather than failing every later run on this key.
      if (!same_state(*l, *b)) out.entities.push_back(*l);
    } else if (r) {
      // The mirror case: an unchanged remote entity goes with the local removal, while an edited
      // one is kept.
      if (!same_state(*r, *b)) out.entities.push_back(*r);
    } else {
      // Neither side lists the key any more, so a tombstone is written from the base, and it asks
      // for no approval.
      PortableEntity t = *b;
      t.deleted = true;
      t.requiresApproval = false;
      t.resourceIds.clear();
      out.entities.push_back(std::move(t));
    }
  }
  // Copies are emitted at their plain entity's place, which can break the order: "x:local" is
  // written before "x-1", although "-" sorts before ":".
  sort_by_key(out.entities);
  // The limit is checked on the result, where a conflict counts twice: 4096 keys with one conflict
  // and a single entity for each other key give 4097 and fail.
  if (out.entities.size() > kMaxRevisionEntities)
    return sync_fail("CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
  return out;
}

bool manifests_equivalent(const std::optional<records::RevisionManifest>& a,
                          const std::optional<records::RevisionManifest>& b, const domains::CategoryMap& categories) {
  const auto A = index_entities(a ? &*a : nullptr);
  const auto Bm = index_entities(b ? &*b : nullptr);
  std::set<EntityKey> keys;
  for (const auto& [k, e] : A) keys.insert(k);
  for (const auto& [k, e] : Bm) keys.insert(k);
  for (const auto& k : keys) {
    if (!domains::domain_selected(categories, k.first)) continue;
    auto x = A.find(k);
    auto y = Bm.find(k);
    // A key listed on one side only makes the manifests differ, even if that entry is a tombstone.
    // A missing manifest equals one without entities in the selected domains.
    if (x == A.end() || y == Bm.end()) return false;
    if (!entities_equal(*x->second, *y->second)) return false;
  }
  return true;
}

}  // namespace host::config_sync::engine
