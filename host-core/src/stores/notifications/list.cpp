// The list page, the counts and the record read from a row.
#include <algorithm>

#include "core/base/clock.hpp"
#include "stores/notifications/notifications.hpp"
#include "core/records/json_reader.hpp"

namespace host::notifications {
namespace {

using Json = nlohmann::json;

constexpr db::SqlPiece kColumns =
    "SELECT n.id, n.kind, n.session_id, n.session_title, n.turn_id, n.subject_id, n.error_code, n.blocking, n.state, "
    "n.payload_json, n.snoozed_until, n.resolved_at, n.resolution_json, n.created_at, n.updated_at, n.read_at "
    "FROM notifications n";
// Unread: never read, and open, or snoozed with no end or an end that has come.
constexpr db::SqlPiece kUnread =
    "n.read_at IS NULL AND (n.state = 'open' OR (n.state = 'snoozed' AND (n.snoozed_until IS NULL OR "
    "n.snoozed_until <= ?1)))";
constexpr db::SqlPiece kOrder = " ORDER BY n.blocking DESC, n.created_at DESC, n.id DESC";

std::optional<std::string> time_text(std::optional<std::int64_t> ms) {
  if (!ms) return std::nullopt;
  return base::format_rfc3339_ms(*ms);
}

}  // namespace

Json parse_json_or_empty(const std::string& text) {
  auto v = records::parse_json(text);
  return v ? std::move(*v) : Json::object();
}

records::NotificationRecord read_notification_row(const db::Row& r) {
  records::NotificationRecord n;
  n.id = r.text(0);
  n.kind = r.text(1);
  n.sessionId = r.opt_text(2);
  n.sessionTitle = r.text(3);
  n.turnId = r.opt_text(4);
  n.subjectId = r.opt_text(5);
  n.errorCode = r.opt_text(6);
  n.blocking = r.boolean(7);
  n.state = r.text(8);
  n.payloadJson = parse_json_or_empty(r.text(9));
  n.snoozedUntil = time_text(r.opt_int64(10));
  n.resolvedAt = time_text(r.opt_int64(11));
  if (auto resolution = r.opt_text(12)) n.resolutionJson = parse_json_or_empty(*resolution);
  n.createdAt = base::format_rfc3339_ms(r.int64(13));
  n.updatedAt = base::format_rfc3339_ms(r.int64(14));
  n.readAt = time_text(r.opt_int64(15));
  return n;
}

Json serialize_notification(const records::NotificationRecord& record) { return records::encode(record); }

Result<Page> list_notifications(db::DbConnection& db, bool unread_only, std::int64_t limit) {
  limit = std::clamp<std::int64_t>(limit, 1, kListLimitMax);
  const std::int64_t now = base::now_ms();
  Page page;
  static constexpr db::Sql all_sql = db::sql_join<kColumns, kOrder, " LIMIT ?1">;
  static constexpr db::Sql unread_sql = db::sql_join<kColumns, " WHERE ", kUnread, kOrder, " LIMIT ?2">;
  auto rows = unread_only ? db.query_all(unread_sql, read_notification_row, now, limit)
                          : db.query_all(all_sql, read_notification_row, limit);
  if (!rows) return std::unexpected(rows.error());
  page.items = std::move(*rows);
  static constexpr db::Sql count_sql = db::sql_join<"SELECT COUNT(*) FROM notifications n WHERE ", kUnread>;
  auto unread = db.query_row(count_sql, [](const db::Row& r) { return r.int64(0); }, now);
  if (!unread) return std::unexpected(unread.error());
  page.unread = *unread;
  return page;
}

Result<std::int64_t> count_blocking(db::DbConnection& db) {
  return db.query_row("SELECT COUNT(*) FROM notifications WHERE blocking = 1 AND state IN ('open', 'snoozed')",
                      [](const db::Row& r) { return r.int64(0); });
}

}  // namespace host::notifications
