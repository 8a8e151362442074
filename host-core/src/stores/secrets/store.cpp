/*
 * Encrypts single secrets with AES-256-GCM into files and reads them back. A write runs encrypt,
 * Base64, temporary, replace; a read undoes this and checks the form at each stage before it hands
 * out the value. Both directions depend on the same blob layout, nonce then ciphertext then tag,
 * and on the same hash of the reference to find the file. No state is kept here: key, folder and
 * file system come from the SecretStore.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "core/base/base64.hpp"
#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"
#include "core/fs/temporary.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::secrets {
namespace {

constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// GCM ciphertext is as long as the plain text, so the blob is sized up front: a 5-byte value takes
// 12 + 5 + 16 = 33 bytes, with the ciphertext at 12 and the tag at 17.
Result<std::string> encrypt(const SecretStore& store, std::string_view plain) {
  std::string blob(kNonce + plain.size() + kTag, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  // The nonce is drawn anew on each call because GCM breaks down when one repeats under the same
  // key.
  if (RAND_bytes(out, kNonce) != 1) return fail("encrypt failed: random generator failed");
  auto ctx = new_context();
  int len = 0;
  // The order is fixed: cipher, nonce length, then key and nonce, and the tag exists only after
  // Final. An empty value skips Update and leaves len at 0.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, store.key.data(), out) != 1 ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), out + kNonce, &len, bytes_of(plain), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), out + kNonce + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out + kNonce + plain.size()) != 1)
    return fail("encrypt failed: cipher error");
  return blob;
}

// The blob must hold at least kNonce + kTag bytes, or the unsigned subtraction wraps; read_secret
// checks this before calling. A 33-byte blob gives n = 5.
Result<std::string> decrypt(const SecretStore& store, std::string_view blob) {
  const std::size_t n = blob.size() - kNonce - kTag;
  std::string plain(n, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  auto ctx = new_context();
  int len = 0;
  // Copied because the ctrl call takes a pointer to non-const data.
  std::string tag(blob.substr(kNonce + n));
  // Final compares the tag, so it has to be set before that. Until Final succeeds the bytes in
  // plain are unverified, and on failure they are discarded.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonce, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, store.key.data(), bytes_of(blob)) != 1 ||
      (n > 0 && EVP_DecryptUpdate(ctx.get(), out, &len, bytes_of(blob) + kNonce, static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + len, &len) != 1)
    return fail("decrypt failed: aead authentication failed");
  return plain;
}

}  // namespace

// Hashing turns a reference of any length or characters into 64 hex digits, so a slash in it
// cannot change the folder. With ".bin" the name has 68 characters.
std::string locate_secret_file(const SecretStore& store, std::string_view ref) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes_of(ref), ref.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  name.reserve(68);
  for (unsigned char b : digest) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return store.directory + "/" + name + ".bin";
}

Result<std::optional<std::string>> read_secret(const SecretStore& store, std::string_view ref) {
  const std::string path = locate_secret_file(store, ref);
  if (!store.fs->stat(path).exists) return std::optional<std::string>();
  auto text = store.fs->read_file(path);
  if (!text) return std::unexpected(text.error());
  if (!base::is_valid_utf8(*text)) return fail("stream did not contain valid UTF-8");
  // The file is ASCII; white space around the text is tolerated, inside it is not.
  const std::string_view body = base::trim_ascii(*text);
  auto blob = base::base64_decode(body);
  if (!blob) return fail("decode secret blob");
  // Up to 12 bytes there is nothing after the nonce; 13 to 27 bytes cannot hold a whole tag. The
  // smallest blob let through has 28 bytes and stands for an empty value.
  if (blob->size() <= kNonce) return fail("secret blob too short");
  if (blob->size() < kNonce + kTag) return fail("decrypt failed: aead authentication failed");
  auto plain = decrypt(store, *blob);
  if (!plain) return std::unexpected(plain.error());
  if (!base::is_valid_utf8(*plain)) return fail("invalid utf-8 sequence in secret value");
  return std::optional<std::string>(std::move(*plain));
}

bool has_secret(const SecretStore& store, std::string_view ref) {
  return store.fs->stat(locate_secret_file(store, ref)).exists;
}

Result<std::string> write_secret(const SecretStore& store, std::string_view ref, std::string_view value) {
  auto blob = encrypt(store, value);
  if (!blob) return std::unexpected(blob.error());
  const std::string path = locate_secret_file(store, ref);
  const std::string text = base::base64_encode(*blob);
  std::string tmp;
  auto written = [&]() -> Status {
    auto file = fs::create_temporary(*store.fs, path);
    if (!file) return std::unexpected(file.error());
    tmp = std::move(file->path);
    // Restricted before a byte is written.
    if (auto st = store.fs->set_mode(tmp, 0600); !st) return st;
    if (auto st = file->file->append(text); !st) return st;
    return fs::replace_with_temporary(*store.fs, *file->file, tmp, path);
  }();
  // tmp is empty when the temporary could not be created, and then there is nothing to clean up.
  if (!written) {
    if (!tmp.empty()) (void)store.fs->unlink(tmp);
    return std::unexpected(written.error());
  }
  return std::string(kBackend);
}

Status delete_secret(const SecretStore& store, std::string_view ref) {
  const std::string path = locate_secret_file(store, ref);
  // The entry itself is looked at, not what a link points to, so a link whose target is gone is
  // still removed.
  if (!store.fs->stat(path, false).exists) return {};
  return store.fs->unlink(path);
}

}  // namespace host::secrets
