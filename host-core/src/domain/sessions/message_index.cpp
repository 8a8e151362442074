/*
 * Stores a session's messages in two places, the transcript file and the messages table, and makes
 * a repeated delivery of the same message harmless. append_message is the main path: it checks the
 * message, makes sure the session has a row, drops a turn reference that doesn't fit, and then
 * treats the message as new, already stored, or a finished reply that replaces its streaming form.
 * The transcript is written before the database, so an interrupted write leaves a line that a
 * later delivery can find and index. An assistant message can also move the in-flight checkpoint
 * file, which happens last. Failures come back as error values, and the steps already done stay in
 * place.
 */
#include "domain/sessions/message_index.hpp"

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "domain/sessions/model_system.hpp"
#include "domain/sessions/provenance.hpp"
#include "domain/sessions/recovery.hpp"
#include "domain/sessions/replay.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/index.hpp"
#include "stores/transcripts/inflight.hpp"
#include "stores/transcripts/session_id.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

constexpr std::string_view kLogTarget = "yorl_vode_host_core::sessions";

// Reads the streaming state from the stored record's meta, where a missing meta, a missing status
// or a status that isn't a string counts as finished. insert_message uses it to fill the streaming
// column, and get_message_role_streaming uses it when that column is null.
bool is_streaming_reply(const records::MessageRecord& record) {
  if (record.role != "assistant" || !record.meta || !record.meta->is_object()) return false;
  auto status = record.meta->find("status");
  return status != record.meta->end() && status->is_string() && status->get_ref<const std::string&>() == "streaming";
}

// Gives a session a placeholder row when its transcript could not restore one. A failure of the
// insert returns before the commit.
Status insert_recovered_row(StoreContext& ctx, const std::string& session_id) {
  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t now = base::now_ms();
  if (auto done = db::sessions_table::insert_placeholder(ctx.db, session_id, now); !done) return done;
  return tx->commit();
}

// Saves or removes the checkpoint of the reply being streamed; other roles don't touch it. It runs
// after the transcript and row are written, so a failure here returns an error although the
// message itself is stored.
Status keep_checkpoint_in_step(StoreContext& ctx, const std::string& session_id, const records::UiMessage& message,
                               const records::MessageRecord& record, const std::optional<std::string>& turn_id) {
  if (record.role != "assistant") return {};
  auto current = transcripts::load_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs);
  if (!current) return std::unexpected(current.error());
  if (message.status == "streaming") {
    // An existing checkpoint of this or a later message stays.
    if (*current && base::parse_rfc3339_ms((*current)->message.createdAt) >= base::parse_rfc3339_ms(record.createdAt))
      return {};
    // The whole record goes into the checkpoint, with the id it is stored under, which may be the
    // scoped one. The removal below compares against that same record id.
    records::InflightRecord checkpoint{1, session_id, turn_id, base::format_rfc3339_ms(base::now_ms()), record};
    return transcripts::save_inflight_checkpoint(ctx.data_dir, session_id, checkpoint, ctx.fs);
  }
  // Finishing one reply must not delete the checkpoint of another, so the ids have to match. When
  // reply A ends while the checkpoint already holds reply B, the file stays.
  if (*current && (*current)->message.id == record.id)
    return transcripts::remove_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs);
  return {};
}

}  // namespace

// For session "s1" and message "m1" this gives "s1:m1". The result must stay the same for the same
// input, because append_message builds it again on a re-send to find the row it stored earlier.
std::string scoped_message_id(std::string_view session_id, std::string_view message_id) {
  std::string out(session_id);
  out += ':';
  out += message_id;
  return out;
}

// The table keeps milliseconds and callers get RFC 3339 text, the form in which the transcript
// functions take the creation time.
Result<std::string> session_created_at(db::DbConnection& db, std::string_view session_id) {
  auto row = db.query_optional("SELECT created_at FROM sessions WHERE id = ?1",
                               [](const db::Row& r) { return r.int64(0); }, session_id);
  if (!row) return std::unexpected(row.error());
  // append_message tells a missing row from a database failure by the start of this text, so the
  // wording has to change in both places together.
  if (!*row) return std::unexpected(Error("session not found: " + std::string(session_id)));
  return base::format_rfc3339_ms(**row);
}

