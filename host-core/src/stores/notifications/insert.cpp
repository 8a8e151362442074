// New attention items. Every insert ends in ON CONFLICT DO NOTHING: the unique indexes on a
// turn's outcome and on (kind, subject) make producers idempotent.
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "stores/notifications/notifications.hpp"
#include "core/records/json_writer.hpp"
#include "core/records/notification_payloads.hpp"

namespace host::notifications {
namespace {

using Json = nlohmann::json;

constexpr std::int64_t kNotificationsKept = 200;

records::NotificationRecord fresh(std::string id, std::string kind, std::optional<std::string> session_id,
                                  std::string title, std::int64_t now) {
  records::NotificationRecord r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  r.sessionId = std::move(session_id);
  r.sessionTitle = std::move(title);
  r.state = "open";
  r.createdAt = r.updatedAt = base::format_rfc3339_ms(now);
  return r;
}

template <typename Fn>
Created in_transaction(db::DbConnection& db, Fn&& body) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto created = body();
  if (!created) return created;  // the guard rolls back
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  return created;
}

constexpr std::string_view kSessionTitle = "SELECT title FROM sessions WHERE id = ?1";

std::string title_of(const db::Row& r) { return r.text(0); }

// The insert and its prune, for a session whose title was read.
Created insert_titled(db::DbConnection& db, const NewNotification& item, std::string title) {
  std::string id = base::new_random_uuid();
  const std::int64_t now = base::now_ms();
  auto written = db.execute(
      "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, subject_id, error_code, blocking, state, "
      "payload_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'open', ?9, ?10, ?10) "
      "ON CONFLICT DO NOTHING",
      id, item.kind, item.sessionId, title, item.turnId, item.subjectId, item.errorCode, item.blocking,
      records::to_json_text(item.payload), now);
  if (!written) return std::unexpected(written.error());
  // Pruned whether or not the row was written.
  if (auto st = prune_notifications(db); !st) return std::unexpected(st.error());
  if (*written == 0) return std::nullopt;
  auto record = fresh(std::move(id), item.kind, item.sessionId, std::move(title), now);
  record.turnId = item.turnId;
  record.subjectId = item.subjectId;
  record.errorCode = item.errorCode;
  record.blocking = item.blocking;
  record.payloadJson = item.payload;
  return record;
}

}  // namespace

Status prune_notifications(db::DbConnection& db) {
  if (auto st = db::status_of(
          db.execute("DELETE FROM notifications WHERE blocking = 0 AND id IN (SELECT id FROM notifications "
                     "WHERE blocking = 0 ORDER BY created_at DESC, id DESC LIMIT -1 OFFSET ?1)",
                     kNotificationsKept));
      !st)
    return st;
  return db::status_of(
      db.execute("DELETE FROM notifications WHERE state IN ('resolved', 'dismissed') AND id IN (SELECT id "
                 "FROM notifications WHERE state IN ('resolved', 'dismissed') ORDER BY created_at DESC, id "
                 "DESC LIMIT -1 OFFSET ?1)",
                 kNotificationsKept));
}

Created insert_notification(db::DbConnection& db, const NewNotification& item) {
  auto title = db.query_optional(kSessionTitle, title_of, item.sessionId);
  if (!title) return std::unexpected(title.error());
  if (!*title) return std::nullopt;
  return insert_titled(db, item, std::move(**title));
}

Created create_notification(db::DbConnection& db, const NewNotification& item) {
  return in_transaction(db, [&]() -> Created {
    auto title = db.query_row(kSessionTitle, title_of, item.sessionId);
    if (!title) return std::unexpected(title.error());
    return insert_titled(db, item, std::move(*title));
  });
}

Created record_turn_outcome(db::DbConnection& db, const std::string& turn_id, const std::string& kind,
                            const std::optional<std::string>& error_code, bool blocking, Json payload) {
  auto owner = db.query_optional(
      "SELECT t.session_id, s.title FROM turns t JOIN sessions s ON s.id = t.session_id WHERE t.id = ?1",
      [](const db::Row& r) { return std::pair(r.text(0), r.text(1)); }, turn_id);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) return std::nullopt;
  auto run = db.query_optional(
      "SELECT r.id, r.task_id, t.title FROM task_runs r JOIN scheduled_tasks t ON t.id = r.task_id "
      "WHERE r.session_id = ?1 AND r.status = 'running' ORDER BY r.started_at DESC LIMIT 1",
      [](const db::Row& r) { return records::ScheduledTaskRef{r.text(0), r.text(1), r.text(2)}; }, (*owner)->first);
  if (!run) return std::unexpected(run.error());
  if (*run) {
    if (!payload.is_object()) payload = Json::object();
    payload["scheduledTask"] = records::encode(**run);
  }
  std::string id = base::new_random_uuid();
  const std::int64_t now = base::now_ms();
  auto written = db.execute(
      "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, error_code, blocking, state, "
      "payload_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'open', ?8, ?9, ?9) "
      "ON CONFLICT DO NOTHING",
      id, kind, (*owner)->first, (*owner)->second, turn_id, error_code, blocking, records::to_json_text(payload), now);
  if (!written) return std::unexpected(written.error());
  if (*written == 0) return std::nullopt;
  if (auto st = prune_notifications(db); !st) return std::unexpected(st.error());
  auto record = fresh(std::move(id), kind, (*owner)->first, std::move((*owner)->second), now);
  record.turnId = turn_id;
  record.errorCode = error_code;
  record.blocking = blocking;
  record.payloadJson = std::move(payload);
  return record;
}

Created notify_turn_finished(db::DbConnection& db, const std::string& turn_id, const std::string& status,
                             const std::optional<std::string>& error_code) {
  if (status != "completed" && status != "error") return std::nullopt;
  return record_turn_outcome(db, turn_id, status == "completed" ? "task.completed" : "task.failed", error_code, false,
                             Json::object());
}

Created record_scheduled_missed(db::DbConnection& db, const std::string& run_id, const std::string& task_id,
                                const std::string& task_title, std::int64_t scheduled_for_ms, const std::string& reason,
                                bool catch_up) {
  std::string id = base::new_random_uuid();
  const std::int64_t now = base::now_ms();
  const Json payload = records::encode(records::ScheduledMissedPayload{
      {run_id, task_id, task_title}, {base::format_rfc3339_ms(scheduled_for_ms), reason, catch_up}});
  auto written = db.execute(
      "INSERT INTO notifications (id, kind, session_id, session_title, subject_id, error_code, blocking, state, "
      "payload_json, created_at, updated_at) VALUES (?1, 'scheduled.missed', NULL, ?2, ?3, ?4, 0, 'open', ?5, ?6, ?6) "
      "ON CONFLICT DO NOTHING",
      id, task_title, run_id, reason, records::to_json_text(payload), now);
  if (!written) return std::unexpected(written.error());
  if (*written == 0) return std::nullopt;
  if (auto st = prune_notifications(db); !st) return std::unexpected(st.error());
  auto record = fresh(std::move(id), "scheduled.missed", std::nullopt, task_title, now);
  record.subjectId = run_id;
  record.errorCode = reason;
  record.payloadJson = payload;
  return record;
}

}  // namespace host::notifications
