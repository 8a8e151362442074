/*
 * Runs the SQL behind the collaboration requests: message reads, the two inserts and small lookups
 * on sessions, turns and links. The message reads share one column list and one row mapper, which
 * have to change together. An absent optional filter is passed as NULL, and the query then skips
 * that condition. Message status is not changed here: the cancel and fail requests run their own
 * UPDATE and read the row back through get_message.
 */
#include "domain/session_collaboration/repository.hpp"

#include "core/base/clock.hpp"
#include "core/records/collaboration_views.hpp"

namespace host::session_collaboration::repository {
namespace {

// The condition is appended right after WHERE at compile time, so it may carry its own ORDER BY
// and LIMIT.
template <db::SqlPiece Condition>
constexpr db::Sql select_where =
    db::sql_join<"SELECT ", kMessageColumns, " FROM session_collaboration_messages WHERE ", Condition>;

}  // namespace

// Column numbers are positions in kMessageColumns; reordering that list alone would put values in
// the wrong fields. The idempotency key is not selected, so a record read back does not carry it.
CollaborationMessage read_message_row(const db::Row& r) {
  CollaborationMessage m;
  m.id = r.text(0);
  m.plugin_id = r.text(1);
  m.source_session_id = r.text(2);
  m.source_title = r.text(3);
  m.target_session_id = r.text(4);
  m.target_title = r.text(5);
  m.kind = r.text(6);
  m.content = r.text(7);
  m.status = r.text(8);
  m.notify_on_completion = r.boolean(9);
  m.turn_id = r.opt_text(10);
  m.reply_to_message_id = r.opt_text(11);
  m.result = r.opt_text(12);
  m.error = r.opt_text(13);
  m.created_at = base::format_rfc3339_ms(r.int64(14));
  m.updated_at = base::format_rfc3339_ms(r.int64(15));
  m.remaining_hops = r.int64(16);
  m.permission_ceiling = r.text(17);
  return m;
}

MaybeMessage get_message(db::DbConnection& db, const std::string& id) {
  static constexpr db::Sql sql = select_where<"id = ?1">;
  return db.query_optional(sql, read_message_row, id);
}

// A key counts only within one plug-in and one sending session; the same key from another session
// finds nothing.
MaybeMessage find_by_idempotency_key(db::DbConnection& db, const std::string& plugin_id,
                                     const std::string& source_session_id, const std::string& key) {
  static constexpr db::Sql sql = select_where<"plugin_id = ?1 AND source_session_id = ?2 AND idempotency_key = ?3">;
  return db.query_optional(sql, read_message_row, plugin_id, source_session_id, key);
}

MaybeMessage message_of_turn(db::DbConnection& db, const std::string& turn_id) {
  static constexpr db::Sql sql = select_where<"turn_id = ?1">;
  return db.query_optional(sql, read_message_row, turn_id);
}

// Messages created in the same millisecond tie on created_at, and rowid then decides: of rows 7
// and 8 with equal times, row 8 is returned.
MaybeMessage latest_for_target(db::DbConnection& db, const std::string& target,
                               const std::optional<std::string>& turn_id) {
  static constexpr db::Sql sql = select_where<
      "target_session_id = ?1 AND (?2 IS NULL OR turn_id = ?2) ORDER BY created_at DESC, rowid DESC LIMIT 1">;
  return db.query_optional(sql, read_message_row, target, turn_id);
}

// Rows come back in no set order. An id that belongs to another target, or whose message has
// finished, gives an empty list, not an error.
Messages active_for_target(db::DbConnection& db, const std::string& target, const std::optional<std::string>& id) {
  static constexpr db::Sql sql =
      select_where<"target_session_id = ?1 AND status IN ('queued', 'running') AND (?2 IS NULL OR id = ?2)">;
  return db.query_all(sql, read_message_row, target, id);
}

Messages pending_receipts(db::DbConnection& db, const std::optional<std::string>& target) {
  static constexpr db::Sql sql = select_where<
      "kind = 'completion' AND status = 'queued' AND (?1 IS NULL OR target_session_id = ?1) "
      "ORDER BY created_at ASC LIMIT 64">;
  return db.query_all(sql, read_message_row, target);
}

Messages list_messages_for_session(db::DbConnection& db, const std::string& session_id, std::int64_t limit) {
  static constexpr db::Sql sql = select_where<
      "source_session_id = ?1 OR target_session_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2">;
  return db.query_all(sql, read_message_row, session_id, limit);
}

// The eighteenth value fills both time columns, and the times held in the record are ignored. The
// column order differs from kMessageColumns (key, hops and ceiling come before result and error),
// so the arguments must follow this statement's own list.
Status insert_message(db::DbConnection& db, const CollaborationMessage& m, const std::string& idempotency_key,
                      std::int64_t now_ms) {
  return db::status_of(db.execute(
      "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, target_session_id, "
      "target_title, kind, content, status, notify_on_completion, turn_id, reply_to_message_id, idempotency_key, "
      "remaining_hops, permission_ceiling, result, error, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
      "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?18)",
      m.id, m.plugin_id, m.source_session_id, m.source_title, m.target_session_id, m.target_title, m.kind, m.content,
      m.status, m.notify_on_completion, m.turn_id, m.reply_to_message_id, idempotency_key, m.remaining_hops,
      m.permission_ceiling, m.result, m.error, now_ms));
}

// A session with deleted_at set is treated like an unknown id. An empty stored title is still a
// success and comes back as an empty string.
Result<std::string> session_title(db::DbConnection& db, const std::string& session_id) {
  auto title = db.query_optional("SELECT title FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
                                 [](const db::Row& r) { return r.text(0); }, session_id);
  if (!title) return std::unexpected(title.error());
  if (!*title) return std::unexpected(Error::not_found("NOT_FOUND: session " + session_id));
  return std::move(**title);
}

// Running messages are not counted; queued ones of any kind are, completion receipts included.
Result<std::int64_t> queued_inbox_size(db::DbConnection& db, const std::string& target) {
  return db.query_row(
      "SELECT COUNT(*) FROM session_collaboration_messages WHERE target_session_id = ?1 AND status = 'queued'",
      [](const db::Row& r) { return r.int64(0); }, target);
}

Result<bool> is_worker(db::DbConnection& db, const std::string& session_id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM session_collaboration_links WHERE session_id = ?1)",
                      [](const db::Row& r) { return r.boolean(0); }, session_id);
}

