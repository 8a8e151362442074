#pragma once
// User inputs that wait for a session's running turn. The shell fills, orders and empties
// the queue; the host only keeps it (at most eight entries per session).
// It owns the turn_queue rows; every call takes the read-write connection, so callers hold
// the HostState lock. It never starts a turn.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/sessions.hpp"
#include "core/records/turn_queue.hpp"

namespace host::turn_queue {

inline constexpr std::int64_t kMaxEntriesPerSession = 8;
inline constexpr std::size_t kMaxVoiceIdBytes = 128;

// Failure texts the request layer maps by their exact wording.
inline constexpr std::string_view kQueueFull = "QUEUE_FULL";
inline constexpr std::string_view kIdempotencyConflict = "IDEMPOTENCY_CONFLICT";
inline constexpr std::string_view kAlreadyPrioritized = "ALREADY_PRIORITIZED";
inline constexpr std::string_view kInvalidVoiceOrigin = "INVALID_ARGUMENT: invalid voice-origin queue metadata";

records::FromValue<records::QueuedTurnInput> deserialize_queued_turn_input(const nlohmann::json& value);
records::FromValue<records::VoiceOrigin> deserialize_voice_origin(const nlohmann::json& value);

// Compact {"callId":…,"operationId":…} as stored in voice_origin_json.
std::string voice_origin_column_text(const records::VoiceOrigin& origin);
nlohmann::json serialize_queue_entry(const records::QueuedTurnEntry& entry);

// A repeated push (same session, principal, key and input hash) returns the stored entry.
Result<records::QueuedTurnEntry> push_entry(db::DbConnection& db, const records::QueuedTurnInput& input);
// One session's entries, or every session's grouped by session id; each in queue order.
Result<std::vector<records::QueuedTurnEntry>> list_entries(db::DbConnection& db,
                                                           const std::optional<std::string>& session_id);
Result<bool> remove_entry(db::DbConnection& db, const std::string& id);
// Drops the entries that deliver one collaboration message, which the sender cancelled.
Status remove_message_entries(db::DbConnection& db, const std::string& session_message_id);
// Every entry whose attachments are `old_json` takes `new_json`: the data folder's relocation.
Status relocate_attachments(db::DbConnection& db, const std::string& old_json, const std::string& new_json);
// Nothing for an unknown id; "ALREADY_PRIORITIZED" for an entry that has a priority.
Result<std::optional<records::QueuedTurnEntry>> prioritize_entry(db::DbConnection& db, const std::string& id);
// Swaps an ordinary entry with its nearest ordinary neighbour; false when nothing moved.
Result<bool> move_entry(db::DbConnection& db, const std::string& id, bool down);

Result<records::QueuedTurnEntry> map_queue_row(const db::Row& row);

}  // namespace host::turn_queue
