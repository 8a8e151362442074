/*
 * Reads and changes the rows of the side_chats table, with each record read through one shared
 * column list and one row reader. A row starts as active and can become expired, unavailable or
 * closed; no update here makes it active again or takes it out of closed. The rules for these
 * moves sit in the WHERE clauses of the updates, not in code that reads first and then decides.
 * Two helpers run most updates: one reports none when the guard stopped the change, the other
 * returns the row in either case.
 */
#include "domain/side_chats/side_chats.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/artifacts/artifacts.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::side_chats {
namespace {

// read_side_chat_row reads these columns by position, so a column added or moved here must change
// there in the same way.
constexpr db::SqlPiece kSelect =
    "SELECT side_chat_id, owner_session_id, label_ordinal, title, anchor_message_id, lifecycle_state, "
    "cleanup_state, cleanup_failure_code, prompt_injected, last_activity_at, expires_at, expired_at, closed_at, "
    "close_reason, created_at, updated_at FROM side_chats";

// The column list and the clause are joined at compile time, so no SQL text is built at run time.
template <db::SqlPiece Clause>
constexpr db::Sql select_where = db::sql_join<kSelect, " ", Clause>;

Result<std::optional<SideChatRecord>> read_by_id(db::DbConnection& db, const std::string& id) {
  return db.query_optional(select_where<"WHERE side_chat_id = ?1">, read_side_chat_row, id);
}

// A guarded update: the record when a row changed, else none.
template <typename... Args>
Result<std::optional<SideChatRecord>> changed_or_none(db::DbConnection& db, const std::string& id,
                                                      db::Sql sql, const Args&... args) {
  // The id is passed twice by callers: once for the read that follows and once among args as ?1.
  // Zero changed rows can mean an unknown id or a guard that didn't hold; the result doesn't tell
  // which.
  auto changed = db.execute(sql, args...);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return std::optional<SideChatRecord>();
  return read_by_id(db, id);
}

// The count of changed rows is ignored, so none here means that the row doesn't exist. Callers
// that need to know whether the update took effect must look at the state in the record.
template <typename... Args>
Result<std::optional<SideChatRecord>> update_then_read(db::DbConnection& db, const std::string& id,
                                                       db::Sql sql, const Args&... args) {
  if (auto changed = db.execute(sql, args...); !changed) return std::unexpected(changed.error());
  return read_by_id(db, id);
}

}  // namespace

// For example, 10 becomes 60000 and 100000000 becomes 86400000. Zero and negative values also give
// the minimum, not an endless life.
std::int64_t effective_ttl(std::optional<std::int64_t> ttl_ms) {
  if (!ttl_ms) return kDefaultTtlMs;
  return std::clamp(*ttl_ms, kMinTtlMs, kMaxTtlMs);
}

// The record is filled by position, so the order of its fields must match the order of the
// columns. prompt_injected is stored as an integer and becomes a bool here.
SideChatRecord read_side_chat_row(const db::Row& r) {
  return {r.text(0),      r.text(1),        r.int64(2),        r.text(3),        r.text(4),        r.text(5),
          r.text(6),      r.opt_text(7),    r.int64(8) != 0,   r.int64(9),       r.opt_int64(10),  r.opt_int64(11),
          r.opt_int64(12), r.opt_text(13),  r.int64(14),       r.int64(15)};
}

nlohmann::json serialize_side_chat(const SideChatRecord& record) { return records::encode(record); }

Result<std::optional<SideChatRecord>> get_side_chat(db::DbConnection& db, const std::string& id) {
  return read_by_id(db, id);
}

Result<std::vector<SideChatRecord>> list_owner_side_chats(db::DbConnection& db, const std::string& owner,
                                                          bool include_closed) {
  if (include_closed) {
    return db.query_all(select_where<"WHERE owner_session_id = ?1  ORDER BY last_activity_at DESC">,
                        read_side_chat_row, owner);
  }
  return db.query_all(
      select_where<"WHERE owner_session_id = ?1 AND lifecycle_state != 'closed' ORDER BY last_activity_at DESC">,
      read_side_chat_row, owner);
}