// A worker is active while it has a running turn or a queued or running message, so idle workers
// take no place in the limits. The comparison inside SUM gives 1 or 0 per link: with three active
// links, two of them made by the coordinator, the result is (2, 3). COALESCE is needed because SUM
// over no rows is NULL.
Result<std::pair<std::int64_t, std::int64_t>> active_worker_counts(db::DbConnection& db, const std::string& coordinator,
                                                                   const std::string& plugin_id) {
  return db.query_row(
      "SELECT COALESCE(SUM(l.created_by_session_id = ?1), 0), COUNT(*) FROM session_collaboration_links l "
      "WHERE l.plugin_id = ?2 AND (EXISTS (SELECT 1 FROM turns t WHERE t.session_id = l.session_id "
      "AND t.status = 'running') OR EXISTS (SELECT 1 FROM session_collaboration_messages m "
      "WHERE m.target_session_id = l.session_id AND m.status IN ('queued', 'running')))",
      [](const db::Row& r) { return std::pair(r.int64(0), r.int64(1)); }, coordinator, plugin_id);
}

Status insert_link(db::DbConnection& db, const std::string& worker, const std::string& coordinator,
                   const std::string& plugin_id, std::int64_t now_ms) {
  return db::status_of(db.execute(
      "INSERT INTO session_collaboration_links (session_id, created_by_session_id, plugin_id, created_at) "
      "VALUES (?1, ?2, ?3, ?4)",
      worker, coordinator, plugin_id, now_ms));
}

Result<bool> is_turn_active(db::DbConnection& db, const std::string& turn_id, const std::string& session_id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND session_id = ?2 AND status = 'running')",
                      [](const db::Row& r) { return r.boolean(0); }, turn_id, session_id);
}

// Empty when no message is tied to a running turn of the session, which is not the same as a
// budget of 0.
Result<std::optional<std::int64_t>> delivering_hops(db::DbConnection& db, const std::string& session_id,
                                                    const std::optional<std::string>& turn_id) {
  return db.query_optional(
      "SELECT m.remaining_hops FROM session_collaboration_messages m JOIN turns t ON t.id = m.turn_id "
      "WHERE t.session_id = ?1 AND t.status = 'running' AND (?2 IS NULL OR t.id = ?2) LIMIT 1",
      [](const db::Row& r) { return r.int64(0); }, session_id, turn_id);
}

Result<std::optional<TurnOutcome>> turn_outcome(db::DbConnection& db, const std::string& turn_id) {
  return db.query_optional("SELECT status, error_code FROM turns WHERE id = ?1",
                           [](const db::Row& r) { return TurnOutcome{r.text(0), r.opt_text(1)}; }, turn_id);
}

// Looks only at the assistant message with the highest seq. No such message and a NULL text both
// give an empty optional, without falling back to an earlier message.
Result<std::optional<std::string>> last_assistant_text(db::DbConnection& db, const std::string& turn_id) {
  auto text = db.query_optional(
      "SELECT text FROM messages WHERE turn_id = ?1 AND role = 'assistant' ORDER BY seq DESC LIMIT 1",
      [](const db::Row& r) { return r.opt_text(0); }, turn_id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<std::string>();
  return std::move(**text);
}

}  // namespace host::session_collaboration::repository
