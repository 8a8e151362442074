/*
 * Copies the pasted files that a forked conversation still refers to into the child session's
 * scratch folder. For each entry, copy_fork_inputs_with asks the caller's rewriter to replace the
 * old path by the new one, and copies the file only if a replacement was made. replace_path_tokens
 * and rewrite_value_paths do such replacing in text and JSON. The returned guard owns the child
 * folder and removes it when destroyed uncommitted.
 */
#include "domain/sessions/fork_files/fork_files.hpp"

#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "stores/scratch/scratch.hpp"

namespace host::sessions::fork_files {
namespace {

// What may stand directly before a path. A slash or a letter is not among them, so a path that is
// only the tail of a longer one is left alone.
bool boundary_before(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'(': case U':': case U'=': case U'@': case U'[': case U'`': case U'{':
      return true;
    default:
      return base::is_white_space(c);
  }
}

// What may stand directly after a path. Without the slash and the dot here, /p/a is not replaced
// inside /p/a/b or /p/a.txt.
bool boundary_after(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U')': case U',': case U';': case U']': case U'`': case U'}':
      return true;
    default:
      return base::is_white_space(c);
  }
}

std::string forward_slashes(std::string text) {
  for (auto& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The guard's release: removes the child's scratch folder without following links in it.
void release(const std::string& dir, fs::Filesystem& fs) {
  // No folder is the normal case when no file was referenced, since copy_one creates it only on
  // demand.
  if (!fs.stat(dir, true).exists) return;
  // This runs from a destructor and has no caller to report to, so a failure is logged and
  // dropped.
  if (auto st = fs.remove_tree(dir); !st) {
    logging::get(kLogTarget)->warn("fork attachment rollback failed error={}", st.error().chain());
  }
}

Status copy_one(const std::string& source, const std::string& child_pasted, const std::string& dest,
                fs::Filesystem& fs) {
  auto in = fs.open_read(source, false);
  // The type is then read from the opened file and not from its path, so the file checked is the
  // one copied.
  if (!in) return std::unexpected(std::move(in.error()).context("open fork input"));
  auto info = (*in)->info();
  if (!info) return std::unexpected(info.error());
  // Only plain files: a device or a FIFO put there by hand has no content worth copying.
  if (info->is_dir || info->is_symlink || !info->is_file) return fail("referenced fork input is not a regular file");
  if (auto st = fs::create_dirs(fs, child_pasted); !st) return st;
  auto out = fs.create_new(dest);
  if (!out) return std::unexpected(std::move(out.error()).context("create fork input copy"));
  std::vector<char> buf(65536);
  for (;;) {
    auto n = (*in)->read(buf.data(), buf.size());
    if (!n) return std::unexpected(std::move(n.error()).context("copy fork input"));
    // A read of zero bytes marks the end of the file.
    if (*n == 0) break;
    if (auto st = (*out)->append(std::string_view(buf.data(), *n)); !st) {
      return std::unexpected(std::move(st.error()).context("copy fork input"));
    }
  }
  // Sync and close can still report a failed write, so the copy counts as done only when both
  // succeed.
  if (auto st = (*out)->sync(); !st) return st;
  return (*out)->close();
}

}  // namespace

ForkFilesGuard::ForkFilesGuard(std::string child_scratch_dir, fs::Filesystem& fs)
    : dir_(std::move(child_scratch_dir)), fs_(&fs) {}

// Returning the guard inside a Result moves it. Exactly one of the two objects may still remove
// the folder afterwards.
ForkFilesGuard::ForkFilesGuard(ForkFilesGuard&& other) noexcept
    : dir_(std::move(other.dir_)), fs_(other.fs_), committed_(other.committed_) {
  other.committed_ = true;  // the moved-from guard releases nothing
}

ForkFilesGuard::~ForkFilesGuard() {
  if (!committed_) release(dir_, *fs_);
}

// Replaces whole path tokens only. With /p/a to become /c/a, "see /p/a, /p/ab" turns into "see
// /c/a, /p/ab", because the letter b is no boundary. Without a replacement the text is not
// touched.
bool replace_path_tokens(std::string& text, std::string_view old_text, std::string_view new_text) {
  // An empty search text would match at the same position again and again, and the loop would not
  // end.
  if (old_text.empty()) return false;
  std::string out;
  bool replaced = false;
  std::size_t copied = 0, from = 0;
  while (true) {
    std::size_t pos = text.find(old_text, from);
    if (pos == std::string::npos) break;
    const std::size_t end = pos + old_text.size();
    std::size_t len = 0;
    const bool before_ok = pos == 0 || boundary_before(base::decode_before(text, pos));
    const bool after_ok = end == text.size() || boundary_after(base::decode_at(text, end, len));
    if (before_ok && after_ok) {
      out.append(text, copied, pos - copied);
      out.append(new_text);
      copied = end;
      replaced = true;
    }
    // The search moves on after a rejected match too, but copied stays behind, so the rejected
    // text goes out with the next piece.
    from = end;
  }
  if (!replaced) return false;
  out.append(text, copied, std::string::npos);
  text = std::move(out);
  return true;
}

// Visits array items and object values at any depth; object keys are not rewritten.
bool rewrite_value_paths(nlohmann::json& value, std::string_view old_text, std::string_view new_text) {
  bool changed = false;
  if (value.is_string()) {
    changed = replace_path_tokens(value.get_ref<std::string&>(), old_text, new_text);
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) changed |= rewrite_value_paths(item, old_text, new_text);
  }
  return changed;
}

