/*
 * Stores queued turns as turn_queue rows and reads them back as QueuedTurnEntry values. Reads of
 * whole entries share one column list and one row mapper, and two small helpers flatten the nested
 * results so that a failed query, a missing row and an unreadable row stay distinct. Queue order
 * comes from two columns: entries with a priority go first, lowest number first, and the rest
 * follow by position. Pushing, prioritizing and moving read and then write inside one transaction,
 * with the commit as the last step before success is returned.
 */
#include "domain/turn_queue/queue.hpp"

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "core/records/json_writer.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::turn_queue {
namespace {

using records::QueuedTurnEntry;

// The column order is a contract with map_queue_row, which reads by index: position is 8,
// created_at 9, priority 11. A new column belongs at the end, or the indexes there must move with
// it.
constexpr db::SqlPiece kEntrySelect =
    "SELECT id, session_id, principal, idempotency_key, input_hash, content, attachments_json, permission_mode, "
    "position, created_at, session_message_id, priority, user_message_id, voice_origin_json FROM turn_queue";

template <db::SqlPiece Clause>
constexpr db::Sql entry_sql = db::sql_join<kEntrySelect, Clause>;

// The outer result is the query's, the inner ones belong to single rows. The first row that fails
// to map ends the whole call with its error, so a caller never gets a shortened list that looks
// complete.
Result<std::vector<QueuedTurnEntry>> collect(Result<std::vector<Result<QueuedTurnEntry>>> rows) {
  if (!rows) return std::unexpected(rows.error());
  std::vector<QueuedTurnEntry> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Unwraps three layers in order: query failure, no row, row that failed to map. No row is a
// success with an empty optional, so callers must test both the result and the optional.
Result<std::optional<QueuedTurnEntry>> one(Result<std::optional<Result<QueuedTurnEntry>>> row) {
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<QueuedTurnEntry>();
  if (!**row) return std::unexpected((**row).error());
  return std::optional<QueuedTurnEntry>(std::move(***row));
}

// Blankness is judged on the trimmed id but the limit on the id as given, in bytes: 128 bytes pass
// and 129 fail, surrounding spaces included.
bool valid_voice_id(const std::string& id) {
  return !base::trim(id).empty() && id.size() <= kMaxVoiceIdBytes;
}

// Needs input.voiceOrigin to be set, since it is dereferenced unchecked; push_entry tests that
// first. A voice turn must also name a user message that is not blank.
bool voice_origin_ok(const records::QueuedTurnInput& input) {
  const auto& v = *input.voiceOrigin;
  return valid_voice_id(v.callId) && valid_voice_id(v.operationId) && input.userMessageId &&
         !base::trim(*input.userMessageId).empty();
}

}  // namespace

records::FromValue<records::QueuedTurnInput> deserialize_queued_turn_input(const nlohmann::json& value) {
  return records::decode_value<records::QueuedTurnInput>(value);
}

records::FromValue<records::VoiceOrigin> deserialize_voice_origin(const nlohmann::json& value) {
  return records::decode_value<records::VoiceOrigin>(value);
}

// Built by hand, so callId comes first and no spaces are added: ids "a" and "b" give
// {"callId":"a","operationId":"b"}.
std::string voice_origin_column_text(const records::VoiceOrigin& origin) {
  std::string out = "{\"callId\":";
  records::append_json_string(out, origin.callId);
  out += ",\"operationId\":";
  records::append_json_string(out, origin.operationId);
  out += '}';
  return out;
}

nlohmann::json serialize_queue_entry(const QueuedTurnEntry& entry) { return records::encode(entry); }

// Reads columns by their index in kEntrySelect, so it fits only queries built on that list. A
// voice origin that does not parse fails the row.
Result<QueuedTurnEntry> map_queue_row(const db::Row& row) {
  auto attachments_text = row.opt_text(6);
  auto voice_text = row.opt_text(13);
  QueuedTurnEntry e;
  if (voice_text) {
    auto origin = records::parse_voice_origin(*voice_text);
    if (!origin) return fail("Conversion error from type Text at index: 13, " + origin.error());
    e.voiceOrigin = std::move(*origin);
  }
  e.id = row.text(0);
  e.sessionId = row.text(1);
  e.principal = row.text(2);
  e.idempotencyKey = row.opt_text(3);
  e.inputHash = row.text(4);
  e.content = row.text(5);
  e.sessionMessageId = row.opt_text(10);
  if (attachments_text) {
    // Attachments are carried, never interpreted: a damaged text only loses them.
    auto parsed = nlohmann::json::parse(*attachments_text, nullptr, false);
    // With exceptions turned off, nlohmann::json reports bad text as a discarded value instead of
    // throwing.
    if (!parsed.is_discarded()) e.attachments = std::move(parsed);
  }
  e.permissionMode = row.text(7);
  e.position = row.int64(8);
  e.priority = row.opt_int64(11);
  e.userMessageId = row.opt_text(12);
  // The column holds milliseconds since the epoch; the entry carries the same moment as RFC 3339
  // text.
  e.createdAt = base::format_rfc3339_ms(row.int64(9));
  return e;
}

// Checks run in a fixed order: voice metadata, session, repeated key, then capacity. Because the
// key is looked up before the rows are counted, a retry of a stored push gets its entry back even
// when the queue is full.
Result<QueuedTurnEntry> push_entry(db::DbConnection& db, const records::QueuedTurnInput& input) {
  if (input.voiceOrigin && !voice_origin_ok(input)) return fail(ErrorCode::invalid_argument, std::string(kInvalidVoiceOrigin));

  auto exists = db.query_row("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)",
                             [](const db::Row& r) { return r.boolean(0); }, input.sessionId);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return fail(ErrorCode::session_not_found, "session not found: " + input.sessionId);

  // Without a key nothing is compared, so two identical pushes make two entries.
  if (input.idempotencyKey) {
    auto stored = one(db.query_optional(
        entry_sql<" WHERE session_id = ?1 AND principal = ?2 AND idempotency_key = ?3">, map_queue_row,
        input.sessionId, input.principal, *input.idempotencyKey));
    if (!stored) return std::unexpected(stored.error());
    if (*stored) {
      // Only the input hash decides whether the key is being reused for the same request; the
      // other fields are not compared here.
      if ((*stored)->inputHash == input.inputHash) return std::move(**stored);
      return fail(ErrorCode::idempotency_conflict, std::string(kIdempotencyConflict));
    }
  }

  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // The count includes prioritized entries. COALESCE turns the NULL of an empty queue into 0, so
  // the first entry gets position 1; with positions 1, 2 and 5 the next is 6, as gaps are not
  // refilled.
  auto counts = db.query_row("SELECT COUNT(*), COALESCE(MAX(position), 0) FROM turn_queue WHERE session_id = ?1",
                             [](const db::Row& r) { return std::pair{r.int64(0), r.int64(1)}; }, input.sessionId);
  if (!counts) return std::unexpected(counts.error());
  // Seven stored entries still leave room for this one; eight refuse it.
  if (counts->first >= kMaxEntriesPerSession) return fail(ErrorCode::agent_busy, std::string(kQueueFull));

  QueuedTurnEntry e;
  // A blank id counts as absent and is replaced by a random one; any other id is kept exactly as
  // given.
  e.id = input.id && !base::trim(*input.id).empty() ? *input.id : base::new_random_uuid();
  e.sessionId = input.sessionId;
  e.principal = input.principal;
  e.idempotencyKey = input.idempotencyKey;
  e.inputHash = input.inputHash;
  e.content = input.content;
  e.sessionMessageId = input.sessionMessageId;
  e.userMessageId = input.userMessageId;
  e.voiceOrigin = input.voiceOrigin;
  e.attachments = input.attachments;
  e.permissionMode = input.permissionMode;
  e.position = counts->second + 1;
  // The clock is read once, so the returned text and the stored number describe the same moment,
  // and a later read of the row gives the same createdAt.
  const std::int64_t created = base::now_ms();
  e.createdAt = base::format_rfc3339_ms(created);

  std::optional<std::string> attachments_json;
  if (input.attachments) attachments_json = records::to_json_text(*input.attachments);
  std::optional<std::string> voice_json;
  if (input.voiceOrigin) voice_json = voice_origin_column_text(*input.voiceOrigin);

  // Priority is not among the columns and is not set on the returned entry either;
  // prioritize_entry is what assigns one.
  auto inserted = db.execute(
      "INSERT INTO turn_queue (id, session_id, principal, idempotency_key, input_hash, content, attachments_json, "
      "permission_mode, position, created_at, session_message_id, user_message_id, voice_origin_json) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
      e.id, e.sessionId, e.principal, e.idempotencyKey, e.inputHash, e.content, attachments_json, e.permissionMode,
      e.position, created, e.sessionMessageId, e.userMessageId, voice_json);
  if (!inserted) return std::unexpected(inserted.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return e;
}

// The term (priority IS NULL) is 0 for prioritized entries and 1 for the others, which puts the
// prioritized first even though SQLite sorts NULL before numbers. Entries with priority 2,
// priority 1 and none come out as 1, 2, none, whatever their positions.
Result<std::vector<QueuedTurnEntry>> list_entries(db::DbConnection& db, const std::optional<std::string>& session_id) {
  if (session_id) {
    return collect(db.query_all(
        entry_sql<" WHERE session_id = ?1 ORDER BY (priority IS NULL) ASC, priority ASC, position ASC">,
        map_queue_row, *session_id));
  }
  return collect(db.query_all(
      entry_sql<" ORDER BY session_id ASC, (priority IS NULL) ASC, priority ASC, position ASC">, map_queue_row));
}

// An unknown id is no error: it changes no row and gives false.
Result<bool> remove_entry(db::DbConnection& db, const std::string& id) {
  auto changed = db.execute("DELETE FROM turn_queue WHERE id = ?1", id);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

Status remove_message_entries(db::DbConnection& db, const std::string& session_message_id) {
  return db::status_of(db.execute("DELETE FROM turn_queue WHERE session_message_id = ?1", session_message_id));
}

// Compares the whole stored text, so `old_json` must be written exactly as the column holds it;
// the same JSON with other spacing does not match. Entries of all sessions are covered.
Status relocate_attachments(db::DbConnection& db, const std::string& old_json, const std::string& new_json) {
  return db::status_of(
      db.execute("UPDATE turn_queue SET attachments_json = ?1 WHERE attachments_json = ?2", new_json, old_json));
}

// Gives the entry the next free number in its session, so entries run in the order in which they
// were prioritized. Its position stays unchanged.
Result<std::optional<QueuedTurnEntry>> prioritize_entry(db::DbConnection& db, const std::string& id) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto found = db.query_optional(
      "SELECT session_id, priority FROM turn_queue WHERE id = ?1",
      [](const db::Row& r) { return std::pair{r.text(0), r.opt_int64(1)}; }, id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<QueuedTurnEntry>();
  if ((*found)->second) return fail(ErrorCode::conflict, std::string(kAlreadyPrioritized));
  // MAX skips NULL, so the first prioritized entry of a session gets 1; with priorities 1 and 3
  // present the next is 4.
  auto next = db.query_row("SELECT COALESCE(MAX(priority), 0) + 1 FROM turn_queue WHERE session_id = ?1",
                           [](const db::Row& r) { return r.int64(0); }, (*found)->first);
  if (!next) return std::unexpected(next.error());
  if (auto up = db.execute("UPDATE turn_queue SET priority = ?1 WHERE id = ?2", *next, id); !up)
    return std::unexpected(up.error());
  // Read back before the commit, so the caller sees the new priority, and a row that cannot be
  // mapped returns its error without committing.
  auto entry = one(db.query_optional(entry_sql<" WHERE id = ?1">, map_queue_row, id));
  if (!entry) return std::unexpected(entry.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return entry;
}

// Reorders by exchanging two position values; no other row is renumbered.
Result<bool> move_entry(db::DbConnection& db, const std::string& id, bool down) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  struct Place {
    std::string session_id;
    std::int64_t position;
    bool prioritized;
  };
  auto found = db.query_optional(
      "SELECT session_id, position, priority FROM turn_queue WHERE id = ?1",
      [](const db::Row& r) { return Place{r.text(0), r.int64(1), !r.is_null(2)}; }, id);
  if (!found) return std::unexpected(found.error());
  // A prioritized entry is ordered by its priority, so a new position would not move it.
  if (!*found || (*found)->prioritized) return false;
  // Down takes the smallest larger position, up the largest smaller one. Gaps and prioritized
  // entries are skipped: with ordinary entries at 2 and 5 and a prioritized one at 3, moving the
  // first down swaps 2 with 5.
  const db::Sql sql =
      down ? db::Sql("SELECT id, position FROM turn_queue WHERE session_id = ?1 AND priority IS NULL AND position > ?2 "
                     "ORDER BY position ASC LIMIT 1")
           : db::Sql("SELECT id, position FROM turn_queue WHERE session_id = ?1 AND priority IS NULL AND position < ?2 "
                     "ORDER BY position DESC LIMIT 1");
  auto neighbour = db.query_optional(
      sql, [](const db::Row& r) { return std::pair{r.text(0), r.int64(1)}; }, (*found)->session_id,
      (*found)->position);
  if (!neighbour) return std::unexpected(neighbour.error());
  // The entry is already first or last among the ordinary ones, and nothing has been written.
  if (!*neighbour) return false;
  constexpr db::Sql kSet = "UPDATE turn_queue SET position = ?1 WHERE id = ?2";
  // After this update both rows hold the neighbour's position until the next one runs, so the two
  // must be committed together.
  if (auto a = db.execute(kSet, (*neighbour)->second, id); !a) return std::unexpected(a.error());
  if (auto b = db.execute(kSet, (*found)->position, (*neighbour)->first); !b) return std::unexpected(b.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return true;
}

}  // namespace host::turn_queue