// Writes the row only and opens no transaction: index_new_message calls it inside its own, so that
// the sequence number and the row are committed together. The creation time is turned from text
// into milliseconds, and the streaming flag comes from the record's meta.
Status insert_message(db::DbConnection& db, std::string_view session_id, std::int64_t seq,
                      const std::optional<std::string>& turn_id, const records::MessageRecord& record,
                      const std::optional<db::TextRef>& text) {
  auto done = db.execute(
      "INSERT INTO messages (id, session_id, turn_id, seq, role, tool_name, is_error, text, created_at, streaming) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
      record.id, session_id, turn_id, seq, record.role, record.toolName, record.isError, text,
      base::parse_rfc3339_ms(record.createdAt), is_streaming_reply(record));
  if (!done) return std::unexpected(done.error());
  return {};
}

Status next_message_seq(StoreContext& ctx, const std::string& session_id, std::string_view created_at,
                        const records::MessageRecord& record, const std::optional<db::TextRef>& text,
                        const std::optional<std::string>& turn_id) {
  // A failed append stops here, so no row points at a line that was not written. In the opposite
  // case, a line without a row, written_but_unindexed finds the line on the next delivery.
  if (auto st = transcripts::append_messages(ctx.data_dir, session_id, created_at, record, ctx.fs); !st) return st;
  return index_new_message(ctx, session_id, record, text, turn_id);
}

Status index_new_message(StoreContext& ctx, const std::string& session_id, const records::MessageRecord& record,
                         const std::optional<db::TextRef>& text, const std::optional<std::string>& turn_id) {
  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto last = db::sessions_table::bump_last_seq(ctx.db, session_id, base::now_ms());
  if (!last) return std::unexpected(last.error());
  // No value means that the session has no row to count on. Returning before the commit leaves the
  // number and the message row unwritten.
  if (!*last) return fail("session not found: " + session_id);
  // The bump hands back the count after this message, and the row takes the position before it: a
  // returned 5 gives seq 4, and a returned 1 gives seq 0.
  if (auto st = insert_message(ctx.db, session_id, **last - 1, turn_id, record, text); !st) return st;
  return tx->commit();
}

// Looks for the id across all sessions, unlike message_is_indexed, which also requires the session
// to match. append_message needs both to tell a new id from one that another session holds.
Result<std::optional<std::string>> get_message_session_id(db::DbConnection& db, std::string_view message_id) {
  return db.query_optional("SELECT session_id FROM messages WHERE id = ?1", [](const db::Row& r) { return r.text(0); },
                           message_id);
}

Result<bool> message_is_indexed(db::DbConnection& db, std::string_view session_id, std::string_view message_id) {
  auto row = db.query_optional("SELECT mid FROM messages WHERE id = ?1 AND session_id = ?2",
                               [](const db::Row& r) { return r.int64(0); }, message_id, session_id);
  if (!row) return std::unexpected(row.error());
  return row->has_value();
}

// Reads the session's turn ids with one query and then picks out the given messages, rather than
// asking once per message. Messages without a turn are left out of the map, and a message listed
// twice yields one entry.
Result<std::map<std::string, std::string>> list_message_turn_ids(db::DbConnection& db, std::string_view session_id,
                                                                 const std::vector<records::UiMessage>& messages) {
  auto rows = db.query_all("SELECT id, turn_id FROM messages WHERE session_id = ?1 AND turn_id IS NOT NULL",
                           [](const db::Row& r) { return std::pair(r.text(0), r.text(1)); }, session_id);
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, std::string> all(rows->begin(), rows->end());
  std::map<std::string, std::string> out;
  for (const auto& m : messages)
    if (auto it = all.find(m.id); it != all.end()) out.insert(*it);
  return out;
}