// Expired and unavailable side chats are included, as only closed ones are left out. The id breaks
// ties between equal creation times, which keeps the order stable.
Result<std::vector<SideChatRecord>> list_open_side_chats(db::DbConnection& db) {
  return db.query_all(select_where<"WHERE lifecycle_state != 'closed' ORDER BY created_at, side_chat_id">,
                      read_side_chat_row);
}

Result<std::vector<std::string>> list_side_chat_ids(db::DbConnection& db) {
  return db.query_all("SELECT side_chat_id FROM side_chats", [](const db::Row& r) { return r.text(0); });
}

// The state decides, not the time: a side chat past its expires_at is missing here until
// expire_due_side_chats or expire_side_chat has marked it.
Result<std::vector<std::string>> list_expired_side_chats(db::DbConnection& db, const std::string& owner) {
  return db.query_all(
      "SELECT side_chat_id FROM side_chats WHERE owner_session_id = ?1 AND lifecycle_state = 'expired'",
      [](const db::Row& r) { return r.text(0); }, owner);
}

// The ordinal is read and used within one transaction, so both belong to the same view of the
// table. Each early return leaves before the commit.
Result<SideChatRecord> create_side_chat(db::DbConnection& db, const std::string& id, const std::string& owner,
                                        const std::string& anchor, const std::optional<std::string>& title,
                                        std::int64_t expires_at) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // With ordinals 1, 2 and 5 the next is 6. MAX over no rows is NULL, which COALESCE turns into 0,
  // so the owner's first side chat gets 1.
  auto ordinal = db.query_row("SELECT COALESCE(MAX(label_ordinal), 0) + 1 FROM side_chats WHERE owner_session_id = ?1",
                              [](const db::Row& r) { return r.int64(0); }, owner);
  if (!ordinal) return std::unexpected(ordinal.error());
  std::string name = title ? std::string(base::trim(*title)) : std::string();
  // A missing title and a blank one are treated alike: with ordinal 6 the name becomes "Side chat
  // 6".
  if (name.empty()) name = fmt::format("Side chat {}", *ordinal);
  const std::int64_t now = base::now_ms();
  // ?6 is used three times, so a new row has the same activity, creation and update time.
  auto inserted = db.execute(
      "INSERT INTO side_chats ( side_chat_id, owner_session_id, label_ordinal, title, anchor_message_id, "
      "lifecycle_state, cleanup_state, prompt_injected, last_activity_at, expires_at, created_at, updated_at ) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'active', 'none', 0, ?6, ?7, ?6, ?6)",
      id, owner, *ordinal, name, anchor, now, expires_at);
  if (!inserted) return std::unexpected(inserted.error());
  // The row is read back before the commit, so a failed read or a missing row ends the call with
  // nothing committed.
  auto record = read_by_id(db, id);
  if (!record) return std::unexpected(record.error());
  if (!*record) return fail("side chat not found after insert");
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return std::move(**record);
}

// The expiry is replaced by the given time, not extended by it. An expired side chat isn't
// revived: the guard fails and the result is none.
Result<std::optional<SideChatRecord>> touch_side_chat(db::DbConnection& db, const std::string& id,
                                                      std::int64_t expires_at) {
  return changed_or_none(db, id,
                         "UPDATE side_chats SET last_activity_at = ?2, expires_at = ?3, updated_at = ?2 "
                         "WHERE side_chat_id = ?1 AND lifecycle_state = 'active'",
                         id, base::now_ms(), expires_at);
}

// The guard on prompt_injected = 0 lets just the first call through; a repeated call gets none.
// The expiry time is left as it was.
Result<std::optional<SideChatRecord>> mark_prompt_injected(db::DbConnection& db, const std::string& id) {
  return changed_or_none(db, id,
                         "UPDATE side_chats SET prompt_injected = 1, last_activity_at = ?2, updated_at = ?2 "
                         "WHERE side_chat_id = ?1 AND lifecycle_state = 'active' AND prompt_injected = 0",
                         id, base::now_ms());
}

