/*
 * Turns sync records into sealed files in the device's state folder and back. A write goes from
 * record to text to ciphertext in write_sealed and reaches the disk through write_state_file; a
 * read takes the opposite way through read_sealed, after which bundles and baselines have their
 * resource ids normalized. The folder and the vault id are looked up in the stored settings during
 * these calls, so a change to a StoredConfig held in memory has no effect on them until it is
 * saved. The vault key is passed in, and load_local_vault_key can supply it.
 */
#include "services/config_sync/engine/state_files.hpp"

#include <algorithm>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/fs/temporary.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/labels.hpp"
#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/crypto/vault.hpp"
#include "services/config_sync/domains/domains.hpp"
#include "services/config_sync/engine/record_io.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/times.hpp"
#include "core/records/direct_text.hpp"
#include "stores/secrets/secrets.hpp"

#include <spdlog/spdlog.h>

namespace host::config_sync::engine {
namespace {

// Shared by the checks before and after a read and before a write, so all of them fail with the
// same text.
constexpr std::string_view kTooLarge = "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large";

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The 8-4-4-4-12 form: 36 characters with dashes at offsets 8, 13, 18 and 23 and hex digits of
// either case elsewhere.
bool hyphenated(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? t[i] != '-' : !is_hex(t[i])) return false;
  }
  return true;
}

// A path that ends in "/" gives an empty name, for which write_state_file puts in its own.
std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads, opens and decodes one state file. A missing file is an empty optional, not an error, so
// callers can tell "nothing saved yet" from a file that is too large, does not decrypt or does not
// decode. The label must be the one the file was written with.
template <typename T, typename Decode>
Result<std::optional<T>> read_sealed(state::HostState& host, const Key& key, std::string_view label,
                                     const std::string& path, fs::Filesystem& fs, Decode decode)
    REQUIRES(host_state_lock) {
  const fs::FileInfo info = fs.stat(path);
  if (!info.exists) return std::nullopt;
  // The size is known before a byte is read: a huge file is refused without reading it.
  if (info.size > kMaxLocalStateBytes) return sync_fail(std::string(kTooLarge));
  auto bytes = fs.read_file(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()).context("read " + path));
  // Checked again on the bytes in hand, since the file may have grown between the stat and the
  // read.
  if (bytes->size() > kMaxLocalStateBytes) return sync_fail(std::string(kTooLarge));
  auto vault_id = stored_vault_id(host);
  if (!vault_id) return std::unexpected(vault_id.error());
  auto plain = crypto::decrypt_object(key, label, *vault_id, *bytes);
  if (!plain) return std::unexpected(plain.error());
  auto record = decode(*plain);
  // Wiped before the decode result is looked at, so the plaintext buffer is cleared on the failing
  // path too.
  crypto::wipe(*plain);
  if (!record) return std::unexpected(sync_error(std::move(record.error())).context("decode local sync state"));
  return std::optional<T>(std::move(*record));
}

// Takes the text by value so that it has a buffer of its own to wipe; callers pass a temporary,
// which leaves no second copy with them.
Status write_sealed(state::HostState& host, const Key& key, std::string_view label, const std::string& path,
                    std::string text, fs::Filesystem& fs) REQUIRES(host_state_lock) {
  auto vault_id = stored_vault_id(host);
  if (!vault_id) return std::unexpected(vault_id.error());
  auto sealed = crypto::encrypt_object(key, label, *vault_id, text);
  // Comes before the check of the result, so a failed encryption does not leave the plaintext in
  // memory.
  crypto::wipe(text);
  if (!sealed) return std::unexpected(sealed.error());
  return write_state_file(fs, path, *sealed);
}

// Brings a bundle just read into the form the rest of the engine works with: ids are normalized in
// both manifests, and approvals and conflicts whose domain is not a sync domain are dropped. Only
// the copy in memory changes; the file keeps what it held until the next write.
void normalize_bundle(records::PendingBundle& bundle) {
  normalize_resource_ids(bundle.manifest);
  if (bundle.localBefore) normalize_resource_ids(*bundle.localBefore);
  std::erase_if(bundle.approvals, [](const auto& a) { return !domains::is_sync_domain(a.entity.domain); });
  std::erase_if(bundle.conflicts, [](const auto& c) { return !domains::is_sync_domain(c.domain); });
}

// The name becomes the last part of a path, so separators and ".." are refused to keep the result
// inside the state folder. "recovery-a.bin" passes; "recovery-/../a.bin" does not.
bool recovery_name_ok(std::string_view name) {
  return name.size() > 8 && name.starts_with("recovery-") && name.ends_with(".bin") &&
         name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

}  // namespace

