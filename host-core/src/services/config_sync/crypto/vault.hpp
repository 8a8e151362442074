#pragma once
// The vault as a cryptographic object: its id rule, the key-derivation parameters, and the
// vault key wrapped under a key derived from the backup password.
// Pure computation, no state. A derivation is slow by design: never run one under the
// HostState lock.
#include <string>
#include <string_view>

#include "services/config_sync/crypto/primitives.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync.hpp"

namespace host::config_sync::crypto {

inline constexpr std::string_view kVaultFormat = "yorl-work-config-vault";
inline constexpr std::uint32_t kVaultVersion = 2;
inline constexpr std::string_view kVaultCipher = "AES-256-GCM";
inline constexpr std::string_view kKdfAlgorithm = "argon2id";

// 1 to 128 bytes of ASCII letters, digits, "-" and "_"; else "CONFIG_SYNC_INVALID: vault id is unsafe".
Status validate_vault_id(std::string_view id);

// "argon2id", 65536 KiB, 3 passes, 1 lane and 16 fresh salt bytes.
Result<records::KdfParameters> default_kdf_parameters();

// The bounds are checked before any memory is spent on Argon2.
Result<Key> derive_wrapping_key(std::string_view password, const records::KdfParameters& kdf);

struct NewVault {
  records::VaultHeader header;
  WipedKey key;
};

Result<NewVault> create_vault(std::string_view password, std::string_view vault_id);
Result<Key> open_vault(const records::VaultHeader& header, std::string_view password);
// Does not prove the old password: the caller opened the vault and passes its key.
Result<records::VaultHeader> rewrap_vault(const records::VaultHeader& header, const Key& vault_key,
                                          std::string_view new_password);

}  // namespace host::config_sync::crypto