Result<ForkFilesGuard> copy_fork_inputs_with(const std::string& data_dir, std::string_view parent_session_id,
                                             std::string_view child_session_id, const PathRewriter& rewrite,
                                             fs::Filesystem& fs) {
  auto parent_dir = scratch::session_scratch_dir(data_dir, parent_session_id);
  if (!parent_dir) return fail("invalid source session id");
  auto child_dir = scratch::session_scratch_dir(data_dir, child_session_id);
  if (!child_dir) return fail("invalid child session id");
  // Not following a link here: a dangling link with the child's name still counts as taken.
  if (fs.stat(*child_dir, false).exists) return fail("fork scratch directory already exists");

  // Made only after the check that the child folder is not taken, so a failure below cannot remove
  // a folder that was there before.
  ForkFilesGuard guard(*child_dir, fs);
  const std::string parent_pasted = *parent_dir + "/pasted";
  // Checked from the outside in. A missing level means there is nothing to copy and ends in
  // success; a link at any of the three is refused.
  for (const std::string& dir : {data_dir + "/scratch", *parent_dir, parent_pasted}) {
    auto info = fs.stat(dir, false);
    if (!info.exists) return guard;
    if (info.is_symlink || !info.is_dir) return fail("fork input directory is not a regular directory");
  }
  auto entries = fs.list_dir(parent_pasted);
  if (!entries) return std::unexpected(entries.error());

  const std::string child_pasted = *child_dir + "/pasted";
  for (const auto& entry : *entries) {
    const std::string source = parent_pasted + "/" + entry.name;
    const std::string dest = child_pasted + "/" + entry.name;
    // The same file may be written in the records as listed, in its canonical form or with forward
    // slashes. Each spelling is tried, and any hit marks the file as referenced.
    const std::string source_text = base::path_text(source);
    const std::string dest_text = base::path_text(dest);
    // The records are changed before the file is copied, so after a failure the caller must
    // discard them, as they may name files that do not exist.
    bool referenced = rewrite(source_text, dest_text);
    if (!entry.is_dir && !entry.is_symlink) {
      auto canon = fs.canonical(source);
      if (!canon) return std::unexpected(canon.error());
      std::string canon_text = base::path_text(*canon);
      if (canon_text != source_text) referenced |= rewrite(canon_text, dest_text);
    }
    referenced |= rewrite(forward_slashes(source_text), forward_slashes(dest_text));
    // Files that the copied part of the conversation does not mention stay with the parent only.
    if (!referenced) continue;
    // Folders and links are refused only when something refers to them; otherwise the line above
    // has skipped them.
    if (entry.is_dir || entry.is_symlink) return fail("referenced fork input is not a regular file");
    if (auto st = copy_one(source, child_pasted, dest, fs); !st) return std::unexpected(st.error());
  }
  return guard;
}

}  // namespace host::sessions::fork_files
