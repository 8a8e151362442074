/*
 * Resolves a requested path against the disk and approves it only if it stays in a permitted root.
 * check_in_root does the central work: it canonicalises the root, tests the joined path as text,
 * resolves it through canonicalize_with_hop_limit and tests the result again.
 * resolve_workspace_path runs that for the workspace and then for the second root, and
 * resolve_tool_path adds the optional way out of both. Errors are passed up as text, and the exact
 * outside-workspace text steers the last step.
 */
#include <vector>

#include "tools/path_guard/path_guard.hpp"

namespace host::tools {
namespace {

constexpr std::string_view kCanonicalizeFailed = "path canonicalize failed: ";

// "/a/b" gives "/a", "/a" gives "/" and "a" gives the empty string; "/" and the empty string have
// no parent, which ends the upward walk in canonicalize_with_hop_limit.
std::optional<std::string> parent_path(const std::string& path) {
  if (path.empty() || path == "/") return std::nullopt;
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  return path.substr(0, slash);
}

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// `missing` was filled from the deepest name upwards, so it is read backwards: "/w" with {"c",
// "b", "a"} becomes "/w/a/b/c".
std::string append_missing(std::string base, const std::vector<std::string>& missing) {
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) base = join_path(base, *it);
  return base;
}

}  // namespace

GuardResult<std::string> canonicalize_path(fs::Filesystem& fs, const std::string& path) {
  auto canonical = fs.canonical(path);
  if (!canonical) return std::unexpected(fs::os_error_text(canonical.error()));
  return std::move(*canonical);
}

GuardResult<std::string> canonicalize_with_hop_limit(fs::Filesystem& fs, const std::string& path) {
  // The system would cut the name at the NUL and resolve some other, shorter path.
  if (path.find('\0') != std::string::npos)
    return std::unexpected(std::string(kCanonicalizeFailed) + "file name contained an unexpected NUL byte");
  std::string current = path;
  for (int hops = 0;; ++hops) {
    // Passes 0 to 31 may run, so dangling links that lead to one another end in an error instead
    // of looping forever.
    if (hops >= kMaxSymlinkHops) return std::unexpected(std::string(kCanonicalizeFailed) + "too many symlink hops");
    std::vector<std::string> missing;
    std::string ancestor = current;
    // The link itself is examined, not its target, so a dangling link counts as existing and stops
    // the walk. Skipping over it as a missing name would hide where it leads.
    while (!fs.stat(ancestor, false).exists) {
      auto parent = parent_path(ancestor);
      std::string name = last_component(ancestor);
      if (!parent || name.empty()) break;
      missing.push_back(std::move(name));
      ancestor = std::move(*parent);
    }
    auto info = fs.stat(ancestor, false);
    if (info.exists && info.is_symlink && !fs.stat(ancestor, true).exists) {
      // A dangling link: the OS cannot resolve it, so follow its target by hand.
      auto target = fs.read_link(ancestor);
      if (!target) return std::unexpected(std::string(kCanonicalizeFailed) + fs::os_error_text(target.error()));
      // A relative target counts from the folder that holds the link. If "/w/l" points to "../x"
      // and "f" is missing below it, the next pass starts from "/x/f", which the caller's second
      // containment test can then reject.
      std::string next = is_absolute_path(*target) ? *target : join_path(parent_path(ancestor).value_or("/"), *target);
      current = normalize_path_lexically(append_missing(std::move(next), missing));
      continue;
    }
    auto canonical = fs.canonical(ancestor);
    if (!canonical) return std::unexpected(std::string(kCanonicalizeFailed) + fs::os_error_text(canonical.error()));
    return append_missing(std::move(*canonical), missing);
  }
}

namespace {

// check_path_in_root, with the canonical root it held.
GuardResult<ResolvedPath> check_in_root(fs::Filesystem& fs, const std::string& root, const std::string& path,
                                        PathLocation location) {
  auto canonical_root = canonicalize_path(fs, root);
  if (!canonical_root) return std::unexpected("workspace canonicalize failed: " + canonical_root.error());
  // Joined onto the canonical root so that both sides of the test have links in the root resolved.
  // An absolute path is not changed by the join and must already be spelled below that canonical
  // root.
  std::string normalized = normalize_path_lexically(join_path(*canonical_root, path));
  if (!path_starts_with(*canonical_root, normalized)) return std::unexpected(std::string(kPathOutsideWorkspace));
  auto resolved = canonicalize_with_hop_limit(fs, normalized);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // The text test above cannot see links, so a link inside the root that leads elsewhere is caught
  // only here.
  if (!path_starts_with(*canonical_root, *resolved)) return std::unexpected(std::string(kPathOutsideWorkspace));
  return ResolvedPath{std::move(*resolved), location, std::move(*canonical_root)};
}

}  // namespace

fs::Beneath ResolvedPath::beneath() const {
  if (auto at = fs::beneath(root, path)) return *at;
  // Not reached for a path the guard gave; naming it from "/" still refuses every link.
  return fs::beneath("/", path).value_or(fs::Beneath{"/", ""});
}

GuardResult<std::string> check_path_in_root(fs::Filesystem& fs, const std::string& root, const std::string& path) {
  auto checked = check_in_root(fs, root, path, PathLocation::workspace);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(checked->path);
}

GuardResult<std::string> resolve_under_root(fs::Filesystem& fs, const std::string& root, const std::string& path) {
  auto canonical_root = canonicalize_path(fs, root);
  if (!canonical_root) return std::unexpected("workspace canonicalize failed: " + canonical_root.error());
  return canonicalize_with_hop_limit(fs, normalize_path_lexically(join_path(*canonical_root, path)));
}

GuardResult<ResolvedPath> resolve_workspace_path(fs::Filesystem& fs, const std::string& workspace_root,
                                                 const std::optional<std::string>& second_root,
                                                 const std::string& path) {
  auto in_workspace = check_in_root(fs, workspace_root, path, PathLocation::workspace);
  if (in_workspace) return in_workspace;
  if (second_root && is_absolute_path(path)) {
    // The path is tried as written first. If the second root "/s" is a link to "/data/s", then
    // "/s/a" fails this test, but the remainder "a" is joined as "/data/s/a" and can pass.
    if (auto in_second = check_in_root(fs, *second_root, path, PathLocation::scratch)) return in_second;
    // The second root may itself be reached through a link: try the part below it as written.
    auto rest = strip_path_prefix(normalize_path_lexically(*second_root), normalize_path_lexically(path));
    if (rest) {
      if (auto in_second = check_in_root(fs, *second_root, *rest, PathLocation::scratch)) return in_second;
    }
  }
  // The workspace's error is reported even when the second root failed for another reason, and
  // resolve_tool_path depends on that text.
  return std::unexpected(std::move(in_workspace.error()));
}

GuardResult<ResolvedPath> resolve_tool_path(fs::Filesystem& fs, const std::string& workspace_root,
                                            const std::optional<std::string>& second_root, const std::string& path,
                                            bool allow_outside) {
  auto resolved = resolve_workspace_path(fs, workspace_root, second_root, path);
  // Only a containment failure may continue to the outside route; a missing workspace or too many
  // links remains an error even when outside paths are allowed.
  if (resolved || !allow_outside || resolved.error() != kPathOutsideWorkspace) return resolved;
  auto outside = resolve_under_root(fs, workspace_root, path);
  if (!outside) return std::unexpected(std::move(outside.error()));
  return ResolvedPath{std::move(*outside), PathLocation::outside, "/"};
}

}  // namespace host::tools
