/*
 * Brings a skill's package on disk from an expected state to a wanted one, file by file. A first
 * pass compares disk, expected and wanted for every path and plans the changes; a conflict found
 * there ends the import before anything is written. A second pass applies the plan, checking each
 * destination again just before touching it. Replacement goes through a temporary file and a
 * rename, so readers see the old or the new content and not a partial one. An error in the second
 * pass stops there, with earlier changes already made.
 */
#include <fmt/format.h>

#include "core/base/case.hpp"
#include "core/base/ids.hpp"
#include "core/fs/beneath.hpp"
#include "domain/user_skills/package.hpp"

namespace host::user_skills {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::skill_invalid, "SKILL_INVALID: " + message));
}

std::unexpected<Error> conflict(std::string message) {
  return std::unexpected(Error::conflict("CONFIG_SYNC_CONFLICT: " + message));
}

// `current` is what the planning pass saw, none for no file, and is compared with the disk again
// before the change. `current` and `wanted` differ in each planned action, so a delete has a file
// to remove.
struct Action {
  std::string destination;
  std::optional<std::string> current;
  std::optional<std::string> wanted;  // none: delete
};

Result<std::string> destination_of(const std::string& root, const std::string& path) {
  if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find('\\') != std::string::npos)
    return invalid("package path is unsafe");
  std::string destination = root;
  std::size_t i = 0;
  std::string_view last;
  while (true) {
    // find gives npos after the last slash, and min turns that into the end of the path. With root
    // "/s/x", "a/b.txt" becomes "/s/x/a/b.txt", while "a//b" and "a/" are refused for their empty
    // segment.
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view segment = std::string_view(path).substr(i, j - i);
    if (segment.empty() || segment == "." || segment == "..") return invalid("package path contains traversal");
    destination += "/";
    destination += segment;
    last = segment;
    if (j == path.size()) break;
    i = j + 1;
  }
  // Only the last segment counts: the skill's document is not a resource and must not be replaced
  // or deleted through an import, at any depth.
  if (last.size() == 8 && base::lower_full(last) == "skill.md") return invalid("package path targets the skill document");
  return destination;
}

// Creates the folders between the root and `dir`, each beneath the root: a level that is, or
// has just been swapped for, a symbolic link is refused.
Status make_parents(const std::string& root, const std::string& dir, fs::Filesystem& fs) {
  if (auto st = check_package_path(root, dir, fs); !st) return st;
  auto at = fs::beneath(root, dir);
  if (!at) return invalid("skill package destination is unsafe");
  if (auto st = fs::make_dirs_at(fs, *at); !st) return invalid("skill package path cannot traverse a symbolic link");
  return {};
}

}  // namespace

Status write_package_resource(const std::string& tmp, std::string_view bytes, const std::string& root,
                              const std::string& destination, const std::optional<std::string>& current,
                              fs::Filesystem& fs) {
  // Nothing is written before the path is checked, and then only beneath the root.
  if (auto st = check_package_path(root, destination, fs); !st) return st;
  auto tmp_at = fs::beneath(root, tmp);
  auto dest_at = fs::beneath(root, destination);
  if (!tmp_at || !dest_at) return invalid("package path escapes its root");
  // create_new refuses a name that is already taken, so the temporary file is known to be this
  // call's own and `fail` may delete it.
  auto file = fs::open_write_at(fs, *tmp_at, fs::WriteOpen::create_new);
  if (!file) {
    // A link swapped in since the check: say so rather than the system's ELOOP.
    if (auto st = check_package_path(root, destination, fs); !st) return st;
    return std::unexpected(file.error());
  }
  // Every failure between opening and renaming goes through here, so the temporary file does not
  // stay in the package. The caller gets the original error, unless removing the file fails, in
  // which case that error is returned.
  auto fail = [&](Error error) -> Status {
    (void)(*file)->close();
    if (fs::stat_at(fs, *tmp_at).exists)
      if (auto st = fs::unlink_at(fs, *tmp_at); !st) return st;
    return std::unexpected(std::move(error));
  };
  if (auto st = (*file)->append(bytes); !st) return fail(st.error());
  // Writing the bytes can take a while, so the path and the present content are checked again
  // close to the rename. A `current` of none demands that the destination is still absent.
  if (auto st = check_package_path(root, destination, fs); !st) return fail(st.error());
  auto now = check_resource_destination(root, destination, fs);
  if (!now) return fail(now.error());
  if (*now != current) return fail(conflict("skill package resource changed during import").error());
  // The data is flushed before the rename; otherwise a crash could leave the final name pointing
  // at incomplete content.
  if (auto st = (*file)->sync(); !st) return fail(std::move(st.error()).context("flush " + tmp));
  if (auto st = (*file)->close(); !st) return fail(st.error());
  if (auto st = fs::rename_at(fs, *tmp_at, *dest_at); !st)
    return fail(std::move(st.error()).context("replace " + destination));
  // Flushing the folder makes the rename itself durable. The temporary name is gone by now, so
  // this does not use `fail`, and an error here is returned with the new content already in place.
  if (auto st = fs.sync_dir(fs::parent_of(destination)); !st)
    return std::unexpected(std::move(st.error()).context("flush " + fs::parent_of(destination)));
  return {};
}

