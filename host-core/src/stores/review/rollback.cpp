/*
 * Takes a captured change back and clears snapshot folders away. A rollback reads the record,
 * resolves the stored path in the workspace, compares the file with the digest taken after the
 * tool ran, and then restores the before copy or deletes the created file. The record is marked
 * last, so a failure while restoring leaves it as it was. The removal functions check the snapshot
 * root for links before they delete below it.
 */
#include "stores/review/rollback.hpp"

#include "stores/review/capture.hpp"
#include "stores/review/meta.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::review {
namespace {

// A symlink does not count even when it leads to a regular file.
bool is_regular_file(const fs::FileInfo& info) { return info.exists && info.is_file && !info.is_symlink; }

}  // namespace

std::string_view to_text(RollbackStatus status) { return records::variant_name(status); }

Status restore_before_content_at(const fs::Beneath& target, const fs::Beneath& before_file, fs::Filesystem& fs) {
  // The whole copy is read into memory before the target is opened for writing, so an unreadable
  // or oversized copy leaves the target untouched.
  auto content = [&]() -> Result<std::string> {
    auto file = fs::open_read_at(fs, before_file);
    if (!file) return std::unexpected(file.error());
    auto info = (*file)->info();
    if (!info) return std::unexpected(info.error());
    if (!info->is_file) return fail(before_file.full() + " is not a regular file");
    std::string out;
    char buf[65536];
    // The loop stops once the limit is passed, so an oversized copy costs at most one buffer more
    // than 16 MiB. A copy of exactly 16,777,216 bytes goes round once more, reads zero bytes and
    // is accepted.
    while (out.size() <= kMaxBeforeCopyBytes) {
      auto n = (*file)->read(buf, sizeof buf);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      out.append(buf, *n);
    }
    return out;
  }();
  if (!content) return std::unexpected(std::move(content.error()).context("read review rollback snapshot"));
  if (content->size() > kMaxBeforeCopyBytes) return fail("review rollback snapshot exceeds the size limit");
  // The file's folder may have gone since the snapshot was taken. An empty relative part means the
  // parent is the root itself, which is not created here.
  if (auto parent = fs::parent_of(target); parent && !parent->relative.empty()) {
    if (auto st = fs::make_dirs_at(fs, *parent); !st) return st;
  }
  auto written = [&]() -> Status {
    auto out = fs::open_write_at(fs, target, fs::WriteOpen::in_place);
    if (!out) return std::unexpected(out.error());
    if (auto st = (*out)->append(*content); !st) return st;
    // Errors from sync and close count as a failed restore, so the caller does not mark the
    // snapshot as rolled back on the strength of append alone.
    if (auto st = (*out)->sync(); !st) return st;
    return (*out)->close();
  }();
  if (!written) return std::unexpected(std::move(written.error()).context("restore review rollback snapshot"));
  return {};
}

