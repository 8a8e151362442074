/*
 * Seals and opens byte strings under a master key, and names content by a keyed hash. Sealing and
 * opening both derive a separate key from master, label and context, and bind the same label and
 * context as associated data, so an object opens only under the pair it was sealed with. A sealed
 * object is the 12-byte nonce, the ciphertext, then the 16-byte tag.
 */
#include "services/config_sync/crypto/sealed.hpp"

#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/crypto/labels.hpp"

namespace host::config_sync::crypto {
namespace {

// Eight bytes, most significant first, whatever the machine's byte order: 4 becomes seven zero
// bytes and then 0x04.
void append_length(std::string& out, std::uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

}  // namespace

Key derive_purpose_key(const Key& master, std::string_view label, std::string_view context) {
  std::string input;
  // The exact final size, so the text never reallocates and leaves a stray copy of the master key
  // behind; the wipe below reaches the only one. Label "head" with context "ab" takes 29 + 16 + 4
  // + 2 + 32 = 83 bytes.
  input.reserve(kPurposeKeyPrefix.size() + 16 + label.size() + context.size() + master.size());
  input += kPurposeKeyPrefix;
  // The lengths keep pairs apart that would otherwise join to the same text, such as "head" with
  // "ab" and "heada" with "b".
  append_length(input, label.size());
  input += label;
  append_length(input, context.size());
  input += context;
  input.append(reinterpret_cast<const char*>(master.data()), master.size());
  Key out = sha256(input);
  wipe(input);
  return out;
}

// Label "head" with context "ab" gives "yorl-work-config-sync-v2/head/ab".
std::string associated_data(std::string_view label, std::string_view context) {
  std::string out(kAssociatedDataPrefix);
  out += std::to_string(kSchemeVersion);
  out += '/';
  out += label;
  out += '/';
  out += context;
  return out;
}

Result<std::string> encrypt_object(const Key& master, std::string_view label, std::string_view context,
                                   std::string_view plaintext) {
  WipedKey key;
  key.bytes = derive_purpose_key(master, label, context);
  auto nonce = random_bytes(kNonceBytes);
  if (!nonce) return sync_fail("CONFIG_SYNC_CRYPTO: encryption failed");
  auto body = aes256gcm_seal(key.bytes, *nonce, associated_data(label, context), plaintext);
  if (!body) return sync_fail("CONFIG_SYNC_CRYPTO: encryption failed");
  std::string out;
  out.reserve(nonce->size() + body->size());
  out += *nonce;
  out += *body;
  return out;
}

Result<std::string> decrypt_object(const Key& master, std::string_view label, std::string_view context,
                                   std::string_view sealed) {
  // Only inputs with nothing after the nonce count as truncated. From 13 to 27 bytes the tag can't
  // be complete, and the open call below refuses them as an authentication failure.
  if (sealed.size() <= kNonceBytes) return sync_fail("CONFIG_SYNC_CRYPTO: encrypted object is truncated");
  WipedKey key;
  key.bytes = derive_purpose_key(master, label, context);
  auto plain = aes256gcm_open(key.bytes, sealed.substr(0, kNonceBytes), associated_data(label, context),
                              sealed.substr(kNonceBytes));
  if (!plain) return sync_fail("CONFIG_SYNC_CRYPTO: authentication failed");
  return std::move(*plain);
}

std::string derive_resource_id(const Key& vault_key, std::string_view content) {
  ResourceIdHash hash(vault_key);
  hash.update(content);
  return hash.finish();
}

// Prefix and key have fixed lengths, 34 and 32 bytes, so content always starts at byte 66 and
// needs no length in front.
ResourceIdHash::ResourceIdHash(const Key& vault_key) {
  hash_.update(kResourceIdPrefix);
  hash_.update(std::string_view(reinterpret_cast<const char*>(vault_key.data()), vault_key.size()));
}

std::string ResourceIdHash::finish() { return digest_hex(hash_.finish()); }

}  // namespace host::config_sync::crypto
