/*
 * Locates, reads, replaces and removes instruction files, looking at the path itself first so that
 * a symbolic link is noticed instead of followed. Reading treats a link as no file at all, while
 * replacing and removing refuse it with an error. New text goes into a temporary file that then
 * takes the place of the old one, so a failed write leaves the old content in place.
 */
#include "services/config_sync/domains_capture/instruction_files.hpp"
#include "core/fs/temporary.hpp"

#include "core/base/home.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "services/config_sync/crypto/failure.hpp"

namespace host::config_sync::domains_capture {
namespace {

bool is_blank(std::string_view text) { return base::trim(text).empty(); }

std::unexpected<Error> linked() { return sync_fail("CONFIG_SYNC_INVALID: instruction file is a symbolic link"); }

}  // namespace

std::optional<std::string> global_instruction_path() {
  auto home = base::home_folder();
  if (!home) return std::nullopt;
  return *home + "/.kiv/agent/" + std::string(kInstructionFileName);
}

Result<std::string> require_global_instruction_path() {
  auto path = global_instruction_path();
  if (!path) return sync_fail("CONFIG_SYNC_INVALID: home directory is unavailable");
  return std::move(*path);
}

Result<std::optional<std::string>> read_instruction_file(const std::string& path, fs::Filesystem& fs) {
  const auto info = fs.stat(path, false);
  if (!info.exists || info.is_dir || info.is_symlink) return std::nullopt;
  auto bytes = fs.read_file(path, false);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked before the blank test, so bytes that are not UTF-8 are reported as a failure and not
  // taken for text.
  if (!base::is_valid_utf8(*bytes)) return sync_fail("CONFIG_SYNC_INVALID: instruction file is not UTF-8");
  if (is_blank(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

Status replace_instruction_file(const std::string& path, std::string_view text, fs::Filesystem& fs) {
  if (fs.stat(path, false).is_symlink) return linked();
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return sync_fail("CONFIG_SYNC_INVALID: instruction path has no parent");
  // For "/AGENTS.md" the part before the slash is empty, so the root is named outright;
  // "/a/b/AGENTS.md" gives "/a/b".
  const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
  if (auto made = fs::create_dirs(fs, folder); !made) return made;
  const std::string name = path.substr(slash + 1);
  if (name.empty() || !base::is_valid_utf8(name)) return sync_fail("CONFIG_SYNC_INVALID: instruction path is invalid");

  auto file = fs::create_temporary(fs, path);
  if (!file) return std::unexpected(file.error());
  const std::string tmp = std::move(file->path);
  // From here on the temporary file exists, so both failure paths unlink it; the result of that
  // unlink is ignored in order to report the first error.
  if (auto st = file->file->append(text); !st) {
    (void)fs.unlink(tmp);
    return st;
  }
  if (auto st = fs::replace_with_temporary(fs, *file->file, tmp, path); !st) {
    (void)fs.unlink(tmp);
    return sync_fail("CONFIG_SYNC_IO: replace instruction file: " + fs::os_error_text(st.error()));
  }
  return {};
}

Status remove_instruction_file(const std::string& path, fs::Filesystem& fs) {
  const auto info = fs.stat(path, false);
  if (!info.exists) return {};
  if (info.is_symlink) return linked();
  if (info.is_dir) return {};
  return fs.unlink(path);
}

}  // namespace host::config_sync::domains_capture
