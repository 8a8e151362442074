/*
 * Decides from names and paths alone which files tools must refuse and which a walk skips; it
 * never touches the disk. The path tests reduce a path to its last component plus a flag for the
 * Git object store, then apply the name test. The class for runs of paths gives the same answers
 * but remembers the folder's share of the work between calls, so one object must not be used by
 * two threads at once.
 */
#include "tools/denylist/denylist.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"

namespace host::tools {
namespace {

// id_dsa, id_ecdsa and the `_sk` security-key files are private keys as much as id_rsa.
constexpr std::array<std::string_view, 6> kDeniedNames = {".env",   "id_rsa",   "id_ed25519", "credentials.json",
                                                          "id_dsa", "id_ecdsa"};
// Kept in lower case, like the other denied names and suffixes, because they are compared with a
// folded name.
constexpr std::array<std::string_view, 4> kDeniedExtensions = {".pem", ".key", ".p12", ".pfx"};
constexpr std::array<std::string_view, 3> kEnvTemplateSuffixes = {".example", ".sample", ".template"};

constexpr std::array<std::string_view, 15> kIgnoredDirNames = {
    "node_modules", "dist",          "build",       ".target",  "target", ".venv",  "venv", "__pycache__",
    ".pytest_cache", ".mypy_cache", "coverage",    ".turbo",   ".next",  ".cache", ".git"};


bool has_suffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

bool is_denied_file_name(std::string_view name) {
  // Loses nothing: the shortest name that can match is `.env` with four characters, as a bare
  // `_sk` is not meant to match.
  if (name.size() < 4) return false;
  const std::string lower = base::ascii_lower(name);
  const std::string_view n = lower;
  if (std::ranges::find(kDeniedNames, n) != kDeniedNames.end()) return true;
  // Decides at once for this family: `.env.local` is denied, while `.env.example` and
  // `.env.prod.sample` are let through as templates.
  if (n.starts_with(".env.")) {
    return std::ranges::none_of(kEnvTemplateSuffixes, [&](std::string_view s) { return has_suffix(n, s); });
  }
  for (std::string_view ext : kDeniedExtensions) {
    // Something must stand before the extension: `a.pem` is denied, a file named just `.pem` is
    // not.
    if (n.size() > ext.size() && has_suffix(n, ext)) return true;
  }
  return has_suffix(n, "_sk");
}

namespace {

// A path's last component (empty and "." parts passed over), and whether the path lies in,
// or is, a .git/objects store.
struct PathParts {
  // A view into the path that was parsed, valid only as long as that text.
  std::string_view last;
  bool in_store = false;
};

PathParts parts_of(std::string_view path) {
  PathParts out;
  std::string_view previous;
  std::size_t start = 0;
  // `<=` lets an empty path or one ending in a slash take a last round with an empty part, which
  // is skipped; start then becomes size + 1 and the loop ends.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      // `previous` skips empty and "." parts too, so `.git//objects` and `.git/./objects/ab` both
      // count. On this return `last` still holds `.git`, so callers must look at in_store first.
      if (previous == ".git" && part == "objects") {
        out.in_store = true;
        return out;
      }
      previous = part;
      out.last = part;
    }
    start = end + 1;
  }
  return out;
}

bool is_denied_name(std::string_view name) {
  return !name.empty() && base::is_valid_utf8(name) && is_denied_file_name(name);
}

}  // namespace

bool is_denied_path(std::string_view path) {
  const PathParts parts = parts_of(path);
  return parts.in_store || is_denied_name(parts.last);
}

bool DeniedPaths::denied(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return is_denied_path(path);
  const std::string_view name = path.substr(slash + 1);
  // With `a/.env/` or `a/.env/.` the real last component sits in the folder part, so the whole
  // path is parsed.
  if (name.empty() || name == ".") return is_denied_path(path);
  const std::string_view folder = path.substr(0, slash);
  // known_ tells an unused cache from one that holds the empty folder, which is what `/x` has.
  if (!known_ || folder != folder_) {
    const PathParts parts = parts_of(folder);
    folder_.assign(folder);
    known_ = true;
    in_store_ = parts.in_store;
    git_folder_ = parts.last == ".git";
  }
  // The folder `r/.git` is not in the store itself, but its child `objects` is the store; hence
  // the second test.
  return in_store_ || (git_folder_ && name == "objects") || is_denied_name(name);
}

hashline::ToolError workspace_path_denied_error(std::string_view path_as_given) {
  return hashline::ToolError{"WORKSPACE_PATH_DENIED",
                   std::string(path_as_given) +
                       " is blocked by the workspace security denylist (private keys, .env files, and credential "
                       "bundles are never exposed to tools)"};
}

bool is_multiply_linked(bool is_regular_file, std::uint64_t links) { return is_regular_file && links > 1; }

hashline::ToolError hard_link_denied_error(std::string_view path_as_given, std::uint64_t links) {
  return hashline::ToolError{"WORKSPACE_PATH_DENIED",
                             std::string(path_as_given) + " is blocked by the workspace security denylist (the file has " +
                                 std::to_string(links) +
                                 " hard links, and its other names, which could be a private key or .env file, cannot "
                                 "be checked)"};
}

bool is_default_ignored_name(std::string_view dir_name) {
  return std::ranges::find(kIgnoredDirNames, dir_name) != kIgnoredDirNames.end();
}

std::span<const std::string_view> default_ignored_names() { return kIgnoredDirNames; }

// Case counts here, unlike in the denylist. `a.log` is skipped; a file named just `.log` is too
// short and stays.
bool is_default_ignored_file_name(std::string_view file_name) {
  return file_name == ".DS_Store" || (file_name.size() >= 5 && has_suffix(file_name, ".log"));
}

}  // namespace host::tools
