#pragma once
// Whether a path lies at or below a root, read from the text alone: no link is followed and
// nothing is normalised, so both sides must already be in the form the caller compares.
#include <optional>
#include <string_view>

namespace host::fs {

// The part of `path` below `root`: "" for the root itself, none when `path` lies elsewhere.
// "/" holds every absolute path; any other root holds itself and what starts with root + '/',
// so "/a" does not hold "/ab". A trailing slash on `root` is taken as written.
constexpr std::optional<std::string_view> below_root(std::string_view path, std::string_view root) {
  if (path == root) return path.substr(path.size());
  if (root == "/") {
    if (!path.starts_with('/')) return std::nullopt;
    return path.substr(1);
  }
  if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/')
    return path.substr(root.size() + 1);
  return std::nullopt;
}

constexpr bool is_under_root(std::string_view path, std::string_view root) {
  return below_root(path, root).has_value();
}

}  // namespace host::fs
