/*
 * Two housekeeping passes over the suggestion and attempt tables. maintain runs one transaction
 * that first expires suggestions that are overdue or tied to a session that is gone, then deletes
 * finished suggestions and orphaned attempts older than the retention time. recover settles
 * suggestions left in 'starting': a row bound to a live session moves on to 'evolving', the others
 * go back to 'pending'. Both stop at the first database error and otherwise return the ids or
 * counts they touched.
 */
#include "core/base/clock.hpp"
#include "domain/skill_evolution/rows.hpp"
#include "domain/skill_evolution/store.hpp"

namespace host::skill_evolution {
namespace {

using IdAndSource = std::pair<std::string, std::string>;

// Expires the selected rows (id, source session) that still have a `guard` status.
template <typename... Args>
Status expire_selected(db::DbConnection& db, db::Sql select, std::string_view guard, std::string_view reason,
                       std::int64_t now, std::vector<std::string>& expired, const Args&... args) {
  // The whole selection is read before the first update, so the updates do not change the table
  // while it is still being read.
  auto rows = db.query_all(
      select, [](const db::Row& r) { return IdAndSource{r.text(0), r.text(1)}; }, args...);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& [id, source] : *rows) {
    // guard has to cover the statuses that select picks. expire succeeds even when it changes no
    // row, so with a narrower guard the source session would still be listed as expired.
    if (auto st = expire(db, id, guard, reason, now); !st) return st;
    add_once(expired, source);
  }
  return {};
}

// An unknown id and a session with deleted_at set both count 0 and give false.
Result<bool> is_live_session(db::DbConnection& db, const std::string& id) {
  return db.query_row("SELECT COUNT(*) FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
                      [](const db::Row& r) { return r.int64(0) > 0; }, id);
}

}  // namespace

// Each statement handles at most kMaintenanceBatch rows, so a backlog needs repeated calls: 250
// overdue pending rows take three, expiring 100, 100 and 50. The order of the steps decides the
// reason: an overdue suggestion expired by the first step no longer matches the third, so it keeps
// 'expired' even if its source session is deleted too.
Result<records::SkillEvolutionMaintainResult> maintain(db::DbConnection& db, std::int64_t now) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  records::SkillEvolutionMaintainResult result;
  auto& expired = result.expiredSessionIds;
  // The first now stamps updated_at; the second is bound to ?1 as the expiry limit.
  if (auto st = expire_selected(db,
                                "SELECT id, source_session_id FROM skill_evolution_suggestions "
                                "WHERE status = 'pending' AND expires_at <= ?1 LIMIT ?2",
                                R"(["pending"])", "expired", now, expired, now, kMaintenanceBatch);
      !st)
    return std::unexpected(st.error());
  // Expiring leaves evolution_session_id in place, so the delete below, which wants that column
  // NULL, passes over these rows.
  if (auto st = expire_selected(db,
                                "SELECT id, source_session_id FROM skill_evolution_suggestions s "
                                "WHERE evolution_session_id IS NOT NULL AND status IN ('evolving', 'evolved') "
                                "AND NOT EXISTS (SELECT 1 FROM sessions WHERE sessions.id = s.evolution_session_id "
                                "AND sessions.deleted_at IS NULL) LIMIT ?1",
                                R"(["evolving","evolved"])", "session_deleted", now, expired, kMaintenanceBatch);
      !st)
    return std::unexpected(st.error());
  if (auto st = expire_selected(db,
                                "SELECT id, source_session_id FROM skill_evolution_suggestions s "
                                "WHERE status IN ('pending', 'starting') AND NOT EXISTS (SELECT 1 FROM sessions "
                                "WHERE sessions.id = s.source_session_id AND sessions.deleted_at IS NULL) LIMIT ?1",
                                R"(["pending","starting"])", "source_deleted", now, expired, kMaintenanceBatch);
      !st)
    return std::unexpected(st.error());
  // Rows expired above carry updated_at = now and so outlast this call. With now = 200000000 the
  // cutoff is 113600000, and only rows last updated before that are deleted.
  auto removed = db.execute(
      "DELETE FROM skill_evolution_suggestions WHERE id IN (SELECT id FROM skill_evolution_suggestions "
      "WHERE evolution_session_id IS NULL AND status IN ('evolved', 'dismissed', 'expired', 'hash_invalidated') "
      "AND updated_at < ?1 LIMIT ?2)",
      now - kRetentionMs, kMaintenanceBatch);
  if (!removed) return std::unexpected(removed.error());
  result.removedSuggestions = static_cast<std::uint64_t>(*removed);
  // Runs after the suggestion delete, so an old attempt whose last suggestion has just gone can be
  // removed in the same call.
  auto attempts = db.execute(
      "DELETE FROM skill_evolution_attempts WHERE rowid IN (SELECT a.rowid FROM skill_evolution_attempts a "
      "WHERE a.received_at < ?1 AND NOT EXISTS (SELECT 1 FROM skill_evolution_suggestions s "
      "WHERE s.source_session_id = a.source_session_id AND s.attempt_id = a.attempt_id) LIMIT ?2)",
      now - kRetentionMs, kMaintenanceBatch);
  if (!attempts) return std::unexpected(attempts.error());
  result.removedAttempts = static_cast<std::uint64_t>(*attempts);
  // Every error path above returns before this commit.
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return result;
}

Result<records::SkillEvolutionRecoverResult> recover(db::DbConnection& db) {
  const std::int64_t now = base::now_ms();
  struct Bound {
    std::string id;
    std::optional<std::string> session;
    std::string status;
  };
  // Rows with a session are read whatever their status because their sessions are reported; only
  // the 'starting' ones are changed.
  auto rows = db.query_all(
      "SELECT id, evolution_session_id, status FROM skill_evolution_suggestions "
      "WHERE evolution_session_id IS NOT NULL OR status = 'starting'",
      [](const db::Row& r) { return Bound{r.text(0), r.opt_text(1), r.text(2)}; });
  if (!rows) return std::unexpected(rows.error());
  records::SkillEvolutionRecoverResult result;
  for (const auto& row : *rows) {
    // Recorded before the status is looked at, so a 'starting' row bound to a deleted session puts
    // its session id here and its own id in reverted.
    if (row.session) add_once(result.evolutionSessionIds, *row.session);
    if (row.status != "starting") continue;
    bool live = false;
    if (row.session && !row.session->empty()) {
      auto found = is_live_session(db, *row.session);
      if (!found) return std::unexpected(found.error());
      live = *found;
    }
    if (live) {
      auto moved = db.execute(
          "UPDATE skill_evolution_suggestions SET status = 'evolving', updated_at = ?2 "
          "WHERE id = ?1 AND status = 'starting'",
          row.id, now);
      if (!moved) return std::unexpected(moved.error());
      continue;
    }
    // Dropping the session and turn lets the row be claimed afresh. expires_at is not renewed, so
    // claim still refuses the row once it is overdue.
    auto reverted = db.execute(
        "UPDATE skill_evolution_suggestions SET status = 'pending', evolution_session_id = NULL, "
        "evolution_turn_id = NULL, reason = 'start_failed', updated_at = ?2 WHERE id = ?1 AND status = 'starting'",
        row.id, now);
    if (!reverted) return std::unexpected(reverted.error());
    result.reverted.push_back(row.id);
  }
  return result;
}

}  // namespace host::skill_evolution
