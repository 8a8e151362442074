/*
 * Works on paths as text alone, without looking at the disk. split breaks a path into names and
 * assemble puts names back together; prefix tests, normalising and stripping are built on this
 * pair. The names are views into the string that was split, so that string must outlive them.
 */
#include <vector>

#include "core/fs/under_root.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::tools {
namespace {

struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;  // "." only as a leading component of a relative path
};

// "./a//b/./c" gives ".", "a", "b", "c", while "/a/./b/" gives "a", "b" with absolute set.
Components split(std::string_view path) {
  Components out;
  out.absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    if (!name.empty() && (name != "." || (!out.absolute && out.names.empty()))) out.names.push_back(name);
    i = j + 1;
  }
  return out;
}

std::string assemble(bool absolute, const std::vector<std::string_view>& names) {
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '/';
    out += names[i];
  }
  return out;
}

}  // namespace

std::string_view path_location_name(PathLocation location) {
  switch (location) {
    case PathLocation::workspace:
      return "workspace";
    case PathLocation::scratch:
      return "scratch";
    case PathLocation::outside:
      break;
  }
  return "external";
}

bool is_absolute_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// A ".." is kept as an ordinary name here, so both paths should be normalised beforehand, as
// is_path_within does.
bool path_starts_with(std::string_view root, std::string_view path) {
  // Compared in their plain form (no empty or "." components), so "/a//b/" is "/a/b".
  const Components r = split(root), p = split(path);
  if (r.absolute != p.absolute) return false;
  // The empty relative root holds every relative path.
  if (r.names.empty() && !r.absolute) return true;
  return fs::is_under_root(assemble(p.absolute, p.names), assemble(r.absolute, r.names));
}

// "/a/./b/../../../c" ends as "/c", because the third ".." finds the list already empty. The
// relative path "a/.." ends as the empty string.
std::string normalize_path_lexically(std::string_view path) {
  Components c = split(path);
  std::vector<std::string_view> out;
  for (auto name : c.names) {
    if (name == ".") continue;
    if (name == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(name);
  }
  return assemble(c.absolute, out);
}

// Only joins: a ".." in `path` stays in the result, so containment has to be tested after
// normalising.
std::string join_path(std::string_view root, std::string_view path) {
  if (is_absolute_path(path)) return std::string(path);
  std::string out(root);
  if (path.empty()) return out;
  if (out.empty() || out.back() != '/') out += '/';
  out += path;
  return out;
}

// "/w" and "/w/a/b" give "a/b". Equal paths give an empty string, which is a match and differs
// from nullopt.
std::optional<std::string> strip_path_prefix(std::string_view root, std::string_view path) {
  Components r = split(root), p = split(path);
  // The length test also keeps p.names[i] in range in the loop below.
  if (r.absolute != p.absolute || r.names.size() > p.names.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.names.size(); ++i)
    if (r.names[i] != p.names[i]) return std::nullopt;
  return assemble(false, {p.names.begin() + static_cast<std::ptrdiff_t>(r.names.size()), p.names.end()});
}

bool is_path_within(std::string_view root, std::string_view path) {
  if (!is_absolute_path(path)) return false;
  return path_starts_with(normalize_path_lexically(root), normalize_path_lexically(path));
}

}  // namespace host::tools