// Expiring twice yields none the second time, and expired_at keeps the time of the first.
Result<std::optional<SideChatRecord>> expire_side_chat(db::DbConnection& db, const std::string& id) {
  return changed_or_none(db, id,
                         "UPDATE side_chats SET lifecycle_state = 'expired', expired_at = ?2, updated_at = ?2 "
                         "WHERE side_chat_id = ?1 AND lifecycle_state = 'active'",
                         id, base::now_ms());
}

// A closed side chat comes back unchanged and still closed, so a returned record is no proof that
// it was marked.
Result<std::optional<SideChatRecord>> mark_side_chat_unavailable(db::DbConnection& db, const std::string& id) {
  return update_then_read(db, id,
                          "UPDATE side_chats SET lifecycle_state = 'unavailable', updated_at = ?2 "
                          "WHERE side_chat_id = ?1 AND lifecycle_state IN ('active','expired')",
                          id, base::now_ms());
}

// A new attempt clears the failure code of the last one. An unknown id or a closed side chat
// changes nothing and still returns success.
Status mark_cleanup_started(db::DbConnection& db, const std::string& id) {
  auto changed = db.execute(
      "UPDATE side_chats SET cleanup_state = 'inProgress', cleanup_failure_code = NULL, updated_at = ?2 "
      "WHERE side_chat_id = ?1 AND lifecycle_state != 'closed'",
      id, base::now_ms());
  if (!changed) return std::unexpected(changed.error());
  return {};
}

// There is no condition on the lifecycle here, so the failure is recorded whatever state the side
// chat is in.
Result<std::optional<SideChatRecord>> mark_cleanup_failed(db::DbConnection& db, const std::string& id,
                                                          const std::string& code) {
  return update_then_read(db, id,
                          "UPDATE side_chats SET cleanup_state = 'failed', cleanup_failure_code = ?2, updated_at = ?3 "
                          "WHERE side_chat_id = ?1",
                          id, code, base::now_ms());
}

// Closing also clears the cleanup state. A second close keeps the first closed_at and close_reason
// and returns the row as it stands.
Result<std::optional<SideChatRecord>> close_side_chat(db::DbConnection& db, const std::string& id,
                                                      const std::string& reason) {
  return update_then_read(db, id,
                          "UPDATE side_chats SET lifecycle_state = 'closed', cleanup_state = 'none', "
                          "cleanup_failure_code = NULL, closed_at = ?2, close_reason = ?3, updated_at = ?2 "
                          "WHERE side_chat_id = ?1 AND lifecycle_state != 'closed'",
                          id, base::now_ms(), reason);
}

Result<std::vector<SideChatRecord>> expire_due_side_chats(db::DbConnection& db) {
  const std::int64_t now = base::now_ms();
  // An expiry equal to now is already due. Side chats without an expiry, or whose prompt hasn't
  // been injected yet, are left alone however old they are.
  auto ids = db.query_all(
      "SELECT side_chat_id FROM side_chats WHERE lifecycle_state = 'active' AND expires_at IS NOT NULL "
      "AND expires_at <= ?1 AND prompt_injected = 1",
      [](const db::Row& r) { return r.text(0); }, now);
  if (!ids) return std::unexpected(ids.error());
  std::vector<SideChatRecord> expired;
  for (const auto& id : *ids) {
    auto record = expire_side_chat(db, id);
    if (!record) return std::unexpected(record.error());
    // The update checks the state again, so a row that is no longer active yields none and is left
    // out of the result.
    if (*record) expired.push_back(std::move(**record));
  }
  // This covers every row in any lifecycle state, not just those expired above. A cleanup still
  // running at this moment would lose its inProgress mark.
  auto reset = db.execute(
      "UPDATE side_chats SET cleanup_state = 'none', cleanup_failure_code = NULL, updated_at = ?1 "
      "WHERE cleanup_state = 'inProgress'",
      now);
  if (!reset) return std::unexpected(reset.error());
  return expired;
}

Status merge_artifacts_into_owner(db::DbConnection& db, const std::string& side_chat_id, const std::string& owner_id) {
  return artifacts::merge_artifacts(db, side_chat_id, owner_id);
}

}  // namespace host::side_chats