// The length picks the form: 32 plain hex digits, 38 with braces around the hyphenated form, 45
// with the nine characters of "urn:uuid:" before it, and otherwise the hyphenated form itself. An
// empty text fails the 36-character test.
bool is_uuid_text(std::string_view t) {
  if (t.size() == 32) return std::all_of(t.begin(), t.end(), is_hex);
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') return hyphenated(t.substr(1, 36));
  if (t.size() == 45 && t.starts_with("urn:uuid:")) return hyphenated(t.substr(9));
  return hyphenated(t);
}

Result<std::string> local_state_path(state::HostState& host, std::string_view file_name) REQUIRES(host_state_lock) {
  auto settings = load_stored_config(host);
  if (!settings) return std::unexpected(settings.error());
  if (!*settings) return sync_fail("CONFIG_SYNC_LOCKED: S3 sync is not configured");
  const std::string& state_id = (*settings)->stateId;
  // The id is used as a folder name. None of the accepted forms can hold a slash or a dot, so the
  // path cannot leave the s3 folder.
  if (!is_uuid_text(state_id)) return sync_fail("CONFIG_SYNC_INVALID: invalid local S3 state identity");
  return host.data_dir + "/config-sync/s3/" + state_id + "/" + std::string(file_name);
}

// Callers pass bytes that are already sealed; nothing is encrypted here. The temporary is made in
// the target's own folder because a rename replaces a file in one step only within one file
// system.
Status write_state_file(fs::Filesystem& fs, const std::string& path, std::string_view bytes) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return fail("config sync path has no parent");
  if (bytes.size() > kMaxLocalStateBytes) return sync_fail(std::string(kTooLarge));
  // For a file directly under the root the part before the slash is empty, so the root is named
  // explicitly.
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (auto ok = fs::create_dirs(fs, folder); !ok) return ok;
  std::string name = file_name_of(path);
  if (name.empty()) name = "state";
  auto file = fs::create_temporary(fs, folder + "/" + name);
  if (!file) return std::unexpected(std::move(file.error()).context("write " + folder + "/" + name));
  const std::string& tmp = file->path;
  Status done = file->file->append(bytes);
  if (!done) done = std::unexpected(std::move(done.error()).context("write " + tmp));
  if (done) done = fs::replace_with_temporary(fs, *file->file, tmp, path);
  // Covers a failed append as well as a failed replace. The unlink's own result is dropped so that
  // the caller sees the first error.
  if (!done) (void)fs.unlink(tmp);
  return done;
}

Result<std::optional<records::PendingBundle>> read_pending_bundle(state::HostState& host, const Key& key,
                                                                  fs::Filesystem& fs) REQUIRES(host_state_lock) {
  auto path = local_state_path(host, kPendingFile);
  if (!path) return std::unexpected(path.error());
  auto bundle = read_sealed<records::PendingBundle>(host, key, crypto::kPendingLabel, *path, fs,
                                                    [](std::string_view t) { return deserialize_pending_bundle(t); });
  // Runs only when the read succeeded and a file was there; an error or an empty optional is
  // passed on as it is.
  if (bundle && *bundle) normalize_bundle(**bundle);
  return bundle;
}

Status write_pending_bundle(state::HostState& host, const Key& key, const records::PendingBundle& bundle,
                            fs::Filesystem& fs) REQUIRES(host_state_lock) {
  auto path = local_state_path(host, kPendingFile);
  if (!path) return std::unexpected(path.error());
  return write_sealed(host, key, crypto::kPendingLabel, *path, write_pending_bundle_text(bundle), fs);
}

// Can be repeated: with no pending file there is nothing to do and the call succeeds.
Status remove_pending_bundle(state::HostState& host, fs::Filesystem& fs) REQUIRES(host_state_lock) {
  auto path = local_state_path(host, kPendingFile);
  if (!path) return std::unexpected(path.error());
  if (!fs.stat(*path).exists) return {};
  return fs.unlink(*path);
}

Result<std::optional<records::SyncBaseline>> read_base_state(state::HostState& host, const Key& key,
                                                             fs::Filesystem& fs) REQUIRES(host_state_lock) {
  auto path = local_state_path(host, kBaseFile);
  if (!path) return std::unexpected(path.error());
  auto base = read_sealed<records::SyncBaseline>(host, key, crypto::kBaseLabel, *path, fs,
                                                 [](std::string_view t) { return deserialize_baseline(t); });
  if (base && *base) {
    normalize_resource_ids((*base)->shared);
    normalize_resource_ids((*base)->observed);
  }
  return base;
}

