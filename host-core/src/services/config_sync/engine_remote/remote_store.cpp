/*
 * Reads and writes a vault's objects in the bucket, sealing each on the way out and opening it on
 * the way in. A reader goes from the head to the revision it names, then to the resources its
 * entities reference. A writer goes the other way: upload_revision puts resources and manifest in
 * place, and write_remote_head can then point at them, guarded by the ETag that read_remote_head
 * returned. Keys and labels are derived from the mode or an id, so reading and writing have to
 * derive them alike.
 */
#include "services/config_sync/engine_remote/remote_store.hpp"

#include <limits>
#include <set>

#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/labels.hpp"
#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"
#include "services/config_sync/transport/objects.hpp"

namespace host::config_sync::engine_remote {
namespace {

// Stops at the largest value instead of wrapping, so a progress count never falls back. With a one
// below the maximum and b = 3, only 1 is left, 3 is more, and the maximum is returned.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Tests the mode just as head_object_key does. The two have to change together, or a head would be
// sealed under one mode's label and stored under the other's key.
std::string_view head_label(const records::StoredConfig& settings) {
  return settings.mode == records::SyncMode::backup ? crypto::kBackupHeadLabel : crypto::kHeadLabel;
}

std::string revision_label(std::string_view id) { return std::string(crypto::kRevisionLabelPrefix) + std::string(id); }
std::string resource_label(std::string_view id) { return std::string(crypto::kResourceLabelPrefix) + std::string(id); }

// Borrows the bytes without copying, so the vector must outlive the view.
std::string_view as_text(const std::vector<std::uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Writes a sealed object create-only, reads it back and opens it: whether the write made it
// or found it there, the object must hold exactly `plaintext`.
Status put_immutable(const transport::S3Client& client, const std::string& key, const crypto::Key& vault_key,
                     std::string_view label, std::string_view vault_id, std::string_view plaintext,
                     std::string_view disappeared, std::string_view collision) {
  auto sealed = crypto::encrypt_object(vault_key, label, vault_id, plaintext);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The flag inside the result is not looked at: false only means the key was taken, and the read
  // below settles whether what is there will do.
  if (auto written = transport::put_object_if_absent(client, key, std::move(*sealed)); !written)
    return std::unexpected(std::move(written.error()));
  auto read = transport::get_object(client, key);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return sync_fail(std::string(disappeared));
  auto opened = crypto::decrypt_object(vault_key, label, vault_id, (*read)->body);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // Comparing opened text rather than sealed bytes lets a repeated upload of the same content
  // succeed, so a run cut short can be started again. Different content under the same id is a
  // collision.
  if (*opened != plaintext) return sync_fail(std::string(collision));
  return {};
}

}  // namespace

std::string vault_object_key(const records::StoredConfig& settings, std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  // Vault v1 with "//head" gives "vault/v1/head". The vault id goes in unchecked, so the functions
  // here that read or write check it first.
  return "vault/" + settings.vaultId + "/" + std::string(relative);
}

std::string head_object_key(const records::StoredConfig& settings) {
  return vault_object_key(settings, settings.mode == records::SyncMode::backup ? "backup-head" : "head");
}

Result<std::string> revision_object_key(const records::StoredConfig& settings, std::string_view revision_id) {
  // Both ids become parts of the key, so both are checked before it is built: vault v1 and
  // revision r7 give "vault/v1/revisions/r7".
  if (auto ok = check_remote_part(settings.vaultId, "vault"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_remote_part(revision_id, "revision"); !ok) return std::unexpected(std::move(ok.error()));
  return vault_object_key(settings, "revisions/" + std::string(revision_id));
}

Result<std::string> resource_object_key(const records::StoredConfig& settings, std::string_view resource_id) {
  if (auto ok = check_remote_part(settings.vaultId, "vault"); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = check_remote_part(resource_id, "object"); !ok) return std::unexpected(std::move(ok.error()));
  return vault_object_key(settings, "objects/" + std::string(resource_id));
}

Result<std::optional<RemoteHeadRead>> read_remote_head(const transport::S3Client& client,
                                                       const records::StoredConfig& settings,
                                                       const crypto::Key& vault_key) {
  if (auto ok = check_remote_part(settings.vaultId, "vault"); !ok) return std::unexpected(std::move(ok.error()));
  auto read = transport::get_object(client, head_object_key(settings));
  if (!read) return std::unexpected(std::move(read.error()));
  // A missing head is an ordinary answer, unlike a missing revision or resource, which something
  // already refers to.
  if (!*read) return std::nullopt;
  // Without an ETag the next head write could not be tied to this read, so the read fails before
  // anything is opened.
  if (!(*read)->etag) return sync_fail("CONFIG_SYNC_UNSUPPORTED: S3 head does not expose a strong ETag");
  auto opened = crypto::decrypt_object(vault_key, head_label(settings), settings.vaultId, (*read)->body);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto head = parse_remote_head(*opened);
  if (!head) return std::unexpected(std::move(head.error()).context("decode remote head"));
  if (auto ok = check_remote_head(*head); !ok) return std::unexpected(std::move(ok.error()));
  return RemoteHeadRead{std::move(*head), std::move(*(*read)->etag)};
}

Result<records::RevisionManifest> read_revision_manifest(const transport::S3Client& client,
                                                         const records::StoredConfig& settings,
                                                         const crypto::Key& vault_key, std::string_view revision_id) {
  auto key = revision_object_key(settings, revision_id);
  if (!key) return std::unexpected(std::move(key.error()));
  auto read = transport::get_object(client, *key);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return sync_fail("CONFIG_SYNC_REMOTE: referenced revision is missing");
  auto opened = crypto::decrypt_object(vault_key, revision_label(revision_id), settings.vaultId, (*read)->body);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto manifest = parse_revision_manifest(*opened);
  if (!manifest) return std::unexpected(std::move(manifest.error()).context("decode remote revision"));
  if (auto ok = accept_remote_revision(*manifest, revision_id); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*manifest);
}

Result<records::RevisionContent> read_remote_revision(const transport::S3Client& client,
                                                      const records::StoredConfig& settings,
                                                      const crypto::Key& vault_key, std::string_view revision_id,
                                                      ProgressSink& progress) {
  auto manifest = read_revision_manifest(client, settings, vault_key, revision_id);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  std::set<std::string> ids;
  // A resource shared by several entities lands in the set once and is fetched once. The ids are
  // gathered before the manifest is moved from below.
  for (const auto& e : manifest->entities) ids.insert(e.resourceIds.begin(), e.resourceIds.end());

  records::RevisionContent content{std::move(*manifest), {}};
  // bytesTotal stays 0 for the whole download; only the number of resources has a total.
  SyncProgress report{SyncPhase::download, 0, ids.size(), 0, 0};
  progress.report(report);
  for (const auto& id : ids) {
    auto key = resource_object_key(settings, id);
    if (!key) return std::unexpected(std::move(key.error()));
    auto read = transport::get_object(client, *key);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!*read) return sync_fail("CONFIG_SYNC_REMOTE: referenced resource is missing");
    auto opened = crypto::decrypt_object(vault_key, resource_label(id), settings.vaultId, (*read)->body);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // The limit applies to the opened bytes, not to the sealed body: 2097152 passes, 2097153
    // fails.
    if (opened->size() > kMaxResourceBytes) return sync_fail("CONFIG_SYNC_LIMIT_EXCEEDED: remote resource is too large");
    report.bytesDone = saturating_add(report.bytesDone, opened->size());
    content.resources.emplace(id, std::vector<std::uint8_t>(opened->begin(), opened->end()));
    report.done = content.resources.size();
    progress.report(report);
  }
  return content;
}

Status upload_revision(ProgressSink& progress, const transport::S3Client& client, const records::StoredConfig& settings,
                       const crypto::Key& vault_key, const records::RevisionContent& content) {
  std::set<std::string> stored;
  std::uint64_t bytes_total = 0;
  for (const auto& [id, bytes] : content.resources) {
    stored.insert(id);
    bytes_total = saturating_add(bytes_total, bytes.size());
  }
  // Comes before the first write, so a revision that fails it leaves the bucket untouched.
  if (auto ok = check_publishable(content.manifest, stored); !ok) return ok;

  SyncProgress report{SyncPhase::upload, 0, content.resources.size(), 0, bytes_total};
  progress.report(report);
  // Resources go up before the manifest, so the manifest is written only once every resource it
  // names has been verified. A failure midway leaves some resources without a manifest; a later
  // attempt with the same contents finds them in place and accepts them.
  for (const auto& [id, bytes] : content.resources) {
    auto key = resource_object_key(settings, id);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto ok = put_immutable(client, *key, vault_key, resource_label(id), settings.vaultId, as_text(bytes),
                                "CONFIG_SYNC_REMOTE: immutable resource disappeared after upload",
                                "CONFIG_SYNC_CRYPTO: immutable resource id collision");
        !ok)
      return ok;
    report.done = saturating_add(report.done, 1);
    report.bytesDone = saturating_add(report.bytesDone, bytes.size());
    // The last report shows every resource done while the manifest is still to be written, so full
    // counts do not yet mean success; the returned Status does.
    progress.report(report);
  }

