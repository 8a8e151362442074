#pragma once
// The encrypted local state files of a device: pending.bin (a merged revision waiting to be
// applied or approved), base.bin (the last revision both sides agreed on) and the recovery
// points, in data/config-sync/s3/<stateId>/, each sealed under the vault key with its own
// purpose label, and the local copy of the vault key in the secret store.
// Callers hold the HostState lock. Every rewrite goes through a temporary and a rename, so a
// crash leaves the old file or the new one, never a torn one.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "services/config_sync/crypto/primitives.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::engine {

inline constexpr std::uint64_t kMaxLocalStateBytes = 67108864;
inline constexpr std::string_view kPendingFile = "pending.bin";
inline constexpr std::string_view kBaseFile = "base.bin";
inline constexpr std::size_t kMaxRecoveryPoints = 30;

using crypto::Key;

// data/config-sync/s3/<stateId>/<file>; the stateId must read as a UUID in any of its forms.
Result<std::string> local_state_path(state::HostState& host, std::string_view file_name) REQUIRES(host_state_lock);
bool is_uuid_text(std::string_view text);

// Through a fresh temporary sibling (fs::create_temporary): written, flushed, renamed over the
// target, the folder flushed. A failed write removes the temporary and leaves the target as
// it was; bytes that could never be read back (over 64 MiB) are refused before anything is written.
Status write_state_file(fs::Filesystem& fs, const std::string& path, std::string_view bytes);

Result<std::optional<records::PendingBundle>> read_pending_bundle(state::HostState& host, const Key& key,
                                                                  fs::Filesystem& fs = fs::real())
    REQUIRES(host_state_lock);
Status write_pending_bundle(state::HostState& host, const Key& key, const records::PendingBundle& bundle,
                            fs::Filesystem& fs = fs::real()) REQUIRES(host_state_lock);
Status remove_pending_bundle(state::HostState& host, fs::Filesystem& fs = fs::real()) REQUIRES(host_state_lock);

Result<std::optional<records::SyncBaseline>> read_base_state(state::HostState& host, const Key& key,
                                                             fs::Filesystem& fs = fs::real()) REQUIRES(host_state_lock);
Status write_base_state(state::HostState& host, const Key& key, const records::RevisionManifest& shared,
                        const records::RevisionManifest& observed, fs::Filesystem& fs = fs::real())
    REQUIRES(host_state_lock);
// Only the shared revision of the base state.
Result<std::optional<records::RevisionManifest>> read_baseline(state::HostState& host, const Key& key,
                                                               fs::Filesystem& fs = fs::real())
    REQUIRES(host_state_lock);

// "recovery-" … ".bin", no "/", "\" or ".."; else "CONFIG_SYNC_INVALID: local recovery filename is unsafe".
Result<std::string> recovery_point_path(state::HostState& host, std::string_view file_name) REQUIRES(host_state_lock);
// Writes a new point and lists it in `settings` (the caller saves them), then drops the
// oldest past thirty.
Status write_recovery_point(state::HostState& host, records::StoredConfig& settings, const Key& key,
                            const std::optional<records::RevisionManifest>& base,
                            const records::RevisionContent& snapshot, fs::Filesystem& fs = fs::real())
    REQUIRES(host_state_lock);

// None while no key is stored for the settings' vault: the vault is locked on this device.
Result<std::optional<Key>> load_local_vault_key(state::HostState& host, const records::StoredConfig& settings)
    REQUIRES(host_state_lock);

// Takes a header read from the bucket into the settings: with a password by opening it (the
// key goes to `key_out`), without one only when it is the vault the settings already use.
Status adopt_remote_vault(Key& key_out, records::StoredConfig& settings, records::VaultHeader header,
                          std::string_view password);

}  // namespace host::config_sync::engine
