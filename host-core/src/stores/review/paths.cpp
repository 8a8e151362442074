/*
 * Finds out where a path really leads and whether that lies inside a workspace. Normalising works
 * on the text alone; weakly_canonical then lets the filesystem resolve the part that exists and
 * puts the missing rest back on. check_path_in_root compares two such results, so both sides have
 * their links resolved before the prefix test.
 */
#include "stores/review/paths.hpp"

#include <vector>

#include "core/base/utf8.hpp"

namespace host::review {
namespace {

bool is_within(const std::string& root, const std::string& path) {
  if (root == "/") return !path.empty() && path[0] == '/';
  // The character after the root has to be a slash: "/work" contains "/work/a" but not
  // "/workshop".
  return path == root || (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// The part of `path` below `root`, when it lies under it.
std::optional<std::string> relative_to(std::string root, const std::string& path) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!is_within(root, path)) return std::nullopt;
  if (path.size() == root.size()) return std::string();
  return path.substr(root == "/" ? 1 : root.size() + 1);
}

std::string join(const std::string& root, std::string_view path) {
  if (!path.empty() && path[0] == '/') return std::string(path);
  return root + "/" + std::string(path);
}

}  // namespace

std::string normalize_path(std::string_view path) {
  const bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      // ".." cancels the name before it. With nothing to cancel, a relative path keeps it
      // ("../../a" stays as it is) and an absolute one drops it ("/../a" becomes "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

Result<std::string> weakly_canonical(const std::string& absolute, fs::Filesystem& fs) {
  std::string current = normalize_path(absolute);
  std::string tail;
  for (;;) {
    auto canon = fs.canonical(current);
    // When the walk ends at "/", the tail already starts with a slash, and joining the two would
    // give "//a".
    if (canon) return *canon == "/" && !tail.empty() ? tail : *canon + tail;
    // The entry itself is looked at, so a dangling link counts as existing and ends in an error.
    // Otherwise its name would move into the tail as if nothing stood there.
    if (fs.stat(current, false).exists || current == "/" || current.find('/') == std::string::npos) {
      return std::unexpected(canon.error());
    }
    std::size_t slash = current.find_last_of('/');
    // For "/w/new/a.txt" where only "/w" exists, the tail grows from "/a.txt" to "/new/a.txt"
    // while `current` shrinks to "/w", which then resolves.
    tail = current.substr(slash) + tail;
    current = slash == 0 ? "/" : current.substr(0, slash);
  }
}

Result<std::string> check_path_in_root(const std::string& root, std::string_view path, fs::Filesystem& fs) {
  auto canon_root = weakly_canonical(root, fs);
  if (!canon_root) return canon_root;
  auto target = weakly_canonical(join(root, path), fs);
  if (!target) return target;
  if (!is_within(*canon_root, *target)) {
    return fail("PATH_OUTSIDE_WORKSPACE: path is outside the workspace: " + base::path_text(path));
  }
  return target;
}

std::string display_path(const std::string& workspace, const std::string& target, fs::Filesystem& fs) {
  std::optional<std::string> rel;
  if (auto canon = fs.canonical(workspace)) rel = relative_to(*canon, target);
  if (!rel) rel = relative_to(workspace, target);
  std::string text = base::path_text(rel ? *rel : target);
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

}  // namespace host::review
