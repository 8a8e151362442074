/*
 * Turns a scope name and project id into a folder, creates that folder when asked, and maps a file
 * path back to the scope holding it. Opening runs in a fixed order: the id is checked as text, the
 * components on disk are tested for links, and only then are folders made. Keys come from
 * project_key_for_path, and classify_memory_path reads them back out of a path. No state is kept
 * between calls.
 */
#include "domain/user_memory/scopes.hpp"

#include <cstdint>

#include "core/base/utf8.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::user_memory {
namespace {

// Digits are put in front as they are found, so the highest comes first: 36 gives "10". Zero needs
// its own case because the loop would return an empty text.
std::string base36(std::uint32_t v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  }
  return out;
}

std::string slashes(std::string text) {
  for (char& c : text)
    if (c == '\\') c = '/';
  return text;
}

// The canonical form of a path that may not exist yet: its canonical parent and its name.
std::string canonical_target(const std::string& path, fs::Filesystem& fs) {
  if (auto real = fs.canonical(path)) return *real;
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return path;
  const std::string name = trimmed.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return path;
  auto parent = fs.canonical(slash == 0 ? "/" : trimmed.substr(0, slash));
  return parent ? join(*parent, name) : path;
}

}  // namespace

bool has_control_character(std::string_view text) {
  // Steps by whole characters, because the bytes 0x80 to 0x9f also occur inside longer UTF-8
  // sequences: "À" is C3 80 and must not count as a control character.
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = base::decode_at(text, i, len);
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
    i += len;
  }
  return false;
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Error with_context(const Error& cause, std::string context) {
  Error out(cause.code, std::move(context));
  out.os_errno = cause.os_errno;
  // A system error contributes its text alone; any other cause keeps its message and then its own
  // causes, in order.
  if (cause.os_errno != 0) {
    out.causes.push_back(fs::os_error_text(cause));
  } else {
    out.causes.push_back(cause.message);
    out.causes.insert(out.causes.end(), cause.causes.begin(), cause.causes.end());
  }
  return out;
}

Result<std::string> resolve_scope_dir(const std::string& data_dir, std::string_view scope,
                                      const std::optional<std::string>& project_id) {
  if (scope == "global") return join(data_dir, "memory");
  if (scope != "project") return fail("invalid memory scope");
  if (!project_id) return fail("projectId required");
  const std::string_view id = base::trim(*project_id);
  if (id.empty()) return fail("projectId required");
  // A NUL would cut the path short; other control characters have no place in a folder name.
  if (id.front() == '.' || id.find_first_of("/\\:") != std::string_view::npos || has_control_character(id))
    return fail("invalid projectId");
  return memory_dir(data_dir, id);
}

Status check_scope_links(const std::string& data_dir, const std::string& scope_dir, fs::Filesystem& fs) {
  // The added slash keeps the prefix test on a folder boundary: "/data/" does not match
  // "/database/memory".
  const std::string base = join(data_dir, "");
  if (!scope_dir.starts_with(base)) return {};
  std::string path = data_dir;
  std::string_view rest = std::string_view(scope_dir).substr(base.size());
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    path = join(path, rest.substr(0, slash));
    const fs::FileInfo info = fs.stat(path, false);
    if (!info.exists) return {};
    if (info.is_symlink) return fail("memory folder is a symbolic link");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return {};
}

Result<std::string> open_scope_dir(const std::string& data_dir, std::string_view scope,
                                   const std::optional<std::string>& project_id, fs::Filesystem& fs) {
  auto folder = resolve_scope_dir(data_dir, scope, project_id);
  if (!folder) return folder;
  // Has to come before create_dirs, which could otherwise make folders through a link.
  if (auto st = check_scope_links(data_dir, *folder, fs); !st) return std::unexpected(st.error());
  if (auto st = fs::create_dirs(fs, *folder); !st) return std::unexpected(with_context(st.error(), "create " + *folder));
  return folder;
}

std::string memory_dir(const std::string& data_dir, std::string_view key) {
  return join(join(join(data_dir, "projects"), key), "memory");
}

std::string project_key_for_path(const std::string& project_path, fs::Filesystem& fs) {
  auto real = fs.canonical(project_path);
  const std::string text = base::path_text(real ? *real : project_path);
  std::string key;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    const char32_t c = base::decode_at(text, i, len);
    const bool alnum = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    // One dash per character, not per byte: "/home/é x" becomes "-home---x". The key is therefore
    // plain ASCII, and the cut at 200 bytes cannot split a character.
    key += alnum ? static_cast<char>(c) : '-';
    i += len;
  }
  if (key.size() <= kMaxKeyBytes) return key;
  std::uint32_t hash = 5381;
  // Runs over the uncut key and wraps at 32 bits, so long keys sharing their first 200 bytes still
  // tend to differ. Base 36 needs at most seven digits here, which bounds the result at 208 bytes.
  for (unsigned char c : key) hash = hash * 33 + c;
  return key.substr(0, kMaxKeyBytes) + "-" + base36(hash);
}

MemoryPathClass classify_memory_path(const std::string& data_dir, const std::string& path, fs::Filesystem& fs) {
  std::string target = slashes(canonical_target(path, fs));
  auto real_root = fs.canonical(data_dir);
  const std::string root = slashes(real_root ? *real_root : data_dir);
  std::string given = slashes(data_dir);
  while (given.size() > 1 && given.back() == '/') given.pop_back();
  // canonical_target gives the path back as written when its parent is missing too, so the data
  // folder's spelling is swapped for the real one. With "/d" linking to "/real/d",
  // "/d/projects/k/memory/a.md" becomes "/real/d/projects/k/memory/a.md".
  if (!given.empty() && target.starts_with(given)) target = root + target.substr(given.size());

  if (tools::is_path_within(join(root, "memory"), target)) return {MemoryPathClass::Kind::global, {}};
  std::string projects = join(root, "projects");
  if (!tools::is_path_within(projects, target)) return {};
  while (projects.size() > 1 && projects.back() == '/') projects.pop_back();
  projects += '/';
  if (!target.starts_with(projects)) return {};
  const std::string_view rest = std::string_view(target).substr(projects.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  // Without a further slash the count is huge and substr stops at the end, so "k/memory" and
  // "k/memory/a.md" both yield "memory" with the key "k".
  const std::string_view second = rest.substr(slash + 1, rest.find('/', slash + 1) - (slash + 1));
  if (second != "memory") return {};
  return {MemoryPathClass::Kind::project, std::string(rest.substr(0, slash))};
}

}  // namespace host::user_memory
