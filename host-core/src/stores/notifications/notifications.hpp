#pragma once
// The attention items of the notifications table: the one writer of the table besides the
// start-up prune. Every operation runs on the HostState's connection while its lock is held;
// database failures come back unchanged, finding nothing to do is no failure.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/notifications.hpp"

namespace host::notifications {

inline constexpr std::int64_t kListLimitMax = 200;

// What a producer hands in; nothing is trimmed or checked here.
struct NewNotification {
  std::string kind;
  std::string sessionId;
  std::optional<std::string> turnId;
  std::optional<std::string> subjectId;
  std::optional<std::string> errorCode;
  bool blocking = false;
  nlohmann::json payload = nlohmann::json::object();
};

using Created = Result<std::optional<records::NotificationRecord>>;

// None for an unknown session or an item that already exists (kind and subject, or a turn's outcome).
Created insert_notification(db::DbConnection& db, const NewNotification& item);
// The same in a transaction of its own, except that an unknown session fails ("Query returned
// no rows"): its caller named the session and must not read none as "already open".
Created create_notification(db::DbConnection& db, const NewNotification& item);
// One outcome item per turn; the session's running scheduled run joins the payload.
Created record_turn_outcome(db::DbConnection& db, const std::string& turn_id, const std::string& kind,
                            const std::optional<std::string>& error_code, bool blocking, nlohmann::json payload);
// "task.completed" or "task.failed" for a turn's final status; none for any other status.
Created notify_turn_finished(db::DbConnection& db, const std::string& turn_id, const std::string& status,
                             const std::optional<std::string>& error_code);
Created record_scheduled_missed(db::DbConnection& db, const std::string& run_id, const std::string& task_id,
                                const std::string& task_title, std::int64_t scheduled_for_ms, const std::string& reason,
                                bool catch_up);
// Keeps the newest 200 non-blocking items and the newest 200 settled ones.
Status prune_notifications(db::DbConnection& db);

struct Page {
  std::vector<records::NotificationRecord> items;
  std::int64_t unread = 0;
};
// Blocking first, then newest first; the limit is held to 1..200.
Result<Page> list_notifications(db::DbConnection& db, bool unread_only, std::int64_t limit);
Result<std::int64_t> count_blocking(db::DbConnection& db);

Result<bool> mark_notification_read(db::DbConnection& db, const std::string& id);
Status mark_all_read(db::DbConnection& db);
Result<bool> snooze_notification(db::DbConnection& db, const std::string& id, std::int64_t until_ms);
// `state` "dismissed" dismisses; any other text resolves.
Result<bool> resolve_notification(db::DbConnection& db, const std::string& id, const nlohmann::json& resolution,
                                  const std::string& state);
Result<bool> resolve_by_subject(db::DbConnection& db, const std::string& kind, const std::string& subject_id,
                                const nlohmann::json& resolution, const std::string& state);
Result<bool> resolve_attention(db::DbConnection& db, const std::string& kind, const std::string& subject_id,
                               const nlohmann::json& resolution, const std::string& state);
Result<bool> resolve_permission_prompt(db::DbConnection& db, const std::string& session_id,
                                       const std::string& tool_call_id, const std::string& reason);
Result<std::int64_t> resolve_question_prompts(db::DbConnection& db, const std::string& session_id,
                                              const std::string& reason);
Status resolve_pending_prompts_on_restart(db::DbConnection& db);
Status clear_notifications(db::DbConnection& db);

nlohmann::json serialize_notification(const records::NotificationRecord& record);
records::NotificationRecord read_notification_row(const db::Row& row);
// Stored JSON text; text that does not parse reads as {}.
nlohmann::json parse_json_or_empty(const std::string& text);

}  // namespace host::notifications
