/*
 * Previews and performs the undo of everything a turn did to files. The preview compares each file
 * on disk with the hash recorded after the turn's last change, and the undo goes ahead only if
 * every file matches. It then rolls files back one at a time, marking each row as it goes, and
 * closes the set in a final transaction. File changes are not covered by that transaction, so a
 * stop midway leaves the earlier files undone.
 */
#include "stores/change_sets/change_sets.hpp"
#include "core/base/clock.hpp"
#include "stores/review/rollback.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::change_sets {
namespace {

// The order of the checks decides the answer: a row already undone says so even without a root,
// and a path that does not resolve inside the root is never hashed.
std::string preview_status(const ChangeSetUndoFile& row, const std::optional<std::string>& root, fs::Filesystem& fs) {
  if (row.status == "undone") return "undone";
  if (!root || !row.reversible) return "unavailable";
  auto resolved = tools::check_path_in_root(fs, *root, row.path);
  if (!resolved) return "unavailable";
  std::optional<std::string> digest;
  if (fs.stat(*resolved).is_file) {
    if (auto h = review::hash_file(*resolved, fs)) digest = std::move(*h);
  }
  // Both absent is a match: a path the turn deleted and that is still gone is clean.
  return digest == row.last_after_hash ? "clean" : "conflict";
}

}  // namespace

Result<ChangeSetPreview> preview_undo(db::DbConnection& db, const std::string& turn_id,
                                      const std::optional<std::string>& workspace_root,
                                      const std::optional<std::string>& session_id, fs::Filesystem& fs) {
  auto rows = load_change_set_files(db, turn_id, session_id);
  if (!rows) return std::unexpected(rows.error());
  // Starts as true only if there are rows; after that, a single file that is not clean blocks the
  // undo of the whole set.
  ChangeSetPreview preview{turn_id, !rows->empty(), {}};
  for (const auto& row : *rows) {
    auto status = preview_status(row, workspace_root, fs);
    if (status != "clean") preview.can_undo = false;
    preview.files.push_back({row.path, row.operation, row.reversible, std::move(status)});
  }
  return preview;
}

Result<ChangeSetUndoOutcome> undo_change_set(db::DbConnection& db, const std::string& data_dir,
                                             const std::string& session_id, const std::string& turn_id,
                                             const std::optional<std::string>& workspace_root, fs::Filesystem& fs) {
  auto preview = preview_undo(db, turn_id, workspace_root, session_id, fs);
  if (!preview) return std::unexpected(preview.error());
  ChangeSetUndoOutcome outcome{"", turn_id, preview->files};
  // Tested first, because an empty set also has can_undo false and would otherwise be reported as
  // unavailable.
  if (preview->files.empty()) {
    outcome.status = "empty";
    return outcome;
  }
  if (!preview->can_undo || !workspace_root) {
    // A conflict outranks the other causes: one conflicting and one unavailable file give
    // "conflict", while one undone and one clean file give "unavailable".
    const bool conflict = std::ranges::any_of(preview->files, [](const auto& f) { return f.status == "conflict"; });
    outcome.status = preview->can_undo ? "unavailable" : (conflict ? "conflict" : "unavailable");
    return outcome;
  }

  // The preview's entries hold no snapshot ids, so the full rows are loaded again.
  auto rows = load_change_set_files(db, turn_id, session_id);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Only the path's first snapshot is rolled back. With ids a, b and c, a is rolled back here,
    // and b and c are merely marked below.
    auto restored =
        review::rollback_snapshot(data_dir, session_id, row.first_snapshot_id, workspace_root, false, fs);
    if (!restored) return std::unexpected(restored.error());
    // A snapshot that was already rolled back counts as success. Any other status ends the undo,
    // and the files handled before it stay undone.
    if (restored->status != review::RollbackStatus::rolled_back &&
        restored->status != review::RollbackStatus::already_rolled_back) {
      outcome.status = "conflict";
      return outcome;
    }
    for (const auto& id : row.snapshot_ids) {
      if (id != row.first_snapshot_id) (void)review::mark_snapshot_rolled_back(data_dir, session_id, id, fs);
    }
    // Marked at once, so an undo that stops later leaves rows that match the files.
    auto marked = db.execute(
        "UPDATE turn_change_set_files SET status = 'undone', updated_at = ?1 WHERE turn_id = ?2 AND path = ?3",
        base::now_ms(), turn_id, row.path);
    if (!marked) return std::unexpected(marked.error());
  }

  // The set gets its undone time together with the final state of its rows. COALESCE also
  // finalizes a set that was still open, and keeps an earlier finalized time.
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  if (auto a = db.execute("UPDATE turn_change_set_files SET status = 'undone', updated_at = ?1 WHERE turn_id = ?2",
                          base::now_ms(), turn_id);
      !a)
    return std::unexpected(a.error());
  if (auto b = db.execute("UPDATE turn_change_sets SET undone_at = ?1, finalized_at = COALESCE(finalized_at, ?1) "
                          "WHERE turn_id = ?2",
                          base::now_ms(), turn_id);
      !b)
    return std::unexpected(b.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  outcome.status = "undone";
  return outcome;
}

}  // namespace host::change_sets
