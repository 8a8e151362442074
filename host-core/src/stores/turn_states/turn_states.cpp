/*
 * Keeps each turn's status history as numbered rows: a status change inserts a new row and leaves
 * earlier ones as they are, and listing returns them in revision order.
 */
#include "stores/turn_states/turn_states.hpp"

#include "core/base/clock.hpp"

namespace host::turn_states {

// Numbers start at 1 per turn: with no rows MAX is NULL, COALESCE makes it 0, and 1 is added. A
// highest revision of 4 gives 5.
Result<std::int64_t> query_next_revision(db::DbConnection& db, const std::string& turn_id) {
  return db.query_row("SELECT COALESCE(MAX(revision), 0) + 1 FROM turn_state_revisions WHERE turn_id = ?1",
                      [](const db::Row& r) { return r.int64(0); }, turn_id);
}

Status append_turn_state(db::DbConnection& db, const std::string& turn_id, const std::string& status,
                         const std::optional<std::string>& error_code) {
  auto next = query_next_revision(db, turn_id);
  if (!next) return std::unexpected(next.error());
  auto inserted = db.execute(
      "INSERT INTO turn_state_revisions (turn_id, revision, status, error_code, at) VALUES (?1, ?2, ?3, ?4, ?5)",
      turn_id, *next, status, error_code, base::now_ms());
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

// Columns are read by position, so this must stay in step with the SELECT in list_turn_states. The
// error code may be NULL, and the stored milliseconds become RFC 3339 text.
TurnStateRevision read_turn_state_row(const db::Row& row) {
  return {row.text(0), row.int64(1), row.text(2), row.opt_text(3), base::format_rfc3339_ms(row.int64(4))};
}

Result<std::vector<TurnStateRevision>> list_turn_states(db::DbConnection& db, const std::string& turn_id) {
  return db.query_all(
      "SELECT turn_id, revision, status, error_code, at FROM turn_state_revisions WHERE turn_id = ?1 "
      "ORDER BY revision ASC",
      read_turn_state_row, turn_id);
}

nlohmann::json serialize_turn_state(const TurnStateRevision& r) { return records::encode(r); }

}  // namespace host::turn_states
