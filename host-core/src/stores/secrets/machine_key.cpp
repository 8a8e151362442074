/*
 * Provides the 32-byte key the secret store encrypts with, drawing it from OpenSSL's random
 * generator on first use. A stat of the key path picks between publishing a new key file and
 * reading the existing one. The returned store keeps a pointer to the file system it was given, so
 * that object must outlive the store.
 */
#include <openssl/rand.h>

#include "core/fs/temporary.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::secrets {
namespace {

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;

Status create_key_file(fs::Filesystem& fs, const std::string& path, const std::array<unsigned char, 32>& key) {
  std::string tmp;
  // Wrapped in a lambda so that every early return still reaches the unlink below; tmp stays empty
  // until a temporary exists.
  auto written = [&]() -> Status {
    auto file = fs::create_temporary(fs, path);
    if (!file) return std::unexpected(file.error());
    tmp = std::move(file->path);
    if (auto st = fs.set_mode(tmp, kFileMode); !st) return st;
    if (auto st = file->file->append(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())); !st)
      return st;
    if (auto st = file->file->sync(); !st) return st;
    if (auto st = file->file->close(); !st) return st;
    // The link fails when a key exists by now: the one already there is never replaced.
    if (auto st = fs.link(tmp, path); !st) return st;
    return fs.sync_dir(fs::parent_of(path));
  }();
  // After a successful link this is only a second name of the key file, so removing it leaves the
  // key in place.
  if (!tmp.empty()) (void)fs.unlink(tmp);
  return written;
}

}  // namespace

Result<SecretStore> load_or_create_machine_key(const std::string& data_dir, fs::Filesystem& fs) {
  SecretStore store;
  store.fs = &fs;
  store.directory = data_dir.empty() ? std::string("secrets") : data_dir + "/secrets";
  if (auto st = fs::create_dirs(fs, store.directory); !st) return std::unexpected(st.error());
  if (auto st = fs.set_mode(store.directory, kFolderMode); !st) return std::unexpected(st.error());
  const std::string path = store.directory + "/.machine-key";
  if (!fs.stat(path).exists) {
    if (RAND_bytes(store.key.data(), static_cast<int>(store.key.size())) != 1)
      return fail("random generator failed");
    if (auto st = create_key_file(fs, path, store.key); !st) return std::unexpected(st.error());
    return store;
  }
  auto bytes = fs.read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  // A wrong length, even an empty file, is an error and never a reason to make a new key, which
  // could not decrypt the secrets already stored.
  if (bytes->size() != store.key.size()) return fail("invalid machine key length");
  std::copy(bytes->begin(), bytes->end(), reinterpret_cast<char*>(store.key.data()));
  if (auto st = fs.set_mode(path, kFileMode); !st) return std::unexpected(st.error());
  return store;
}

}  // namespace host::secrets