// Replaces both revisions together in one file, so a reader never meets a shared revision from one
// write beside an observed one from another.
Status write_base_state(state::HostState& host, const Key& key, const records::RevisionManifest& shared,
                        const records::RevisionManifest& observed, fs::Filesystem& fs) REQUIRES(host_state_lock) {
  auto path = local_state_path(host, kBaseFile);
  if (!path) return std::unexpected(path.error());
  return write_sealed(host, key, crypto::kBaseLabel, *path, records::direct_text(records::SyncBaseline{shared, observed}),
                      fs);
}

Result<std::optional<records::RevisionManifest>> read_baseline(state::HostState& host, const Key& key,
                                                               fs::Filesystem& fs) REQUIRES(host_state_lock) {
  auto base = read_base_state(host, key, fs);
  if (!base) return std::unexpected(base.error());
  // No base file means no earlier agreement is recorded, which is passed on as none rather than as
  // an empty manifest.
  if (!*base) return std::nullopt;
  return std::optional<records::RevisionManifest>(std::move((*base)->shared));
}

// Names kept in the settings go through the same check as new ones, since the pruning in
// write_recovery_point deletes the file this path points to.
Result<std::string> recovery_point_path(state::HostState& host, std::string_view file_name) REQUIRES(host_state_lock) {
  if (!recovery_name_ok(file_name)) return sync_fail("CONFIG_SYNC_INVALID: local recovery filename is unsafe");
  return local_state_path(host, file_name);
}

Status write_recovery_point(state::HostState& host, records::StoredConfig& settings, const Key& key,
                            const std::optional<records::RevisionManifest>& base,
                            const records::RevisionContent& snapshot, fs::Filesystem& fs) REQUIRES(host_state_lock) {
  const std::string name = "recovery-" + base::new_random_uuid() + ".bin";
  auto path = recovery_point_path(host, name);
  if (!path) return std::unexpected(path.error());
  records::RecoveryPoint point{"yorl-work-config-recovery", 1, sync_time_text(base::now_ms()), base, snapshot};
  // The file comes first and the list entry second: when the write fails, the settings do not name
  // a point that does not exist.
  if (auto ok = write_sealed(host, key, crypto::kRecoveryLabel, *path, records::direct_text(point), fs); !ok) return ok;
  settings.recoveryPoints.push_back(name);
  // A loop, so that a list already past the limit is brought back in one call: 30 entries plus the
  // new one drop one, 34 plus the new one drop five. New names go to the back, which makes the
  // front the oldest.
  while (settings.recoveryPoints.size() > kMaxRecoveryPoints) {
    // A copy, because the erase below destroys the element and the name is still needed for the
    // path and the log.
    const std::string oldest = settings.recoveryPoints.front();
    settings.recoveryPoints.erase(settings.recoveryPoints.begin());
    auto old_path = recovery_point_path(host, oldest);
    // An entry with a refused name or no file simply leaves the list.
    if (!old_path || !fs.stat(*old_path).exists) continue;
    // A point whose file cannot be deleted is only logged: failing here would fail every
    // later restore while the new point is already written.
    if (auto gone = fs.unlink(*old_path); !gone)
      spdlog::warn("config sync: could not delete old recovery point {}: {}", oldest, gone.error().chain());
  }
  return {};
}

Result<std::optional<Key>> load_local_vault_key(state::HostState& host, const records::StoredConfig& settings)
    REQUIRES(host_state_lock) {
  auto stored = secrets::read_secret(host.secrets, vault_key_secret_ref(settings.vaultId));
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return std::nullopt;
  auto bytes = base::base64_decode(**stored);
  crypto::wipe(**stored);
  if (!bytes) return std::unexpected(Error("invalid canonical Base64 text").context("decode local vault key"));
  // std::copy below writes as many bytes as it is given, so the length has to be settled before it
  // fills the key.
  if (bytes->size() != 32) {
    crypto::wipe(*bytes);
    return fail("local vault key has an invalid length");
  }
  Key key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  crypto::wipe(*bytes);
  return std::optional<Key>(key);
}

// Changes the settings in memory only; saving them is left to the caller. With a password, nothing
// is changed unless the vault opens. Without one, key_out is left untouched and the caller goes on
// with the key it has.
Status adopt_remote_vault(Key& key_out, records::StoredConfig& settings, records::VaultHeader header,
                          std::string_view password) {
  if (!password.empty()) {
    auto key = crypto::open_vault(header, password);
    if (!key) return std::unexpected(key.error());
    key_out = *key;
    crypto::wipe(*key);
    // The id is read before the header is moved from on the next line.
    settings.vaultId = header.vaultId;
    settings.vaultHeader = std::move(header);
    return {};
  }
  if (settings.vaultId != header.vaultId)
    return sync_fail("CONFIG_SYNC_LOCKED: enter the vault password to open this backup");
  settings.vaultHeader = std::move(header);
  return {};
}

}  // namespace host::config_sync::engine
