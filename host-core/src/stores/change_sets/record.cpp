/*
 * Keeps the running record of which files a turn changed. Each change creates the turn's set if
 * needed, merges into one row per path and refreshes the set's file count, all in one transaction.
 * Separate calls mark a set as partial or stamp the time it was finalized. The upserts make the
 * calls independent of order: whichever comes first creates the set.
 */
#include "stores/change_sets/change_sets.hpp"
#include "core/base/clock.hpp"
#include "stores/review/summary.hpp"

namespace host::change_sets {
namespace {

// Statements that run once per change and are prepared afresh inside its transaction.
Status run_once(db::DbConnection& db, db::Sql sql, const auto&... args) {
  // The statement is local, so it is finalized on return, before the caller commits. Stepping
  // until no row is left ensures that the change has fully run.
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(args...); !b) return b;
  for (;;) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
  }
}

}  // namespace

// The first reason given is kept: after "a" and then "b" the set still says "a". A set that began
// as complete has no reason yet and takes the new one.
Status mark_change_set_partial(db::DbConnection& db, const std::string& session_id, const std::string& turn_id,
                               const std::string& reason) {
  return db::status_of(
      db.execute("INSERT INTO turn_change_sets (turn_id, session_id, coverage, coverage_reason, created_at) "
                 "VALUES (?1, ?2, 'partial', ?3, ?4) ON CONFLICT(turn_id) DO UPDATE SET coverage = 'partial', "
                 "coverage_reason = COALESCE(turn_change_sets.coverage_reason, excluded.coverage_reason)",
                 turn_id, session_id, reason, base::now_ms()));
}

Status record_file_change(db::DbConnection& db, const std::string& session_id, const std::string& turn_id,
                          const std::string& snapshot_id, const review::SnapshotMeta& snapshot) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t now = base::now_ms();
  // DO NOTHING keeps a coverage of 'partial' that was set earlier; recording another file must not
  // turn it back to 'complete'.
  if (auto st = run_once(db,
                         "INSERT INTO turn_change_sets (turn_id, session_id, coverage, created_at) "
                         "VALUES (?1, ?2, 'complete', ?3) ON CONFLICT(turn_id) DO NOTHING",
                         turn_id, session_id, now);
      !st)
    return st;
  // On a repeated path, first_snapshot_id and first_before_hash are left out of the update, so
  // they still describe the state before the turn. Changes s1 and then s2 give first s1, last s2
  // and ids ["s1","s2"]. MIN makes a 0 in reversible stick: 1, 0, 1 ends as 0.
  if (auto st = run_once(
          db,
          "INSERT INTO turn_change_set_files (turn_id, path, first_snapshot_id, last_snapshot_id, operation, "
          "first_before_hash, last_after_hash, snapshot_ids_json, reversible, status, updated_at) "
          "VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, json_array(?3), ?7, 'active', ?8) "
          "ON CONFLICT(turn_id, path) DO UPDATE SET last_snapshot_id = excluded.last_snapshot_id, "
          "last_after_hash = excluded.last_after_hash, operation = excluded.operation, "
          "snapshot_ids_json = json_insert(turn_change_set_files.snapshot_ids_json, '$[#]', ?3), "
          "reversible = MIN(turn_change_set_files.reversible, excluded.reversible), status = 'active', "
          "updated_at = excluded.updated_at",
          turn_id, snapshot.path, snapshot_id, std::string(review::to_text(snapshot.operation)), snapshot.before_hash,
          snapshot.after_hash, snapshot.reversible, now);
      !st)
    return st;
  // Counted afresh rather than incremented, since the upsert above may have updated an existing
  // path instead of adding one.
  auto count = db.prepare("SELECT COUNT(*) FROM turn_change_set_files WHERE turn_id = ?1");
  if (!count) return std::unexpected(count.error());
  if (auto b = count->bind(turn_id); !b) return b;
  auto row = count->step();
  if (!row) return std::unexpected(row.error());
  const std::int64_t files = *row ? count->row().int64(0) : 0;
  if (auto st = run_once(db, "UPDATE turn_change_sets SET file_count = ?1 WHERE turn_id = ?2", files, turn_id); !st)
    return st;
  return tx->commit();
}

// Only the first call sets the time. Later calls, and calls for an unknown turn, change no row and
// still succeed.
Status finalize_change_set(db::DbConnection& db, const std::string& turn_id) {
  return db::status_of(
      db.execute("UPDATE turn_change_sets SET finalized_at = ?1 WHERE turn_id = ?2 AND finalized_at IS NULL",
                 base::now_ms(), turn_id));
}

}  // namespace host::change_sets
