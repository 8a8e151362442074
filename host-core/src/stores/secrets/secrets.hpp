#pragma once
// The encrypted secret store: one file per secret in the data folder's "secrets" folder,
// named by the SHA-256 of its reference, holding the Base64 of a fresh 12-byte nonce, the
// AES-256-GCM ciphertext and its tag under the 32-byte machine key ".machine-key".
// Values never leave this module except to the caller that asked for them.
// The store lives in the HostState and is used under its lock. Every secret file is
// replaced through a temporary; the key file is created once and never rewritten.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::secrets {

inline constexpr std::string_view kBackend = "file_fallback";

struct SecretStore {
  std::string directory;                 // <data dir>/secrets
  std::array<unsigned char, 32> key{};   // held for the life of the process
  fs::Filesystem* fs = &fs::real();
};

// Creates the folder (0700, tightened when it exists), then reads the key or creates it.
// A new key appears only whole: it is written to a flushed temporary that is then linked
// under the key's name, which fails when another process made one in the meantime.
Result<SecretStore> load_or_create_machine_key(const std::string& data_dir, fs::Filesystem& fs = fs::real());

// The path of the reference's file; touches nothing.
std::string locate_secret_file(const SecretStore& store, std::string_view ref);

// None when no file exists under the reference.
Result<std::optional<std::string>> read_secret(const SecretStore& store, std::string_view ref);

bool has_secret(const SecretStore& store, std::string_view ref);

// The backend name ("file_fallback"). The file (0600) is replaced through a temporary.
Result<std::string> write_secret(const SecretStore& store, std::string_view ref, std::string_view value);

// Nothing to remove is no failure.
Status delete_secret(const SecretStore& store, std::string_view ref);

}  // namespace host::secrets
