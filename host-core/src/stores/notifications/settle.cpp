// Read marks, snoozes and settling. Each operation reads the clock once.
#include "core/base/clock.hpp"
#include "stores/notifications/notifications.hpp"
#include "core/records/json_writer.hpp"
#include "core/records/startup_payloads.hpp"

namespace host::notifications {
namespace {

using Json = nlohmann::json;

std::string settled_state(const std::string& state) { return state == "dismissed" ? "dismissed" : "resolved"; }

std::string reason_text(const std::string& reason) {
  return records::to_json_text(records::encode(records::RestartResolution{reason}));
}

Result<bool> changed(Result<std::int64_t> n) {
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace

Result<bool> mark_notification_read(db::DbConnection& db, const std::string& id) {
  return changed(db.execute("UPDATE notifications SET read_at = COALESCE(read_at, ?1), updated_at = ?1 WHERE id = ?2",
                            base::now_ms(), id));
}

Status mark_all_read(db::DbConnection& db) {
  auto n = db.execute("UPDATE notifications SET read_at = ?1, updated_at = ?1 WHERE read_at IS NULL", base::now_ms());
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<bool> snooze_notification(db::DbConnection& db, const std::string& id, std::int64_t until_ms) {
  return changed(db.execute(
      "UPDATE notifications SET state = 'snoozed', snoozed_until = ?1, updated_at = ?2 WHERE id = ?3 "
      "AND state IN ('open', 'snoozed')",
      until_ms, base::now_ms(), id));
}

Result<bool> resolve_notification(db::DbConnection& db, const std::string& id, const Json& resolution,
                                  const std::string& state) {
  return changed(db.execute(
      "UPDATE notifications SET state = ?1, resolved_at = ?2, resolution_json = ?3, updated_at = ?2, "
      "read_at = COALESCE(read_at, ?2) WHERE id = ?4",
      settled_state(state), base::now_ms(), records::to_json_text(resolution), id));
}

Result<bool> resolve_by_subject(db::DbConnection& db, const std::string& kind, const std::string& subject_id,
                                const Json& resolution, const std::string& state) {
  return changed(db.execute(
      "UPDATE notifications SET state = ?1, resolved_at = ?2, resolution_json = ?3, updated_at = ?2, "
      "read_at = COALESCE(read_at, ?2) WHERE kind = ?4 AND subject_id = ?5 AND state IN ('open', 'snoozed')",
      settled_state(state), base::now_ms(), records::to_json_text(resolution), kind, subject_id));
}

Result<bool> resolve_attention(db::DbConnection& db, const std::string& kind, const std::string& subject_id,
                               const Json& resolution, const std::string& state) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto done = resolve_by_subject(db, kind, subject_id, resolution, state);
  if (!done) return done;
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  return done;
}

Result<bool> resolve_permission_prompt(db::DbConnection& db, const std::string& session_id,
                                       const std::string& tool_call_id, const std::string& reason) {
  return changed(db.execute(
      "UPDATE notifications SET state = 'resolved', resolved_at = ?1, resolution_json = ?2, updated_at = ?1, "
      "read_at = COALESCE(read_at, ?1) WHERE kind = 'permission.pending' AND session_id = ?3 "
      "AND json_extract(payload_json, '$.toolCallId') = ?4 AND state IN ('open', 'snoozed')",
      base::now_ms(), reason_text(reason), session_id, tool_call_id));
}

Result<std::int64_t> resolve_question_prompts(db::DbConnection& db, const std::string& session_id,
                                              const std::string& reason) {
  return db.execute(
      "UPDATE notifications SET state = 'resolved', resolved_at = ?1, resolution_json = ?2, updated_at = ?1, "
      "read_at = COALESCE(read_at, ?1) WHERE kind = 'question.pending' AND session_id = ?3 "
      "AND state IN ('open', 'snoozed')",
      base::now_ms(), reason_text(reason), session_id);
}

Status resolve_pending_prompts_on_restart(db::DbConnection& db) {
  auto n = db.execute(
      "UPDATE notifications SET state = 'resolved', resolved_at = ?1, resolution_json = ?2, updated_at = ?1, "
      "read_at = COALESCE(read_at, ?1) WHERE kind IN ('permission.pending', 'question.pending') "
      "AND state IN ('open', 'snoozed')",
      base::now_ms(), reason_text("HOST_RESTART"));
  if (!n) return std::unexpected(n.error());
  return {};
}

Status clear_notifications(db::DbConnection& db) {
  auto n = db.execute("DELETE FROM notifications");
  if (!n) return std::unexpected(n.error());
  return {};
}

}  // namespace host::notifications
