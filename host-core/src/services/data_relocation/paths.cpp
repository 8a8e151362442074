/*
 * Maps a path in the old folder to the same place under the new root, and finds such paths inside
 * JSON. rewrite_path compares whole components instead of raw text, and rewrite_json_paths hands
 * it only values whose member names are listed here. Text that does not match is left alone
 * without an error. The two checks at the end separate an absent file or folder from something
 * else under its name.
 */
#include <array>
#include <vector>

#include "services/data_relocation/data_relocation.hpp"

namespace host::data_relocation {
namespace {

// Components of an absolute path: repeated separators and "." components fall away.
std::vector<std::string_view> components(std::string_view path) {
  // The views point into the caller's text and must not outlive it. "/old//a/./b" gives old, a, b.
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The components of `path` after those of `root`, or none when root is not a prefix.
std::optional<std::vector<std::string_view>> strip_root(const std::vector<std::string_view>& path,
                                                        std::string_view root) {
  const auto prefix = components(root);
  // Keeps the loop below from reading past the end of path. Under the root /old, "/old2/a" fails
  // because old2 is not old, and "/old" itself gives an empty list, which still counts as a match.
  if (prefix.size() > path.size()) return std::nullopt;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != path[i]) return std::nullopt;
  return std::vector<std::string_view>(path.begin() + static_cast<std::ptrdiff_t>(prefix.size()), path.end());
}

// Names whose text value is one path.
constexpr std::array<std::string_view, 11> kPathMembers = {
    "ref", "cwd", "path", "filePath", "scratchDir", "sourcePath", "projectPath", "primaryPath", "workspacePath",
    "attachmentsDir", "scratchReportPath"};
// Names whose value is a list of paths.
constexpr std::array<std::string_view, 3> kPathListMembers = {"paths", "detachedPaths", "openProjectPaths"};
// Names whose value is free text or code that may only mention a path: left alone.
constexpr std::array<std::string_view, 10> kOpaqueMembers = {"env",     "text",    "code",     "prompt",     "content",
                                                             "summary", "command", "markdown", "inlinePath", "instructions"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool rewrite_text(const RelocationRoots& roots, nlohmann::json& value) {
  if (!value.is_string()) return false;
  auto moved = rewrite_path(roots, value.get_ref<const std::string&>());
  if (!moved) return false;
  value = std::move(*moved);
  return true;
}

}  // namespace

std::optional<std::string> rewrite_path(const RelocationRoots& roots, std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  const auto parts = components(path);
  // A ".." could lead back out of the root after the prefix has matched, so such a path is not
  // rewritten.
  for (auto part : parts)
    if (part == "..") return std::nullopt;
  auto rest = strip_root(parts, roots.old_root);
  // Stored paths may spell the old root as typed or with its links resolved, so the second form is
  // tried when the first does not match.
  if (!rest) rest = strip_root(parts, roots.old_root_canonical);
  if (!rest) return std::nullopt;
  std::string out = roots.new_root;
  // With /new as the new root, "/old/a//b" becomes "/new/a/b".
  if (!out.ends_with('/')) out += '/';
  for (std::size_t i = 0; i < rest->size(); ++i) {
    if (i) out += '/';
    out += (*rest)[i];
  }
  return out;
}

// A listed member is not searched any deeper: an object under "path" stays as it is. A string that
// is the document itself or sits in an unlisted array is not rewritten either, since no name marks
// it as a path.
bool rewrite_json_paths(const RelocationRoots& roots, nlohmann::json& value) {
  bool changed = false;
  if (value.is_array()) {
    // The |= makes the call for each item; a short-circuiting || would stop rewriting after the
    // first change.
    for (auto& item : value) changed |= rewrite_json_paths(roots, item);
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& name = it.key();
      if (listed(kPathMembers, name)) {
        changed |= rewrite_text(roots, it.value());
      } else if (listed(kPathListMembers, name)) {
        if (it.value().is_array())
          for (auto& item : it.value()) changed |= rewrite_text(roots, item);
      } else if (!listed(kOpaqueMembers, name)) {
        changed |= rewrite_json_paths(roots, it.value());
      }
    }
  }
  return changed;
}

Result<bool> is_regular_file(fs::Filesystem& fs, const std::string& path) {
  const fs::FileInfo info = fs.stat(path, false);
  if (!info.exists) return false;
  if (!info.is_file) return fail("relocation metadata is not a regular file");
  return true;
}

Result<bool> is_regular_directory(fs::Filesystem& fs, const std::string& path) {
  const fs::FileInfo info = fs.stat(path, false);
  if (!info.exists) return false;
  if (!info.is_dir) return fail("relocation metadata directory is not a regular directory");
  return true;
}

}  // namespace host::data_relocation