// The row answers when its streaming column is set, and the transcript answers when it is null. A
// message found in neither counts as not streaming, and so does a row of another role with the
// flag set.
Result<bool> get_message_role_streaming(StoreContext& ctx, const std::string& session_id,
                                        std::string_view message_id) {
  struct Found {
    std::string role;
    std::optional<std::int64_t> streaming;
  };
  auto row = ctx.db.query_optional("SELECT role, streaming FROM messages WHERE session_id = ?1 AND id = ?2",
                                   [](const db::Row& r) { return Found{r.text(0), r.opt_int64(1)}; }, session_id,
                                   message_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  if ((*row)->streaming) return *(*row)->streaming != 0 && (*row)->role == "assistant";
  // Rows from before the column was kept: the transcript record tells.
  auto index = get_transcript_index(ctx.data_dir, session_id, ctx.fs);
  if (!index) return std::unexpected(index.error());
  if ((*index)->message_offsets.empty()) return false;
  auto pos = transcripts::find_message(ctx.data_dir, session_id, **index, message_id, ctx.fs);
  if (!pos) return std::unexpected(pos.error());
  if (!*pos) return false;
  // A window of one message at the found position avoids loading the whole transcript for a single
  // status.
  auto window = transcripts::read_message_window(ctx.data_dir, session_id, **index, **pos, true, 1, ctx.fs);
  if (!window) return std::unexpected(window.error());
  return !window->messages.empty() && is_streaming_reply(window->messages.front());
}

namespace {

// A message the transcript holds although the index does not: its line was written and the
// index commit never happened (the host stopped, or the commit failed). A re-send then brings
// the line up to date in place rather than writing a second one.
Result<bool> written_but_unindexed(StoreContext& ctx, const std::string& session_id,
                                   const records::MessageRecord& record) {
  auto index = get_transcript_index(ctx.data_dir, session_id, ctx.fs);
  if (!index) return std::unexpected(index.error());
  if ((*index)->message_offsets.empty()) return false;
  auto pos = transcripts::find_message(ctx.data_dir, session_id, **index, record.id, ctx.fs);
  if (!pos) return std::unexpected(pos.error());
  if (!*pos) return false;
  // The result says whether a line was really replaced. On false, append_message takes the path
  // that appends a line, so the message is still written.
  auto replaced = transcripts::rewrite_transcript(ctx.data_dir, session_id, record, ctx.fs);
  if (!replaced) return std::unexpected(replaced.error());
  return *replaced;
}

}  // namespace

// Takes one message, possibly for the second time. An id new to the session is written and
// indexed; a known id changes the stored message only when a final assistant reply arrives for a
// row still marked as streaming. The turn_id is a copy because it may be cleared on the way.
Status append_message(StoreContext& ctx, const std::string& session_id, records::UiMessage message,
                      std::optional<std::string> turn_id) {
  // The model system part is parsed before anything is stored, so a message that fails this leaves
  // no line or row behind.
  if (message.modelSystem) {
    if (auto st = usage::parse_model_system_record(message); !st) return st;
  }
  // The check hands back the message to use from here on, so the record below must be built from
  // its result and not from the argument.
  auto verified = verify_delivery_provenance(ctx.db, session_id, std::move(message), turn_id);
  if (!verified) return std::unexpected(verified.error());
  message = std::move(*verified);

  auto created_at = session_created_at(ctx.db, session_id);
  if (!created_at) {
    // Only a missing row is repaired. Any other database error goes back to the caller, since
    // creating a row on top of it could hide a real failure.
    if (!created_at.error().message.starts_with("session not found")) return std::unexpected(created_at.error());
    // A replay from the shell's outbox may arrive after the row was lost: bring it back.
    if (auto st = transcripts::check_session_id(session_id); !st) return st;
    // The transcript is tried first because it can restore the session from its own content. The
    // placeholder is inserted only when this reports that nothing was rebuilt.
    auto rebuilt = recreate_session_from_transcript(ctx, session_id);
    if (!rebuilt) return std::unexpected(rebuilt.error());
    if (!*rebuilt) {
      if (auto st = insert_recovered_row(ctx, session_id); !st) return st;
      logging::get(kLogTarget)
          ->warn("recreated missing session row so a persistence outbox can drain session_id={}", session_id);
    }
    // created_at still holds the earlier error, and the append below needs a real time, so the row
    // is read again after the repair.
    created_at = session_created_at(ctx.db, session_id);
    if (!created_at) return std::unexpected(created_at.error());
  }

  auto [record, text_of_record] = ui_message_into_record(message);
  std::optional<db::TextRef> text;
  if (text_of_record) text.emplace(*text_of_record);

  bool dropped_turn = false;
  // A turn that is missing or belongs to another session costs the message its turn reference, not
  // its place in the transcript. dropped_turn remembers this, because such a message is later
  // compared with what the session already holds.
  if (turn_id) {
    auto owner = ctx.db.query_optional("SELECT session_id FROM turns WHERE id = ?1",
                                       [](const db::Row& r) { return r.text(0); }, *turn_id);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner || **owner != session_id) {
      logging::get(kLogTarget)
          ->warn("omitting invalid turn reference from transcript message session_id={} turn_id={} turn_session_id={}",
                 session_id, *turn_id, *owner ? **owner : std::string("(missing)"));
      turn_id.reset();
      dropped_turn = true;
    }
  }

  auto indexed = message_is_indexed(ctx.db, session_id, record.id);
  if (!indexed) return std::unexpected(indexed.error());
  if (!*indexed) {
    auto holder = get_message_session_id(ctx.db, record.id);
    if (!holder) return std::unexpected(holder.error());
    if (*holder && **holder == session_id) return {};
    // The id belongs to another session, so this one stores the message under the scoped id: "m1"
    // held by "s2" becomes "s1:m1" when it arrives for "s1". If the scoped id is indexed already,
    // this is a re-send and only the delegation snapshot is checked.
    if (*holder) {
      const std::string own_id = record.id;
      record.id = scoped_message_id(session_id, own_id);
      auto scoped = message_is_indexed(ctx.db, session_id, record.id);
      if (!scoped) return std::unexpected(scoped.error());
      if (*scoped) return check_delegation_snapshot(ctx, session_id, record);
      // The session's own transcript may hold the message under its unscoped id. Adding the scoped
      // form as well would show the message twice, so the call ends here.
      auto present = transcripts::contains_message(ctx.data_dir, session_id, own_id, ctx.fs);
      if (!present) return std::unexpected(present.error());
      if (*present) return {};
    }
    bool reconciled = false;
    // A message that lost its turn may match one stored before. When it does, neither the line nor
    // the row is written again, but the checkpoint step below still runs.
    if (dropped_turn) {
      auto found = reconcile_replayed_message(ctx, session_id, record);
      if (!found) return std::unexpected(found.error());
      reconciled = *found;
    }
    if (!reconciled) {
      auto written = written_but_unindexed(ctx, session_id, record);
      if (!written) return std::unexpected(written.error());
      // A line already brought up to date needs only its row; otherwise the line is appended first
      // and then indexed.
      auto st = *written ? index_new_message(ctx, session_id, record, text, turn_id)
                         : next_message_seq(ctx, session_id, *created_at, record, text, turn_id);
      if (!st) return st;
    }
    return keep_checkpoint_in_step(ctx, session_id, message, record, turn_id);
  }

  // From here on the session already has a row for the id. User and tool messages, and replies
  // still streaming, leave the stored text and row as they are.
  const bool final_reply = record.role == "assistant" && message.status != "streaming";
  if (!final_reply) return check_delegation_snapshot(ctx, session_id, record);
  auto streaming = get_message_role_streaming(ctx, session_id, record.id);
  if (!streaming) return std::unexpected(streaming.error());
  // The row is no longer streaming, so a final text is stored already and a repeated delivery must
  // not overwrite it.
  if (!*streaming) return check_delegation_snapshot(ctx, session_id, record);
  auto replaced = transcripts::rewrite_transcript(ctx.data_dir, session_id, record, ctx.fs);
  if (!replaced) return std::unexpected(replaced.error());
  // The index knew the reply but the transcript had no line to replace, so the final record is
  // appended.
  if (!*replaced) {
    if (auto st = transcripts::append_messages(ctx.data_dir, session_id, *created_at, record, ctx.fs); !st) return st;
  }
  // Clearing the flag comes after the transcript write: if that write fails, the row still says
  // streaming and the next delivery takes this path again. The sequence number and turn of the row
  // don't change.
  auto updated = ctx.db.execute("UPDATE messages SET text = ?3, is_error = ?4, streaming = 0 WHERE session_id = ?1 AND id = ?2",
                                session_id, record.id, text, record.isError);
  if (!updated) return std::unexpected(updated.error());
  return keep_checkpoint_in_step(ctx, session_id, message, record, turn_id);
}

// Writes to the transcript only and adds no row to the messages table. Unlike append_message it
// doesn't repair a missing session row but returns the error.
Status append_compaction_record(StoreContext& ctx, const std::string& session_id,
                                const records::CompactionRecord& record) {
  auto blank = [](std::string_view s) { return base::trim(s).empty(); };
  // Fields made only of whitespace count as blank. A tokensBefore of 0 is accepted and a negative
  // one is refused.
  if (blank(record.id) || blank(record.summary) || blank(record.throughMessageId) || record.tokensBefore < 0)
    return fail("invalid compaction record");
  auto created_at = session_created_at(ctx.db, session_id);
  if (!created_at) return std::unexpected(created_at.error());
  return transcripts::append_compaction(ctx.data_dir, session_id, *created_at, record, ctx.fs);
}

}  // namespace host::sessions
