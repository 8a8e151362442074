#pragma once
// The durable side of session collaboration: session_collaboration_messages and
// session_collaboration_links. One row mapping for every message read; writes of several
// statements run inside the caller's transaction. Callers hold the HostState lock.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/collaboration.hpp"

namespace host::session_collaboration::repository {

using records::CollaborationMessage;
using MaybeMessage = Result<std::optional<CollaborationMessage>>;
using Messages = Result<std::vector<CollaborationMessage>>;

// The message columns every read selects, in this order.
inline constexpr db::SqlPiece kMessageColumns =
    "id, plugin_id, source_session_id, source_title, target_session_id, target_title, kind, content, status, "
    "notify_on_completion, turn_id, reply_to_message_id, result, error, created_at, updated_at, remaining_hops, "
    "permission_ceiling";

CollaborationMessage read_message_row(const db::Row& row);

MaybeMessage get_message(db::DbConnection& db, const std::string& id);
MaybeMessage find_by_idempotency_key(db::DbConnection& db, const std::string& plugin_id,
                                     const std::string& source_session_id, const std::string& key);
MaybeMessage message_of_turn(db::DbConnection& db, const std::string& turn_id);
// Newest first (created_at, then rowid); restricted to the turn when one is given.
MaybeMessage latest_for_target(db::DbConnection& db, const std::string& target, const std::optional<std::string>& turn_id);
// Queued and running messages of the target; only the given one when an id is given.
Messages active_for_target(db::DbConnection& db, const std::string& target, const std::optional<std::string>& id);
// Queued completion receipts, oldest first, at most 64.
Messages pending_receipts(db::DbConnection& db, const std::optional<std::string>& target);
// Sent or received by the session, newest first.
Messages list_messages_for_session(db::DbConnection& db, const std::string& session_id, std::int64_t limit);

// Stores the record with its key; created_at and updated_at are `now_ms`.
Status insert_message(db::DbConnection& db, const CollaborationMessage& message, const std::string& idempotency_key,
                      std::int64_t now_ms);

// The title of a live session; "NOT_FOUND: session <id>" otherwise.
Result<std::string> session_title(db::DbConnection& db, const std::string& session_id);
Result<std::int64_t> queued_inbox_size(db::DbConnection& db, const std::string& target);
Result<bool> is_worker(db::DbConnection& db, const std::string& session_id);
// Active workers of the plug-in: (those created by the coordinator, all of them).
Result<std::pair<std::int64_t, std::int64_t>> active_worker_counts(db::DbConnection& db, const std::string& coordinator,
                                                                   const std::string& plugin_id);
Status insert_link(db::DbConnection& db, const std::string& worker, const std::string& coordinator,
                   const std::string& plugin_id, std::int64_t now_ms);
Result<bool> is_turn_active(db::DbConnection& db, const std::string& turn_id, const std::string& session_id);
// The hop budget of the message a running turn of the session delivers (that turn when given).
Result<std::optional<std::int64_t>> delivering_hops(db::DbConnection& db, const std::string& session_id,
                                                    const std::optional<std::string>& turn_id);
struct TurnOutcome {
  std::string status;
  std::optional<std::string> error_code;
};
Result<std::optional<TurnOutcome>> turn_outcome(db::DbConnection& db, const std::string& turn_id);
Result<std::optional<std::string>> last_assistant_text(db::DbConnection& db, const std::string& turn_id);

}  // namespace host::session_collaboration::repository
