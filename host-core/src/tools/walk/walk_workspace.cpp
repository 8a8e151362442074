#include "tools/walk/walk_workspace.hpp"

#include <algorithm>

#include "core/base/utf8.hpp"
#include "core/fs/under_root.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/walk.hpp"

namespace host::tools {
namespace {

std::string_view next_component(std::string_view& rest) {
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::size_t end = rest.find('/');
  std::string_view part = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return part;
}

bool filter_matches(const GlobMatcher& filter, std::string_view text) {
  if (base::is_valid_utf8(text)) return filter.matches(text);
  return filter.matches(base::path_text(text));
}

std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The filter on the path below the root, else on the file name.
bool passes_filter(const GlobMatcher* filter, std::string_view path, std::string_view root) {
  if (!filter) return true;
  std::string_view rel = fs::below_root(path, root).value_or(path);
  if (filter_matches(*filter, rel)) return true;
  std::string_view name = file_name(rel);
  return !name.empty() && filter_matches(*filter, name);
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

int compare_by_component(std::string_view a, std::string_view b) {
  // Paths whose parts stand as written (no empty part, no slash at the end, both absolute or
  // both not) compare in one pass over the bytes, a slash ranking below every other byte:
  // installed trees give thousands of files one time, and splitting each pair into parts
  // took milliseconds to order them.
  auto plain = [](std::string_view p) { return !p.ends_with('/') && p.find("//") == std::string_view::npos; };
  if (a.starts_with('/') == b.starts_with('/') && plain(a) && plain(b)) {
    const std::size_t n = std::min(a.size(), b.size());
    const std::size_t at = static_cast<std::size_t>(std::mismatch(a.begin(), a.begin() + n, b.begin()).first - a.begin());
    if (at == n) return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
    auto rank = [](char c) { return c == '/' ? 0u : static_cast<unsigned>(static_cast<unsigned char>(c)) + 1; };
    return rank(a[at]) < rank(b[at]) ? -1 : 1;
  }
  for (;;) {
    std::string_view pa = next_component(a);
    std::string_view pb = next_component(b);
    if (pa.empty() || pb.empty()) return pa.empty() == pb.empty() ? 0 : (pa.empty() ? -1 : 1);
    if (int c = pa.compare(pb); c != 0) return c < 0 ? -1 : 1;
  }
}

bool newer_first(std::int64_t a_time, std::string_view a_path, std::int64_t b_time, std::string_view b_path) {
  if (a_time != b_time) return a_time > b_time;
  return compare_by_component(a_path, b_path) < 0;
}

WalkResult walk_workspace(fs::Filesystem& fs, const WalkRequest& request) {
  WalkResult result;
  const std::string root = without_trailing_slash(request.root);
  fs::FileInfo root_info = fs.stat(root);
  if (root_info.is_file) {
    if (is_denied_path(root) || is_multiply_linked(root_info.is_file, root_info.links)) return result;
    if (request.filter && !filter_matches(*request.filter, file_name(root))) return result;
    WalkedFile file{root, root_info.mtime_ms, fs.stat(root, false).is_symlink};
    if (request.each_file) request.each_file(std::move(file));
    else result.files.push_back(std::move(file));
    return result;
  }
  WalkBuilder builder;
  builder.root = root;
  builder.read_parent_ignores = !request.include_ignored;
  builder.anchor = request.anchor;
  add_ignore_files(fs, builder, request.ignore_root, request.include_ignored, request.data_dir);
  builder.types_only = request.types_only;
  builder.threads = request.threads;
  std::size_t taken = 0;
  walk(fs, builder, [&](const WalkEntry& entry) {
    if (request.stop.stop_requested()) return false;
    // A plain file was looked at when its folder was listed; only a link needs its target.
    fs::FileInfo info;
    bool timed = true;
    if (entry.is_file) {
      info.is_file = true;
      info.mtime_ms = entry.mtime_ms;
      info.links = entry.links;
      timed = entry.timed;
    } else if (!entry.is_dir) {
      info = fs.stat(entry.path);
    }
    if (!info.is_file) return true;
    // A file with other names may be a denied file under this one; an untimed file is
    // looked at by whoever opens it.
    if (is_multiply_linked(info.is_file, info.links)) return true;
    if (!passes_filter(request.filter, entry.path, root)) return true;
    if (taken >= request.cap) {
      result.truncated = true;
      return false;
    }
    ++taken;
    if (request.each_file) return request.each_file({entry.path, info.mtime_ms, entry.is_symlink, timed});
    result.files.push_back({entry.path, info.mtime_ms, entry.is_symlink, timed});
    return true;
  });
  std::sort(result.files.begin(), result.files.end(), [](const WalkedFile& a, const WalkedFile& b) {
    return newer_first(a.mtime_ms, a.path, b.mtime_ms, b.path);
  });
  return result;
}

}  // namespace host::tools
