/*
 * Moves a capability file or folder, by rename where possible and otherwise by copying and then
 * deleting the source. copy_dir_recursive also serves on its own and can leave out the top skill
 * document. The first error ends the work, and what was copied by then stays at the destination.
 */
#include "domain/agent_capabilities/transfer.hpp"

#include <fmt/format.h>

namespace host::agent_capabilities {
namespace {

bool is_skill_document(const std::string& name) {
  // "skill.md" has 8 bytes, so other lengths are ruled out before the name is copied.
  if (name.size() != 8) return false;
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "skill.md";
}

Status copy_file(const std::string& from, const std::string& to, fs::Filesystem& fs) {
  auto fail_copy = [&](const Error& e) { return fail(fmt::format("copy {}: {}", from, fs::os_error_text(e))); };
  auto data = fs.read_file(from);
  if (!data) return fail_copy(data.error());
  auto out = fs.open_write(to, true);
  if (!out) return fail_copy(out.error());
  if (auto st = (*out)->append(*data); !st) return fail_copy(st.error());
  // A write error may show up only at close, so its status counts as part of the copy.
  if (auto st = (*out)->close(); !st) return fail_copy(st.error());
  return {};
}

}  // namespace

Status copy_dir_recursive(const std::string& source, const std::string& destination, bool skip_top_skill_document,
                          fs::Filesystem& fs) {
  if (auto st = fs::create_dirs(fs, destination); !st)
    return fail(fmt::format("create {}: {}", destination, fs::os_error_text(st.error())));
  auto entries = fs.list_dir(source);
  if (!entries) return std::unexpected(std::move(entries.error()).context("read " + source));
  for (const auto& entry : *entries) {
    // Links are left out, so the copy cannot loop through a link to a parent folder.
    if (entry.is_symlink) continue;
    if (skip_top_skill_document && is_skill_document(entry.name)) continue;
    const std::string from = source + "/" + entry.name;
    const std::string to = destination + "/" + entry.name;
    if (entry.is_dir) {
      // The skip is for the top folder alone; a SKILL.md deeper down is copied like other files.
      if (auto st = copy_dir_recursive(from, to, false, fs); !st) return st;
    } else if (auto st = copy_file(from, to, fs); !st) {
      return st;
    }
  }
  return {};
}

Status move_capability_path(const std::string& source, const std::string& destination, fs::Filesystem& fs) {
  // This comes before the rename because a POSIX rename silently replaces an existing file.
  if (fs.stat(destination).exists)
    return fail(ErrorCode::capability_invalid, fmt::format("CAPABILITY_INVALID: destination already exists: {}", destination));
  if (auto st = fs::create_dirs(fs, fs::parent_of(destination)); !st) return st;
  if (fs.rename(source, destination)) return {};
  // Another filesystem: copy, then delete the source.
  if (fs.stat(source, false).is_dir) {
    if (auto st = copy_dir_recursive(source, destination, false, fs); !st) return st;
    // The source is deleted only after the copy has succeeded and the destination is seen to be a
    // folder.
    if (!fs.stat(destination).is_dir)
      return fail(ErrorCode::capability_invalid, fmt::format("CAPABILITY_INVALID: could not copy directory {}", source));
    if (auto st = fs.remove_tree(source); !st)
      return fail(fmt::format("remove {}: {}", source, fs::os_error_text(st.error())));
    return {};
  }
  if (auto st = copy_file(source, destination, fs); !st) return st;
  // If the delete fails, the finished copy stays and both files exist.
  if (auto st = fs.unlink(source); !st) return fail(fmt::format("remove {}: {}", source, fs::os_error_text(st.error())));
  return {};
}

}  // namespace host::agent_capabilities