  const std::string& revision_id = content.manifest.revisionId;
  auto key = revision_object_key(settings, revision_id);
  if (!key) return std::unexpected(std::move(key.error()));
  return put_immutable(client, *key, vault_key, revision_label(revision_id), settings.vaultId,
                       encode_revision_manifest(content.manifest),
                       "CONFIG_SYNC_REMOTE: immutable revision disappeared after upload",
                       "CONFIG_SYNC_CRYPTO: immutable revision id collision");
}

Result<bool> write_remote_head(const std::optional<std::string>& expected_etag, const transport::S3Client& client,
                               const records::StoredConfig& settings, const crypto::Key& vault_key,
                               const records::RemoteHead& head) {
  if (auto ok = check_remote_part(settings.vaultId, "vault"); !ok) return std::unexpected(std::move(ok.error()));
  auto sealed = crypto::encrypt_object(vault_key, head_label(settings), settings.vaultId, encode_remote_head(head));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::string key = head_object_key(settings);
  // With an ETag the write succeeds only if the head is still the one that was read; with none,
  // only if no head exists. An unconditional write could replace a head that another device wrote
  // in between, and its revision would be missing from the new history.
  if (expected_etag) return transport::put_object_if_match(client, key, std::move(*sealed), *expected_etag);
  return transport::put_object_if_absent(client, key, std::move(*sealed));
}

}  // namespace host::config_sync::engine_remote
