/*
 * Puts a random 32-byte vault key under a password and gets it back. The password and the header's
 * parameters go through Argon2id to a wrapping key, which seals the vault key with the vault id as
 * context, so the header carries what is needed to repeat the derivation except the password.
 * Creating and rewrapping share one routine that draws a new salt each time, while opening derives
 * from the stored parameters. Format, id and parameter checks come before the derivation, so a
 * header that breaks them fails without its cost.
 */
#include "services/config_sync/crypto/vault.hpp"

#include "core/base/base64.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/labels.hpp"
#include "services/config_sync/crypto/sealed.hpp"

namespace host::config_sync::crypto {
namespace {

// All bounds are inclusive. The upper ones cap what a stored header can make a device spend: at
// most 1 GiB (1048576 KiB), 12 passes and 8 lanes. The defaults must stay inside them, because a
// new vault goes through the same check.
constexpr std::uint32_t kMinMemoryKib = 19456, kMaxMemoryKib = 1048576;
constexpr std::uint32_t kMinIterations = 2, kMaxIterations = 12;
constexpr std::uint32_t kMinLanes = 1, kMaxLanes = 8;
constexpr std::size_t kMinSalt = 16, kMaxSalt = 64;

// Spelled-out ranges do not depend on the locale and refuse bytes above ASCII. "/" is refused too,
// which keeps the separator of the associated data out of an id.
bool is_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Result<std::string> decode_base64(std::string_view text, std::string context) {
  auto bytes = base::base64_decode(text);
  if (!bytes) return std::unexpected(sync_error("invalid canonical Base64 text").context(std::move(context)));
  return std::move(*bytes);
}

Status check_format(const records::VaultHeader& header) {
  if (header.format != kVaultFormat || header.version != kVaultVersion || header.cipher != kVaultCipher)
    return sync_fail("CONFIG_SYNC_UNSUPPORTED: unsupported vault format");
  return {};
}

// Wraps the vault key under a fresh default derivation of `password`.
Result<records::VaultHeader> wrap(std::string_view password, std::string_view vault_id, const Key& vault_key) {
  auto kdf = default_kdf_parameters();
  if (!kdf) return std::unexpected(kdf.error());
  auto derived = derive_wrapping_key(password, *kdf);
  if (!derived) return std::unexpected(derived.error());
  WipedKey wrapping;
  wrapping.bytes = *derived;
  // The key now sits in the wrapping variable, so the copy left in the result is cleared before
  // anything below can return.
  wipe(*derived);
  auto sealed = encrypt_object(wrapping.bytes, kWrapLabel, vault_id,
                               std::string_view(reinterpret_cast<const char*>(vault_key.data()), vault_key.size()));
  if (!sealed) return std::unexpected(sealed.error());
  records::VaultHeader header;
  header.format = std::string(kVaultFormat);
  header.version = kVaultVersion;
  header.vaultId = std::string(vault_id);
  header.cipher = std::string(kVaultCipher);
  header.kdf = std::move(*kdf);
  // The sealed bytes are split by position: 12 of nonce go here, and the 32 encrypted key bytes
  // plus the 16-byte tag, 48 in all, go into wrappedKey. open_vault joins them again in this
  // order.
  header.wrapNonce = base::base64_encode(std::string_view(*sealed).substr(0, kNonceBytes));
  header.wrappedKey = base::base64_encode(std::string_view(*sealed).substr(kNonceBytes));
  return header;
}

}  // namespace

Status validate_vault_id(std::string_view id) {
  bool ok = !id.empty() && id.size() <= 128;
  for (char c : id) ok = ok && is_id_byte(c);
  if (!ok) return sync_fail("CONFIG_SYNC_INVALID: vault id is unsafe");
  return {};
}

Result<records::KdfParameters> default_kdf_parameters() {
  auto salt = random_bytes(kMinSalt);
  if (!salt) return sync_fail("CONFIG_SYNC_CRYPTO: encryption failed");
  return records::KdfParameters{std::string(kKdfAlgorithm), 65536, 3, 1, base::base64_encode(*salt)};
}

Result<Key> derive_wrapping_key(std::string_view password, const records::KdfParameters& kdf) {
  if (password.empty()) return sync_fail("CONFIG_SYNC_INVALID: backup password is required");
  if (kdf.algorithm != kKdfAlgorithm) return sync_fail("CONFIG_SYNC_UNSUPPORTED: vault KDF is not Argon2id");
  if (kdf.memoryKib < kMinMemoryKib || kdf.memoryKib > kMaxMemoryKib || kdf.iterations < kMinIterations ||
      kdf.iterations > kMaxIterations || kdf.parallelism < kMinLanes || kdf.parallelism > kMaxLanes)
    return sync_fail("CONFIG_SYNC_INVALID: vault KDF parameters are outside the supported bounds");
  auto salt = decode_base64(kdf.salt, "decode vault KDF salt");
  if (!salt) return std::unexpected(salt.error());
  // The length counts decoded bytes, not text: 16 Base64 characters hold only 12 bytes and are
  // refused.
  if (salt->size() < kMinSalt || salt->size() > kMaxSalt)
    return sync_fail("CONFIG_SYNC_INVALID: vault KDF salt has an invalid length");
  auto key = argon2id(password, *salt, kdf.memoryKib, kdf.iterations, kdf.parallelism);
  if (!key) return sync_fail("derive vault wrapping key: " + key.error().message);
  return key;
}

Result<NewVault> create_vault(std::string_view password, std::string_view vault_id) {
  if (auto ok = validate_vault_id(vault_id); !ok) return std::unexpected(ok.error());
  auto fresh = random_bytes(32);
  if (!fresh) return sync_fail("CONFIG_SYNC_CRYPTO: encryption failed");
  NewVault out;
  std::copy(fresh->begin(), fresh->end(), out.key.bytes.begin());
  wipe(*fresh);
  auto header = wrap(password, vault_id, out.key.bytes);
  if (!header) return std::unexpected(header.error());
  out.header = std::move(*header);
  return out;
}

Result<Key> open_vault(const records::VaultHeader& header, std::string_view password) {
  if (auto ok = check_format(header); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_vault_id(header.vaultId); !ok) return std::unexpected(ok.error());
  auto derived = derive_wrapping_key(password, header.kdf);
  if (!derived) return std::unexpected(derived.error());
  WipedKey wrapping;
  wrapping.bytes = *derived;
  wipe(*derived);
  auto nonce = decode_base64(header.wrapNonce, "decode vault wrap nonce");
  if (!nonce) return std::unexpected(nonce.error());
  auto wrapped = decode_base64(header.wrappedKey, "decode wrapped vault key");
  if (!wrapped) return std::unexpected(wrapped.error());
  // decrypt_object finds the nonce by position, so the split has to be exact: an 11-byte nonce
  // with 49 further bytes would join to the same 60 bytes as a proper pair.
  if (nonce->size() != kNonceBytes || wrapped->empty())
    return sync_fail("CONFIG_SYNC_CRYPTO: wrapped vault key is malformed");
  auto plain = decrypt_object(wrapping.bytes, kWrapLabel, header.vaultId, *nonce + *wrapped);
  // Authentication fails alike for a wrong password, a changed vault id and altered bytes, so one
  // message stands for them all.
  if (!plain) return sync_fail("CONFIG_SYNC_CRYPTO: backup password did not open this vault");
  // Checked before the copy, since a longer text would run past the 32-byte key and a shorter one
  // would leave its end zero.
  if (plain->size() != 32) {
    wipe(*plain);
    return sync_fail("CONFIG_SYNC_CRYPTO: vault key has an invalid length");
  }
  Key key{};
  std::copy(plain->begin(), plain->end(), key.begin());
  wipe(*plain);
  return key;
}

// The vault key itself stays the same, so objects sealed under it still open; the salt, nonce and
// wrapped key are new. The header passed in is not changed.
Result<records::VaultHeader> rewrap_vault(const records::VaultHeader& header, const Key& vault_key,
                                          std::string_view new_password) {
  if (auto ok = check_format(header); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_vault_id(header.vaultId); !ok) return std::unexpected(ok.error());
  auto out = wrap(new_password, header.vaultId, vault_key);
  if (!out) return out;
  out->format = header.format;
  out->cipher = header.cipher;
  return out;
}

}  // namespace host::config_sync::crypto