Result<RollbackEntry> rollback_snapshot(const std::string& data_dir, const std::string& session_id,
                                        const std::string& snapshot_id, const std::optional<std::string>& workspace,
                                        bool check_conflicts, fs::Filesystem& fs) {
  auto dir = validate_snapshot_id(data_dir, session_id, snapshot_id);
  if (!dir) return std::unexpected(dir.error());
  auto meta = read_snapshot_meta(data_dir, session_id, snapshot_id, fs);
  if (!meta) return std::unexpected(meta.error());
  RollbackEntry entry{RollbackStatus::unavailable, snapshot_id, meta->message_id, meta->path};
  auto answer = [&](RollbackStatus status) {
    entry.status = status;
    return entry;
  };
  // Tested before anything else in the record, so repeating a finished rollback gives the same
  // answer without touching the file, even with no workspace.
  if (meta->state == SnapshotState::rolled_back) return answer(RollbackStatus::already_rolled_back);
  if (!meta->reversible || !workspace) return answer(RollbackStatus::unavailable);
  // The stored path is resolved afresh against the present workspace. The target is then named
  // from the resolved root, and the later stat, hash, write and unlink all use that name.
  auto resolved = tools::resolve_workspace_path(fs, *workspace, std::nullopt, meta->path);
  std::optional<fs::Beneath> target;
  if (resolved) target = fs::beneath(resolved->root, resolved->path);
  if (!target) return answer(RollbackStatus::unavailable);

  const bool is_file = is_regular_file(fs::stat_at(fs, *target));
  std::optional<std::string> current;
  if (is_file) {
    // A failed hash is not returned as an error. It leaves `current` empty, which the conflict
    // check treats as a changed file.
    if (auto hash = hash_file_at(*target, fs)) current = std::move(*hash);
  }
  if (check_conflicts) {
    // With a regular file in place, only a digest equal to after_hash passes. With none, the state
    // matches only if no after_hash was recorded: a file the tool wrote and someone later deleted
    // is a conflict.
    const bool changed = is_file ? (!current || !meta->after_hash || *current != *meta->after_hash)
                                 : meta->after_hash.has_value();
    if (changed) return answer(RollbackStatus::conflict);
  }
  if (meta->before_exists) {
    if (auto st = restore_before_content_at(*target, in_data_dir(data_dir, *dir + "/before"), fs); !st)
      return std::unexpected(st.error());
  } else {
    // No file existed before the tool ran, so undoing means deleting. If the target is already
    // gone, both branches are skipped and the snapshot is still marked rolled back.
    auto info = fs::stat_at(fs, *target);
    if (is_regular_file(info)) {
      if (auto st = fs::unlink_at(fs, *target); !st) {
        return std::unexpected(std::move(st.error()).context("remove created file during rollback"));
      }
    } else if (info.exists) {
      return answer(RollbackStatus::unavailable);  // something else stands there now
    }
  }
  meta->state = SnapshotState::rolled_back;
  if (auto st = write_snapshot_meta_at(in_data_dir(data_dir, *dir + "/meta.json"), *meta, fs); !st)
    return std::unexpected(st.error());
  return answer(RollbackStatus::rolled_back);
}

// Changes the record only; the workspace file is neither read nor written.
Result<bool> mark_snapshot_rolled_back(const std::string& data_dir, const std::string& session_id,
                                       const std::string& snapshot_id, fs::Filesystem& fs) {
  auto dir = validate_snapshot_id(data_dir, session_id, snapshot_id);
  if (!dir) return std::unexpected(dir.error());
  auto meta = read_snapshot_meta(data_dir, session_id, snapshot_id, fs);
  if (!meta) return std::unexpected(meta.error());
  if (meta->state == SnapshotState::rolled_back) return false;
  meta->state = SnapshotState::rolled_back;
  if (auto st = write_snapshot_meta_at(in_data_dir(data_dir, *dir + "/meta.json"), *meta, fs); !st)
    return std::unexpected(st.error());
  return true;
}

void remove_session_snapshots(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  auto dir = session_snapshot_dir(data_dir, session_id);
  // remove_tree is given a plain path, so a link at the snapshot root has to be ruled out first.
  if (!dir || !fs::check_no_links(fs, data_dir, kSnapshotRoot)) return;
  (void)fs.remove_tree(*dir);
}

void sweep_snapshots(const std::string& data_dir, const std::set<std::string>& live_session_ids,
                     fs::Filesystem& fs) {
  const std::string root = data_dir + "/" + std::string(kSnapshotRoot);
  // Through a linked root the sweep would empty whatever folder it points at.
  if (!fs::check_real_folder(fs, data_dir, kSnapshotRoot)) return;
  auto entries = fs.list_dir(root);
  if (!entries) return;
  for (const auto& entry : *entries) {
    const std::string path = root + "/" + entry.name;
    if (!fs.stat(path, true).is_dir) continue;
    // Folders here are named after their session id, so the entry name can be looked up directly.
    // An empty live set therefore removes every session folder.
    if (live_session_ids.contains(entry.name)) continue;
    (void)fs.remove_tree(path);
  }
}

nlohmann::json serialize_rollback_entry(const RollbackEntry& entry) { return records::encode(entry); }

}  // namespace host::review
