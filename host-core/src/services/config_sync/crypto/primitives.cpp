// The one-call SHA256() and every EVP digest init look the algorithm up among the providers,
// which costs about as much as hashing a small text; the plain SHA-256 calls do not, and use
// the same processor instructions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "services/config_sync/crypto/primitives.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace host::config_sync::crypto {
namespace {

// Lets unique_ptr free the cipher context on every early return in seal and open.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory that is about to be freed may be
// removed by the compiler. An empty buffer is skipped, so its pointer is not used.
void wipe(void* data, std::size_t size) {
  if (size != 0) OPENSSL_cleanse(data, size);
}

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  std::array<unsigned char, 32> out{};
  SHA256(bytes_of(bytes), bytes.size(), out.data());
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  SHA256_CTX ctx;
  std::array<unsigned char, SHA256_DIGEST_LENGTH> out;
  SHA256_Init(&ctx);
  SHA256_Update(&ctx, bytes.data(), bytes.size());
  SHA256_Final(out.data(), &ctx);
  return digest_hex(out);
}

// Each byte gives two digits, high half first: 0xa7 at index 1 puts 'a' at out[2] and '7' at
// out[3]. The digits come from a lower-case table, so equal digests give equal texts.
std::string digest_hex(const std::array<unsigned char, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(64, '\0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

// A null ctx_ is the only mark of failure, and it lasts: update() then does nothing and finish()
// aborts. Callers can therefore feed pieces without checking each call.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only a failed allocation makes this or update() fail; finish() then stops the process.
  if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

// ctx_ may be null here after a failure; EVP_MD_CTX_free accepts that.
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

// An empty piece is skipped and leaves the digest unchanged. How the input is cut does not matter:
// "ab" then "c" gives the digest of "abc".
void Sha256::update(std::string_view bytes) {
  if (ctx_ && !bytes.empty() && EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

// Call this once, after the last update(): finalizing ends the digest, and nothing here starts the
// context again.
std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int size = 0;
  // Only an allocation can fail here; an id made of zeros would name the wrong content.
  if (!ctx_ || EVP_DigestFinal_ex(ctx_, out.data(), &size) != 1 || size != out.size()) std::abort();
  return out;
}

std::optional<std::string> random_bytes(std::size_t size) {
  std::string out(size, '\0');
  // Only a return of exactly 1 counts as success, since RAND_bytes reports failure as 0 or -1. The
  // zero-filled buffer is then dropped, so it can't pass for random bytes.
  if (size != 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1)
    return std::nullopt;
  return out;
}

// The caller supplies the nonce and must not use one twice with the same key, because a repeat
// breaks both the secrecy and the authentication of GCM. The nonce is not part of the result, so
// the caller has to store it as well.
std::optional<std::string> aes256gcm_seal(const Key& key, std::string_view nonce, std::string_view aad,
                                          std::string_view plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || nonce.size() != kNonceBytes) return std::nullopt;
  // Setup order matters: first the cipher, then the nonce length, then key and nonce together. The
  // nonce is read with the length in force at that moment.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return std::nullopt;
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1) return std::nullopt;
  int len = 0;
  // A null output pointer marks the bytes as associated data: they count towards the tag but are
  // not written out. They must go in before the first plaintext byte.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  // Sized once for ciphertext and tag, as GCM adds no padding: 5 bytes of plaintext give 21, with
  // the tag from offset 5. An empty plaintext gives the 16 tag bytes alone.
  std::string out(plaintext.size() + kTagBytes, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t done = 0;
  // EVP lengths are int: feed a big plaintext in slices.
  constexpr std::size_t kSlice = 1u << 30;
  while (done < plaintext.size()) {
    std::size_t n = std::min(kSlice, plaintext.size() - done);
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &len, bytes_of(plaintext) + done, static_cast<int>(n)) != 1)
      return std::nullopt;
    done += static_cast<std::size_t>(len);
  }
  if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &len) != 1) return std::nullopt;
  // The tag exists only after the final call, so it is fetched last.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), dst + plaintext.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> aes256gcm_open(const Key& key, std::string_view nonce, std::string_view aad,
                                          std::string_view sealed) {
  // Anything shorter than a tag is refused here, so the subtraction that gives the body length
  // can't wrap around. Exactly 16 bytes is valid input and stands for an empty plaintext.
  if (nonce.size() != kNonceBytes || sealed.size() < kTagBytes) return std::nullopt;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1)
    return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1) return std::nullopt;
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(aad), static_cast<int>(aad.size())) != 1)
    return std::nullopt;
  const std::size_t body = sealed.size() - kTagBytes;
  std::string out(body, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  std::size_t done = 0;
  constexpr std::size_t kSlice = 1u << 30;
  while (done < body) {
    std::size_t n = std::min(kSlice, body - done);
    // What has been decrypted so far is not yet authenticated, so it is wiped before the failure
    // is reported.
    if (EVP_DecryptUpdate(ctx.get(), dst + done, &len, bytes_of(sealed) + done, static_cast<int>(n)) != 1) {
      wipe(out);
      return std::nullopt;
    }
    done += static_cast<std::size_t>(len);
  }
  // A copy, because the control call takes a non-const pointer and the sealed input is read-only.
  std::array<unsigned char, kTagBytes> tag{};
  std::copy_n(bytes_of(sealed) + body, kTagBytes, tag.begin());
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds the buffer holds unverified plaintext, so a mismatch wipes it and the caller gets
  // nothing.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), dst + done, &len) != 1) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

Result<Key> argon2id(std::string_view password, std::string_view salt, std::uint32_t memory_kib,
                     std::uint32_t iterations, std::uint32_t lanes, std::string_view secret,
                     std::string_view associated) {
  Key out{};
  // The context form, not argon2id_hash_raw: it is the one that takes a secret and
  // associated data, and the reference vectors use both.
  argon2_context ctx{};
  // The context has non-const pointers, hence the casts. The library clears the password or secret
  // only when flags ask for it, and the default flags don't, so the caller's buffers stay as they
  // were and wiping them is the caller's task.
  ctx.out = out.data();
  ctx.outlen = static_cast<uint32_t>(out.size());
  ctx.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<uint32_t>(password.size());
  ctx.salt = reinterpret_cast<uint8_t*>(const_cast<char*>(salt.data()));
  ctx.saltlen = static_cast<uint32_t>(salt.size());
  ctx.secret = reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data()));
  ctx.secretlen = static_cast<uint32_t>(secret.size());
  ctx.ad = reinterpret_cast<uint8_t*>(const_cast<char*>(associated.data()));
  ctx.adlen = static_cast<uint32_t>(associated.size());
  ctx.t_cost = iterations;
  ctx.m_cost = memory_kib;
  // Lanes are part of the computation and change the key; threads only decide how many lanes run
  // at once. Changing memory, iterations or lanes gives a different key for the same password.
  ctx.lanes = lanes;
  ctx.threads = lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    wipe(out);
    return std::unexpected(Error(argon2_error_message(rc)));
  }
  return out;
}

}  // namespace host::config_sync::crypto
