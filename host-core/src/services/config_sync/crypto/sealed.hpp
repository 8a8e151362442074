#pragma once
// Sealed objects: the one encrypted byte format of configuration sync (a 12-byte nonce,
// AES-256-GCM ciphertext, a 16-byte tag) under a key derived per purpose and vault, and
// the keyed ids of stored file contents.
#include <string>
#include <string_view>

#include "services/config_sync/crypto/primitives.hpp"
#include "core/error/error.hpp"

namespace host::config_sync::crypto {

inline constexpr std::size_t kSealOverhead = kNonceBytes + kTagBytes;

// SHA-256 over the prefix, the label and the context (each after its 64-bit big-endian
// length) and the master key.
Key derive_purpose_key(const Key& master, std::string_view label, std::string_view context);

// The associated data of a sealed object: prefix, scheme version, "/", label, "/", context.
std::string associated_data(std::string_view label, std::string_view context);

// Fails only with "CONFIG_SYNC_CRYPTO: encryption failed".
Result<std::string> encrypt_object(const Key& master, std::string_view label, std::string_view context,
                                   std::string_view plaintext);

// "CONFIG_SYNC_CRYPTO: encrypted object is truncated" below 13 bytes, else
// "CONFIG_SYNC_CRYPTO: authentication failed" for anything that does not open.
Result<std::string> decrypt_object(const Key& master, std::string_view label, std::string_view context,
                                   std::string_view sealed);

// 64 lower-case hexadecimal digits: SHA-256 over the prefix, the vault key and the content.
std::string derive_resource_id(const Key& vault_key, std::string_view content);

// The same id taken over a content fed piece by piece, so a content can be hashed while it is
// copied, each piece while it is still in the cache.
class ResourceIdHash {
 public:
  explicit ResourceIdHash(const Key& vault_key);
  void update(std::string_view piece) { hash_.update(piece); }
  std::string finish();

 private:
  Sha256 hash_;
};

}  // namespace host::config_sync::crypto
