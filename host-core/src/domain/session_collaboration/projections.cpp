/*
 * Builds read-only views of sessions: the list of agent sessions, and the detailed status of one.
 * Both rest on decide_state, which combines a session's latest turn with its current message. The
 * list gets the state through derive_session_state, while session_status reads the turn and
 * message itself because it also needs them to choose the current task. Links to the creator and
 * to created sessions come from the same two queries in both views. The first failed query ends
 * the call, so no partial view is returned.
 */
#include "domain/session_collaboration/projections.hpp"

#include <algorithm>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "core/records/collaboration_views.hpp"
#include "core/records/json_writer.hpp"
#include "domain/session_collaboration/repository.hpp"
#include "domain/sessions/exchange_view.hpp"

namespace host::session_collaboration::projections {
namespace {

using Json = nlohmann::json;
using records::CollaborationMessage;

struct LatestTurn {
  std::string id;
  std::string status;
};

records::PeerSessionRef session_ref(bool available, const std::string& id, const std::string& title) {
  return {available, id, title};
}

// substr counts bytes, so the limit is first turned into a byte length.
std::string cut_chars(const std::string& text, std::size_t n) { return text.substr(0, base::prefix_bytes(text, n)); }

// A status not listed here, a running one included, reads as "idle"; decide_state deals with
// running turns before calling this.
std::string turn_word(const std::string& status) {
  if (status == "completed") return "completed";
  if (status == "error") return "failed";
  if (status == "aborted") return "cancelled";
  return "idle";
}

// The rowid breaks ties between turns with the same start time, so the choice stays definite.
Result<std::optional<LatestTurn>> latest_turn(db::DbConnection& db, const std::string& session_id) {
  return db.query_optional(
      "SELECT id, status FROM turns WHERE session_id = ?1 ORDER BY started_at DESC, rowid DESC LIMIT 1",
      [](const db::Row& r) { return LatestTurn{r.text(0), r.text(1)}; }, session_id);
}

// Status outranks age: a running message is chosen over a newer queued one, and a queued one over
// a newer finished one. Within one rank the newest wins.
Result<std::optional<CollaborationMessage>> current_message(db::DbConnection& db, const std::string& session_id) {
  static constexpr db::Sql sql = db::sql_join<
      "SELECT ", repository::kMessageColumns,
      " FROM session_collaboration_messages WHERE target_session_id = ?1 ORDER BY CASE status WHEN 'running' THEN 0 "
      "WHEN 'queued' THEN 1 ELSE 2 END, created_at DESC, rowid DESC LIMIT 1">;
  return db.query_optional(sql, repository::read_message_row, session_id);
}

// The order of tests matters. A running turn hides any message, and a queued message hides a
// finished turn. A message that has left the queue speaks for the session only if it belongs to
// the latest turn: with turn t5 completed and a message failed on t4, the state is "completed". A
// message without a turn id does not match, so the turn decides.
std::string decide_state(const std::optional<LatestTurn>& turn, const std::optional<CollaborationMessage>& message) {
  if (!turn) return message ? message->status : "idle";
  if (turn->status == "running") return "running";
  if (!message) return turn_word(turn->status);
  if (message->status == "queued") return "queued";
  if (message->turn_id == turn->id) return message->status;
  return turn_word(turn->status);
}

// modelKey, modelName and providerName from the four optional values.
template <typename View>
void add_model_labels(View& out, const std::optional<std::string>& provider_id,
                      const std::optional<std::string>& model_id, const std::optional<std::string>& provider_name,
                      const std::optional<std::string>& model_name) {
  // The key needs both parts non-empty, as in "p1/m1"; otherwise it is left unset.
  if (provider_id && model_id && !provider_id->empty() && !model_id->empty())
    out.model_key = *provider_id + "/" + *model_id;
  out.provider_name = provider_name;
  // A model without a display name is shown by its id.
  out.model_name = model_name ? model_name : model_id;
}

// Left joins keep a session whose provider or model has no row. Models are matched on provider and
// model id together, so the same id under another provider does not match. The text expects the
// sessions table under the alias s and carries its own spaces at both ends.
constexpr db::SqlPiece kLabelJoins =
    " LEFT JOIN providers p ON p.id = s.provider_id LEFT JOIN models m ON m.provider_id = s.provider_id "
    "AND m.model_id = s.model_id ";

// Columns are read by position, so this order must follow the SELECT in list_peer_sessions.
PeerSessionRow read_peer_session_row(const db::Row& r) {
  return PeerSessionRow{r.text(0), r.text(1), r.opt_text(2), r.opt_text(3), r.opt_text(4), r.opt_text(5), r.int64(6)};
}

template <typename View>
Status add_links(db::DbConnection& db, View& out, const std::string& session_id) {
  auto by = created_by_session(db, session_id);
  if (!by) return std::unexpected(by.error());
  out.created_by_session = std::move(*by);
  auto workers = created_sessions(db, session_id);
  if (!workers) return std::unexpected(workers.error());
  out.created_sessions = std::move(*workers);
  return {};
}

}  // namespace

// Deleted sessions and those in other modes are left out, and an empty title is replaced by the
// id. Each row then costs four more queries, two for its state and two for its links, so 20
// sessions take 81 queries in all.
Result<Json> list_peer_sessions(db::DbConnection& db) {
  static constexpr db::Sql sql = db::sql_join<
      "SELECT s.id, CASE WHEN s.title = '' THEN s.id ELSE s.title END, s.provider_id, s.model_id, p.name, "
      "m.display_name, s.updated_at FROM sessions s", kLabelJoins,
      "WHERE s.deleted_at IS NULL AND s.mode = 'agent' ORDER BY s.updated_at DESC, s.id DESC LIMIT ?1">;
  auto rows = db.query_all(sql, read_peer_session_row, kPeerLimit);
  if (!rows) return std::unexpected(rows.error());
  records::PeerSessionList list;
  for (const auto& row : *rows) {
    auto entry = peer_session_entry(db, row);
    if (!entry) return std::unexpected(entry.error());
    list.sessions.push_back(std::move(*entry));
  }
  return records::encode(list);
}

Result<records::PeerSession> peer_session_entry(db::DbConnection& db, const PeerSessionRow& row) {
  records::PeerSession out;
  out.session_id = row.id;
  out.title = row.title;
  out.updated_at = base::format_rfc3339_ms(row.updated_at);
  auto state = derive_session_state(db, row.id);
  if (!state) return std::unexpected(state.error());
  out.status = *state;
  add_model_labels(out, row.provider_id, row.model_id, row.provider_name, row.model_name);
  if (auto st = add_links(db, out, row.id); !st) return std::unexpected(st.error());
  return out;
}

Result<std::string> derive_session_state(db::DbConnection& db, const std::string& session_id) {
  auto turn = latest_turn(db, session_id);
  if (!turn) return std::unexpected(turn.error());
  auto message = current_message(db, session_id);
  if (!message) return std::unexpected(message.error());
  return decide_state(*turn, *message);
}

// The inner join and the deleted_at test drop created sessions that are gone, so each one returned
// can be marked available.
Result<std::vector<records::PeerSessionRef>> created_sessions(db::DbConnection& db, const std::string& coordinator) {
  return db.query_all(
      "SELECT l.session_id, CASE WHEN s.title = '' THEN s.id ELSE s.title END FROM session_collaboration_links l "
      "JOIN sessions s ON s.id = l.session_id WHERE l.created_by_session_id = ?1 AND s.deleted_at IS NULL "
      "ORDER BY l.created_at DESC, l.session_id DESC LIMIT ?2",
      [](const db::Row& r) { return session_ref(true, r.text(0), r.text(1)); }, coordinator, kCreatedSessionsLimit);
}

// Unlike created_sessions, this keeps a creator that is gone and marks it unavailable. A deleted
// creator keeps its title; one without a row shows its id. The test on s.id is needed because
// deleted_at is also NULL when the join finds no row.
Result<std::optional<records::PeerSessionRef>> created_by_session(db::DbConnection& db, const std::string& session_id) {
  return db.query_optional(
      "SELECT l.created_by_session_id, CASE WHEN s.id IS NULL OR s.title = '' THEN l.created_by_session_id "
      "ELSE s.title END, s.id IS NOT NULL AND s.deleted_at IS NULL FROM session_collaboration_links l "
      "LEFT JOIN sessions s ON s.id = l.created_by_session_id WHERE l.session_id = ?1",
      [](const db::Row& r) { return session_ref(r.boolean(2), r.text(0), r.text(1)); }, session_id);
}

// The list is taken by value so it can be sorted and stripped of duplicates in place. The ids
// travel as one JSON array parameter, so the SQL stays the same for any number of them, and an
// empty list returns without a query.
Result<std::set<std::string>> existing_session_ids(db::DbConnection& db, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::set<std::string> live;
  if (ids.empty()) return live;
  auto rows = db.query_all(
      "SELECT id FROM sessions WHERE deleted_at IS NULL AND id IN (SELECT value FROM json_each(?1))",
      [](const db::Row& r) { return r.text(0); }, records::to_json_text(nlohmann::json(ids)));
  if (!rows) return std::unexpected(rows.error());
  live.insert(rows->begin(), rows->end());
  return live;
}

Result<Json> session_status(db::DbConnection& db, const std::string& session_id) {
  auto title = repository::session_title(db, session_id);
  if (!title) return std::unexpected(title.error());
  auto by = created_by_session(db, session_id);
  if (!by) return std::unexpected(by.error());
  auto turn = latest_turn(db, session_id);
  if (!turn) return std::unexpected(turn.error());
  auto message = current_message(db, session_id);
  if (!message) return std::unexpected(message.error());
  // The turn and message read above also choose the task below, so the state and the task rest on
  // the same rows.
  const std::string state = decide_state(*turn, *message);
  struct Labels {
    std::optional<std::string> provider_id, model_id, provider_name, model_name;
  };
  static constexpr db::Sql labels_sql = db::sql_join<
      "SELECT s.provider_id, s.model_id, p.name, m.display_name FROM sessions s", kLabelJoins,
      "WHERE s.id = ?1">;
  auto labels = db.query_optional(
      labels_sql, [](const db::Row& r) { return Labels{r.opt_text(0), r.opt_text(1), r.opt_text(2), r.opt_text(3)}; },
      session_id);
  if (!labels) return std::unexpected(labels.error());

  std::optional<CollaborationMessage> task;
  if (*message) {
    const auto& m = **message;
    // The message counts as the current task if it is queued, if neither it nor the session has a
    // turn, or if it belongs to the latest turn. A message finished on t4 while the latest turn is
    // t5 gives no task and so no result.
    if (m.status == "queued" || (!*turn && !m.turn_id) || (*turn && m.turn_id == (*turn)->id)) task = m;
  }
  auto recent = repository::list_messages_for_session(db, session_id, kRecentExchanges);
  if (!recent) return std::unexpected(recent.error());
  std::vector<std::string> peers;
  // Takes the other side of each exchange, whichever direction the message went.
  for (const auto& m : *recent) peers.push_back(m.target_session_id == session_id ? m.source_session_id : m.target_session_id);
  // The task may be older than the recent exchanges, so its sender is added separately;
  // existing_session_ids removes the duplicate if it was already there.
  if (task) peers.push_back(task->source_session_id);
  auto live = existing_session_ids(db, peers);
  if (!live) return std::unexpected(live.error());
  records::CollaborationStatus out;
  out.session_id = session_id;
  out.title = *title;
  out.status = state;
  out.observed_at = base::format_rfc3339_ms(base::now_ms());
  for (const auto& m : *recent) out.recent_exchanges.push_back(sessions::build_exchange_view(m, session_id, *live));
  // If the session has no row, the model and provider fields stay unset.
  if (*labels) add_model_labels(out, (*labels)->provider_id, (*labels)->model_id, (*labels)->provider_name, (*labels)->model_name);
  out.created_by_session = std::move(*by);
  auto workers = created_sessions(db, session_id);
  if (!workers) return std::unexpected(workers.error());
  out.created_sessions = std::move(*workers);
  if (task) {
    // The fields are filled by position and must follow the declaration order of
    // CollaborationTask. The sender's title is the one stored with the message, so it still shows
    // when that session is gone.
    out.current_task = records::CollaborationTask{
        task->created_at,
        task->id,
        session_ref(live->contains(task->source_session_id), task->source_session_id, task->source_title),
        task->status,
        cut_chars(task->content, kTaskTextChars),
        task->turn_id};
    // A running or queued task has no outcome yet, so the result is set only for other statuses.
    if (task->status != "running" && task->status != "queued")
      out.result = records::CollaborationResult{task->id, task->status, task->error, task->result, task->turn_id};
  }
  return records::encode(out);
}

}  // namespace host::session_collaboration::projections
