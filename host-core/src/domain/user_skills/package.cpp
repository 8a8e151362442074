/*
 * Reads a skill's package from disk and holds the path and size rules that importing one also
 * relies on. Collecting goes from a skill to its document path, from there to the package root,
 * then through a recursive walk whose result is sorted. Containment is decided on path components,
 * and links are looked for on disk without following them. An absent package or file is an empty
 * optional and not an error, so callers must test the result twice: once for failure, once for
 * presence.
 */
#include "core/fs/beneath.hpp"
#include "domain/user_skills/package.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/case.hpp"
#include "domain/agent_capabilities/project_path.hpp"
#include "core/base/utf8.hpp"

namespace host::user_skills {

std::unexpected<Error> skill_invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::skill_invalid, "SKILL_INVALID: " + message));
}

std::unexpected<Error> skill_limit_exceeded(std::string message) {
  return std::unexpected(Error::limit_exceeded("SKILL_LIMIT_EXCEEDED: " + message));
}

// The length is tested on the name as given, so a name that only becomes eight bytes long through
// lowering does not match.
bool is_skill_md(std::string_view name) { return name.size() == 8 && base::lower_full(name) == "skill.md"; }

namespace {

// Empty parts are dropped, so "/a//b/" gives "a" and "b". "." and ".." are kept as they stand,
// which leaves it to callers to refuse them. The leading slash is lost, hence the separate
// `rooted` test wherever two paths are compared.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool rooted(std::string_view path) { return !path.empty() && path.front() == '/'; }

// The components of `path` below `root`, or none when it does not lie under it.
std::optional<std::vector<std::string>> below(const std::string& root, const std::string& path) {
  if (rooted(root) != rooted(path)) return std::nullopt;
  auto r = components(root), p = components(path);
  // Comparing whole components keeps "/s/foobar" from counting as below "/s/foo", which a plain
  // string prefix would allow. Equal paths give an empty list, not none. The test is on text
  // alone: "/s/foo/../x" passes here with ".." among its parts.
  if (p.size() < r.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

}  // namespace

Result<SkillLevel> parse_skill_level(const std::optional<std::string>& level_text,
                                     const std::optional<std::string>& project_text) {
  // No level means global. A blank project path counts as none, and so fails for the project
  // level. A project given with the global level is kept in the result.
  auto level = agent_capabilities::parse_level(level_text.value_or("global"));
  if (!level) return std::unexpected(level.error());
  ProjectPath project;
  if (project_text) {
    std::string normal = agent_capabilities::path_to_slash_string(*project_text);
    if (!base::trim(normal).empty()) project = std::move(normal);
  }
  if (*level == CapabilityLevel::project && !project)
    return std::unexpected(Error(ErrorCode::capability_invalid, "CAPABILITY_INVALID: projectPath is required for project skills"));
  return SkillLevel{*level, std::move(project)};
}

// For id "notes" this gives "<skills>/notes/SKILL.md" as a directory and "<skills>/notes.md" as a
// single document.
std::string skill_document_path(const std::string& skills_dir, std::string_view id, bool directory) {
  return skills_dir + "/" + std::string(id) + (directory ? "/SKILL.md" : ".md");
}

Result<std::optional<std::string>> check_package_root(const std::string& document, CapabilityLevel level,
                                                      const ProjectPath& project, fs::Filesystem& fs) {
  auto skills = agent_capabilities::resolve_capability_dir(level, project, "skills");
  if (!skills) return std::unexpected(skills.error());
  const auto slash = document.find_last_of('/');
  if (slash == std::string::npos) return std::nullopt;
  if (!is_skill_md(std::string_view(document).substr(slash + 1))) return std::nullopt;
  const std::string parent = document.substr(0, slash);
  // A SKILL.md lying directly in the skills folder has no package; otherwise all the other skills
  // would be taken for its resources. Comparing components as well lets the two spellings differ
  // in doubled or trailing slashes.
  if (parent.empty() || parent == *skills ||
      (rooted(parent) == rooted(*skills) && components(parent) == components(*skills)))
    return std::nullopt;
  const fs::FileInfo info = fs.stat(parent, false);
  if (!info.exists)
    return std::unexpected(Error(ErrorCode::internal, fmt::format("inspect skill package {}: No such file or directory", parent)));
  // A folder that is a link is an error here, unlike the cases above that report no package.
  if (!info.is_dir || info.is_symlink) return skill_invalid("skill package root must be a real directory");
  return parent;
}

Status check_package_part(std::string_view part) {
  if (part == "." || part == "..") return skill_invalid("package path contains traversal");
  if (!base::is_valid_utf8(part)) return skill_invalid("package path is not UTF-8");
  if (part.find('\\') != std::string_view::npos) return skill_invalid("package path contains an unsafe name");
  return {};
}

// `root` stays the same through the recursion while `dir` descends, so the stored paths are
// relative to the package and not to the current folder. `files` and `total` are shared by all
// levels, which makes the limits hold for the whole package. On failure both keep what was
// gathered so far.
Status walk_skill_package(const std::string& root, const std::string& dir, std::vector<SkillPackageFile>& files,
                          std::uint64_t& total, fs::Filesystem& fs) {
  if (files.size() > kMaxPackageFiles) return skill_limit_exceeded("skill package contains too many files");
  auto entries = fs.list_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    const std::string path = dir + "/" + e.name;
    // One link anywhere fails the whole walk; it is not skipped.
    if (e.is_symlink) return skill_invalid("skill packages cannot contain symbolic links");
    if (e.is_dir) {
      if (auto st = walk_skill_package(root, path, files, total, fs); !st) return st;
      continue;
    }
    if (is_skill_md(e.name)) continue;
    auto parts = below(root, path);
    if (!parts) return skill_invalid("package path escapes its root");
    if (parts->empty()) return skill_invalid("package path is empty");
    std::string relative;
    for (const auto& part : *parts) {
      if (auto st = check_package_part(part); !st) return st;
      relative += (relative.empty() ? "" : "/") + part;
    }
    // Looks again because the listing entry may be out of date by now. The size is tested here to
    // avoid reading a huge file, and again on the bytes read in case the file grew in between.
    const fs::FileInfo info = fs.stat(path, false);
    if (info.is_symlink) return skill_invalid("skill packages cannot contain symbolic links");
    if (info.size > kMaxResourceBytes) return skill_limit_exceeded("skill package resource is too large");
    auto bytes = fs.read_file(path, false);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > kMaxResourceBytes) return skill_limit_exceeded("skill package resource is too large");
    total += bytes->size();  // each resource is capped, so this cannot wrap
    if (total > kMaxPackageBytes) return skill_limit_exceeded("skill package is too large");
    files.push_back({std::move(relative), std::move(*bytes)});
    if (files.size() > kMaxPackageFiles) return skill_limit_exceeded("skill package contains too many files");
  }
  return {};
}

