/*
 * Turns remote heads and revision manifests into text and back, and holds the rules for accepting
 * or publishing them. Text from the bucket is parsed first and then checked, since the parse
 * functions apply none of the limits here. On the way out, check_publishable judges a revision
 * before its upload, and next_remote_head builds a history of the shape check_remote_head later
 * demands. Nothing here does network I/O or keeps state.
 */
#include "services/config_sync/engine_remote/remote_records.hpp"

#include <algorithm>

#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/merge.hpp"
#include "services/config_sync/engine/record_io.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "core/records/direct_text.hpp"
#include "core/records/json_writer.hpp"

namespace host::config_sync::engine_remote {
namespace {

constexpr std::string_view kRevisionFormat = "yorl-work-config-revision";

bool is_part_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == ':' || c == '_';
}

// The limits are inclusive. The payload is measured as its JSON text: 524288 bytes pass, one more
// fails.
bool entity_within_bounds(const records::PortableEntity& e) {
  return e.entityId.size() <= kMaxEntityIdBytes && e.label.size() <= kMaxLabelBytes &&
         records::json_text_size(e.payload) <= kMaxPayloadBytes;
}

template <typename T>
Result<T> lift(records::FromValue<T> decoded) {
  if (!decoded) return sync_fail(std::move(decoded.error()));
  return std::move(*decoded);
}

}  // namespace

Status check_remote_part(std::string_view id, std::string_view kind) {
  // Dots need their own tests because is_part_byte allows them: "a.b" passes, while "." and "a..b"
  // are refused.
  bool ok = !id.empty() && id.size() <= 128 && id != "." && id.find("..") == std::string_view::npos;
  for (char c : id) ok = ok && is_part_byte(c);
  if (!ok) return sync_fail("CONFIG_SYNC_INVALID: unsafe remote " + std::string(kind) + " id");
  return {};
}

Result<records::RemoteHead> parse_remote_head(std::string_view text) {
  return lift(records::decode_text<records::RemoteHead>(text));
}

Result<records::RevisionManifest> parse_revision_manifest(std::string_view text) {
  return lift(records::decode_text<records::RevisionManifest>(text));
}

std::string encode_remote_head(const records::RemoteHead& head) { return records::direct_text(head); }

std::string encode_revision_manifest(const records::RevisionManifest& revision) {
  return engine::write_revision_manifest(revision);
}

Status check_remote_head(const records::RemoteHead& head) {
  if (head.format != kSettingsFormat || head.version != 1)
    return sync_fail("CONFIG_SYNC_UNSUPPORTED: remote head format is not supported");
  if (auto ok = check_remote_part(head.revisionId, "revision"); !ok) return ok;
  // A set drops repeats, so a set smaller than the list means a duplicate: b, a, b gives 2 against
  // 3 and is refused.
  std::set<std::string> seen(head.history.begin(), head.history.end());
  if (head.history.empty() || head.history.front() != head.revisionId || head.history.size() > kMaxHistory ||
      seen.size() != head.history.size())
    return sync_fail("CONFIG_SYNC_INVALID: remote history index is invalid");
  for (const auto& id : head.history)
    if (auto ok = check_remote_part(id, "revision"); !ok) return ok;
  return {};
}

Status accept_remote_revision(records::RevisionManifest& revision, std::string_view requested_id) {
  // The id inside the manifest must equal the one asked for, so a manifest stored under another
  // revision's name is refused.
  if (revision.format != kRevisionFormat || revision.version != 1 || revision.revisionId != requested_id ||
      revision.entities.size() > engine::kMaxRevisionEntities || revision.resourceIds.size() > kMaxRevisionResources)
    return sync_fail("CONFIG_SYNC_UNSUPPORTED: remote revision is invalid");
  for (const auto& p : revision.parents)
    if (auto ok = check_remote_part(p, "revision"); !ok) return ok;
  std::set<std::string> referenced;
  for (const auto& e : revision.entities) {
    if (!domains::is_sync_domain(e.domain) && e.domain != "projects")
      return sync_fail("CONFIG_SYNC_UNSUPPORTED: remote domain " + e.domain + " is not supported");
    if (!entity_within_bounds(e)) return sync_fail("CONFIG_SYNC_LIMIT_EXCEEDED: remote entity is too large");
  }
  for (const auto& e : revision.entities)
    for (const auto& id : e.resourceIds) {
      if (auto ok = check_remote_part(id, "object"); !ok) return ok;
      referenced.insert(id);
    }
  for (const auto& id : revision.resourceIds)
    if (auto ok = check_remote_part(id, "object"); !ok) return ok;
  // Compared as sets, so order and repeats do not matter: a list of b, a, a matches entities that
  // use a and b. A listed id that no entity uses fails, as does a used id that is not listed.
  if (std::set<std::string>(revision.resourceIds.begin(), revision.resourceIds.end()) != referenced)
    return sync_fail("CONFIG_SYNC_INVALID: remote revision resource references do not match");
  // The one step that changes the manifest comes after the last check, so a refused manifest stays
  // as it was parsed.
  engine::normalize_resource_ids(revision);
  return {};
}

Status check_publishable(const records::RevisionManifest& revision, const std::set<std::string>& uploaded_ids) {
  if (revision.entities.size() > engine::kMaxRevisionEntities || uploaded_ids.size() > kMaxRevisionResources)
    return sync_fail("CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large");
  std::set<std::string> referenced;
  for (const auto& e : revision.entities) referenced.insert(e.resourceIds.begin(), e.resourceIds.end());
  const std::set<std::string> listed(revision.resourceIds.begin(), revision.resourceIds.end());
  // Uploaded contents, manifest list and entity references must name the same ids, so nothing goes
  // up unused and no reference lacks its bytes. Listing a and b with only a uploaded fails.
  if (listed != uploaded_ids || listed != referenced)
    return sync_fail("CONFIG_SYNC_INVALID: local revision resource references do not match");
  for (const auto& e : revision.entities)
    if (!domains::is_sync_domain(e.domain) || !entity_within_bounds(e))
      return sync_fail("CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported");
  return {};
}

records::RemoteHead next_remote_head(const std::string& revision_id, const std::optional<records::RemoteHead>& previous) {
  records::RemoteHead head{std::string(kSettingsFormat), 1, revision_id, {revision_id}};
  // Earlier ids follow the new one in their order until the list holds 30. From a full history of
  // 30 other ids, 29 are kept and the last drops out.
  if (previous)
    for (const auto& id : previous->history) {
      if (head.history.size() >= kMaxHistory) break;
      // The new revision may already be in the previous history; adding it again would make a
      // duplicate that check_remote_head refuses.
      if (std::find(head.history.begin(), head.history.end(), id) == head.history.end()) head.history.push_back(id);
    }
  return head;
}

}  // namespace host::config_sync::engine_remote
