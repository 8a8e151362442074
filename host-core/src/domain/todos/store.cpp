/*
 * Stores the checklist of a session as numbered rows, with its revision and update time on the
 * session row. A replacement checks session, mode and turn, raises the revision, then deletes and
 * reinserts the rows, all inside one transaction. Reading uses a transaction too, so the revision
 * returned belongs to the items beside it.
 */
#include "core/base/clock.hpp"
#include "stores/db/sessions_table.hpp"
#include "domain/todos/todos.hpp"

namespace host::todos {

Result<std::int64_t> increment_todo_revision(db::DbConnection& db, const std::string& session_id, std::int64_t now) {
  return db::sessions_table::bump_todo_revision(db, session_id, now);
}

Result<TodoReplaceOutcome> replace_session_todos(db::DbConnection& db, const std::string& session_id,
                                                 const std::optional<std::string>& turn_id,
                                                 const std::vector<TodoItem>& items) {
  // Opened before the checks so that they and the writes see the same state. The returns before
  // the commit leave the transaction uncommitted.
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto session = db.query_optional(
      "SELECT mode, deleted_at FROM sessions WHERE id = ?1",
      [](const db::Row& r) { return std::pair{r.text(0), !r.is_null(1)}; }, session_id);
  if (!session) return std::unexpected(session.error());
  // A session marked as deleted is answered like one that has no row.
  if (!*session || (*session)->second) return Refusal::SessionMissing;
  const std::string& mode = (*session)->first;
  // These three modes are refused by name; a session in another mode goes on to the turn checks.
  if (mode == "plan" || mode == "chat" || mode == "goal") return Refusal::NotAgentMode;
  if (!turn_id) return Refusal::NoTurn;
  // Matching on the session as well means that a running turn of another session finds no row and
  // ends as TurnNotRunning.
  auto status = db.query_optional("SELECT status FROM turns WHERE id = ?1 AND session_id = ?2",
                                  [](const db::Row& r) { return r.text(0); }, *turn_id, session_id);
  if (!status) return std::unexpected(status.error());
  if (!*status || **status != "running") return Refusal::TurnNotRunning;

  // One timestamp serves the session row, the item rows and the returned list, so they agree.
  const std::int64_t now = base::now_ms();
  auto revision = increment_todo_revision(db, session_id, now);
  if (!revision) return std::unexpected(revision.error());
  if (auto d = db.execute("DELETE FROM session_todo WHERE session_id = ?1", session_id); !d)
    return std::unexpected(d.error());
  // The index becomes the position that read_session_todos sorts by. An empty list inserts
  // nothing, which clears the checklist while still raising the revision.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto in = db.execute(
        "INSERT INTO session_todo (session_id, position, content, status, priority, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        session_id, static_cast<std::int64_t>(i), items[i].content, items[i].status, items[i].priority, now);
    if (!in) return std::unexpected(in.error());
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return TodoList{session_id, items, *revision, now};
}

Result<std::optional<TodoList>> read_session_todos(db::DbConnection& db, const std::string& session_id) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto head = db.query_optional(
      "SELECT todo_revision, todo_updated_at FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
      [](const db::Row& r) { return std::pair{r.int64(0), r.opt_int64(1).value_or(0)}; }, session_id);
  if (!head) return std::unexpected(head.error());
  if (!*head) return std::optional<TodoList>();
  auto items = db.query_all("SELECT content, status, priority FROM session_todo WHERE session_id = ?1 "
                            "ORDER BY position ASC",
                            [](const db::Row& r) { return TodoItem{r.text(0), r.text(1), r.text(2)}; }, session_id);
  if (!items) return std::unexpected(items.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return std::optional<TodoList>(TodoList{session_id, std::move(*items), (*head)->first, (*head)->second});
}

nlohmann::json serialize_todo_list(const TodoList& list) { return records::encode(list); }

}  // namespace host::todos