Status import_skill_package(State& state, std::string_view id, CapabilityLevel level, const ProjectPath& project,
                            const std::vector<SkillPackageFile>& expected_files,
                            const std::vector<SkillPackageFile>& wanted_files, fs::Filesystem& fs) {
  auto expected = check_package_limits(expected_files);
  if (!expected) return std::unexpected(expected.error());
  auto wanted = check_package_limits(wanted_files);
  if (!wanted) return std::unexpected(wanted.error());
  // With nothing expected and nothing wanted the call succeeds without looking the skill up, so it
  // also does for an unknown or document-shaped one.
  if (expected->empty() && wanted->empty()) return {};

  auto skill = find_skill(state, id, level, project, fs);
  if (!skill) return std::unexpected(skill.error());
  if (!*skill) return invalid("skill package target was not found");
  auto found_root = check_package_root((*skill)->path, level, project, fs);
  if (!found_root) return std::unexpected(found_root.error());
  if (!*found_root) return invalid("package resources require a directory-shaped skill");
  const std::string root = **found_root;
  const fs::FileInfo info = fs.stat(root, false);
  if (!info.exists) return std::unexpected(Error::internal(root + ": No such file or directory"));
  if (!info.is_dir || info.is_symlink) return invalid("skill package root is unsafe");

  // The union of both sides, in path order: a path only in `expected` is to be deleted, one only
  // in `wanted` is to be created. The bool carries no meaning.
  std::map<std::string, bool> paths;
  for (const auto& [p, _] : *expected) paths[p] = true;
  for (const auto& [p, _] : *wanted) paths[p] = true;
  std::vector<Action> actions;
  for (const auto& [path, _] : paths) {
    auto destination = destination_of(root, path);
    if (!destination) return std::unexpected(destination.error());
    auto current = check_resource_destination(root, *destination, fs);
    if (!current) return std::unexpected(current.error());
    const auto w = wanted->find(path);
    const std::optional<std::string> want = w == wanted->end() ? std::nullopt : std::optional(w->second);
    // This test must precede the conflict test. With expected "a" and wanted "b", a disk holding
    // "b" is already done, "a" is planned for writing, and "c" is a conflict. Repeating a finished
    // import therefore changes nothing.
    if (*current == want) continue;
    const auto e = expected->find(path);
    const std::optional<std::string> before = e == expected->end() ? std::nullopt : std::optional(e->second);
    if (*current != before) return conflict("skill package resource was edited locally");
    actions.push_back({std::move(*destination), std::move(*current), want});
  }

  for (const auto& action : actions) {
    // The plan may be stale after the other files have been written, so a delete or write goes
    // ahead only on the content it was planned for.
    auto now = check_resource_destination(root, action.destination, fs);
    if (!now) return std::unexpected(now.error());
    if (*now != action.current) return conflict("skill package resource changed during import");
    if (!action.wanted) {
      auto at = fs::beneath(root, action.destination);
      if (!at) return invalid("package path escapes its root");
      if (auto st = fs::unlink_at(fs, *at); !st) return st;
      continue;
    }
    const std::string parent = fs::parent_of(action.destination);
    if (auto st = make_parents(root, parent, fs); !st) return st;
    // The temporary file sits in the destination's own folder, so the rename stays within one
    // filesystem, and the random part keeps create_new from meeting a leftover file. The folder
    // has to exist first, hence make_parents above.
    const std::string tmp = parent + "/.resource-" + base::new_random_uuid() + ".tmp";
    if (auto st = write_package_resource(tmp, *action.wanted, root, action.destination, action.current, fs); !st)
      return st;
  }
  return {};
}

}  // namespace host::user_skills
