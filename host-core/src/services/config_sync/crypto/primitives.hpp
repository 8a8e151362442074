#pragma once
// The cryptographic primitives configuration sync is built from, each a thin call into
// OpenSSL or libargon2: SHA-256, AES-256-GCM, the secure random generator and Argon2id.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/digest.hpp"
#include "core/error/error.hpp"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace host::config_sync::crypto {

using Key = std::array<unsigned char, 32>;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// Overwrites memory that held key material, so it does not linger after use.
void wipe(void* data, std::size_t size);
inline void wipe(Key& key) { wipe(key.data(), key.size()); }
inline void wipe(std::string& bytes) { wipe(bytes.data(), bytes.size()); }

// A key that is wiped when it goes out of scope.
struct WipedKey {
  Key bytes{};
  WipedKey() = default;
  WipedKey(const WipedKey&) = default;
  WipedKey& operator=(const WipedKey&) = default;
  ~WipedKey() { wipe(bytes); }
};

std::array<unsigned char, 32> sha256(std::string_view bytes);

// SHA-256 fed piece by piece, so a digest over a key and a large content needs no joined copy.
// The working state is cleansed when it is freed.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::array<unsigned char, 32> finish();

 private:
  ::evp_md_ctx_st* ctx_;
};
// Lower-case hex of the SHA-256 of a text; made for many small texts (entity digests).
std::string sha256_hex(std::string_view bytes);
// The 64 lower-case hexadecimal digits of a SHA-256 digest, written into a text sized once.
std::string digest_hex(const std::array<unsigned char, 32>& digest);
using base::to_hex;

// `size` bytes from the operating system's cryptographic generator; none when it fails.
std::optional<std::string> random_bytes(std::size_t size);

// Ciphertext followed by the 16-byte tag; none when the cipher refuses.
std::optional<std::string> aes256gcm_seal(const Key& key, std::string_view nonce, std::string_view aad,
                                          std::string_view plaintext);
// The plaintext of ciphertext-and-tag; none when it does not authenticate.
std::optional<std::string> aes256gcm_open(const Key& key, std::string_view nonce, std::string_view aad,
                                          std::string_view sealed);

// Argon2id, version 0x13, 32 bytes of output; a failure carries libargon2's own text.
// `secret` and `associated` are empty for vault keys (they exist for the reference vectors).
Result<Key> argon2id(std::string_view password, std::string_view salt, std::uint32_t memory_kib,
                     std::uint32_t iterations, std::uint32_t lanes, std::string_view secret = {},
                     std::string_view associated = {});

}  // namespace host::config_sync::crypto