Status check_package_path(const std::string& root, const std::string& path, fs::Filesystem& fs) {
  auto parts = below(root, path);
  if (!parts) return skill_invalid("package path escapes its root");
  // Checks each prefix from the outside in: for root "/s/a" and path "/s/a/x/y" it looks at
  // "/s/a/x", then "/s/a/x/y". The root itself is not looked at, so callers have to vouch for it.
  std::string so_far = root;
  for (const auto& part : *parts) {
    if (part == "." || part == "..") return skill_invalid("package path contains traversal");
    so_far += "/" + part;
    const fs::FileInfo info = fs.stat(so_far, false);
    if (info.is_symlink) return skill_invalid("skill package path cannot traverse a symbolic link");
  }
  return {};
}

Result<std::map<std::string, std::string>> check_package_limits(const std::vector<SkillPackageFile>& files) {
  if (files.size() > kMaxPackageFiles) return skill_limit_exceeded("skill package contains too many files");
  std::map<std::string, std::string> out;
  std::uint64_t total = 0;
  // All sizes are checked before any bytes are copied into the map. Eight files of 2097152 bytes
  // reach the total of 16777216 exactly and pass; one more byte is refused.
  for (const auto& f : files) {
    total += f.bytes.size();
    if (f.bytes.size() > kMaxResourceBytes || total > kMaxPackageBytes)
      return skill_limit_exceeded("skill package resource or total is too large");
  }
  for (const auto& f : files)
    if (!out.emplace(f.path, f.bytes).second) return skill_invalid("skill package contains duplicate paths");
  return out;
}

Result<std::optional<std::string>> check_resource_destination(const std::string& root, const std::string& path,
                                                              fs::Filesystem& fs) {
  if (auto st = check_package_path(root, path, fs); !st) return std::unexpected(st.error());
  auto at = fs::beneath(root, path);
  if (!at) return skill_invalid("package path escapes its root");
  // Beneath the root from here on: a link swapped in after the check is never followed.
  const fs::FileInfo info = fs::stat_at(fs, *at);
  // None means that nothing is there; an existing empty file returns an empty string. Importers
  // depend on the difference to tell creating from replacing.
  if (!info.exists) return std::nullopt;
  if (!info.is_file) return skill_invalid("skill package destination is unsafe");
  if (info.size > kMaxResourceBytes) return skill_limit_exceeded("existing skill resource is too large");
  auto file = fs::open_read_at(fs, *at);
  if (!file) return std::unexpected(file.error());
  // Asks the open file itself, since the path may have come to name something else after the look
  // above.
  auto opened = (*file)->info();
  if (!opened) return std::unexpected(opened.error());
  if (!opened->is_file) return skill_invalid("skill package destination is unsafe");
  std::string bytes;
  char buf[65536];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    bytes.append(buf, *n);
    // The limit is applied while reading, so a file that keeps growing is abandoned at most one
    // buffer past it.
    if (bytes.size() > kMaxResourceBytes) return skill_limit_exceeded("existing skill resource is too large");
  }
  return bytes;
}

Result<std::vector<SkillPackageFile>> collect_skill_package(State& state, std::string_view id, CapabilityLevel level,
                                                            const ProjectPath& project, fs::Filesystem& fs) {
  auto skill = find_skill(state, id, level, project, fs);
  if (!skill) return std::unexpected(skill.error());
  // An unknown skill gives an empty package; only a failed lookup is an error.
  if (!*skill) return std::vector<SkillPackageFile>{};
  return collect_listed_skill_package(**skill, level, project, fs);
}

Result<std::vector<SkillPackageFile>> collect_listed_skill_package(const records::UserSkill& skill, CapabilityLevel level,
                                                                   const ProjectPath& project, fs::Filesystem& fs) {
  std::vector<SkillPackageFile> files;
  auto root = check_package_root(skill.path, level, project, fs);
  if (!root) return std::unexpected(root.error());
  if (!*root) return files;
  std::uint64_t total = 0;
  if (auto st = walk_skill_package(**root, **root, files, total, fs); !st) return std::unexpected(st.error());
  // The walk follows listing order, which need not be stable; sorting by path makes two
  // collections of the same package comparable.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

}  // namespace host::user_skills
