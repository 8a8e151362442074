// Table-level forms of the neighbour operations open and its housekeeping call. The subsystems
// that own these tables may hand in their own (richer) versions through StartupServices.
#include <openssl/rand.h>

#include <cstdio>

#include "base/clock.hpp"
#include "db/database.hpp"
#include "db/migrations.hpp"
#include "records/json_writer.hpp"
#include "records/startup_payloads.hpp"

namespace host::db {
namespace {

// Records turn states, turn outcomes, prompt resolutions, audit entries and interrupted messages
// with plain SQL, and default_startup_services bundles these functions as callbacks. They share no
// state but the tables of the connection passed in, and none opens a transaction itself, so
// grouping several calls is up to the caller. record_turn_outcome has the longest path: it finds
// the turn's session, adds the running scheduled task, inserts a notification under a random id
// made here, and then prunes.
Result<std::string> random_uuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return fail("random source unavailable");
  // Sets the version nibble to 4 and the variant bits to binary 10, as a random UUID needs: 0xFF
  // becomes 0x4F in byte 6 and 0xBF in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminator.
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out);
}

Status append_turn_state(DbConnection& db, const std::string& turn_id, const std::string& status,
                         const std::optional<std::string>& error_code) {
  // Revisions count from 1 for each turn: with no rows MAX is NULL and COALESCE makes it 0, and
  // after revision 3 the next is 4.
  auto next = db.query_row("SELECT COALESCE(MAX(revision), 0) + 1 FROM turn_state_revisions WHERE turn_id = ?1",
                           [](const Row& r) { return r.int64(0); }, turn_id);
  if (!next) return std::unexpected(next.error());
  return status_of(db.execute(
      "INSERT INTO turn_state_revisions (turn_id, revision, status, error_code, at) VALUES (?1, ?2, ?3, ?4, ?5)",
      turn_id, *next, status, error_code, base::now_ms()));
}

Status finalize_change_set(DbConnection& db, const std::string& turn_id) {
  // The IS NULL test keeps the first finalizing time, so a repeated call changes nothing and still
  // succeeds.
  return status_of(db.execute(
      "UPDATE turn_change_sets SET finalized_at = ?1 WHERE turn_id = ?2 AND finalized_at IS NULL", base::now_ms(), turn_id));
}

Status record_turn_outcome(DbConnection& db, const std::string& turn_id, const std::string& kind,
                           const std::optional<std::string>& error_code, bool blocking,
                           const nlohmann::json& payload) {
  auto owner = db.query_optional(
      "SELECT t.session_id, s.title FROM turns t JOIN sessions s ON s.id = t.session_id WHERE t.id = ?1",
      [](const Row& r) { return std::pair(r.text(0), r.text(1)); }, turn_id);
  if (!owner) return std::unexpected(owner.error());
  // An unknown turn, or one whose session row is gone, is a success without a notification.
  if (!*owner) return {};
  nlohmann::json body = payload;
  auto run = db.query_optional(
      "SELECT r.id, r.task_id, t.title FROM task_runs r JOIN scheduled_tasks t ON t.id = r.task_id "
      "WHERE r.session_id = ?1 AND r.status = 'running' ORDER BY r.started_at DESC LIMIT 1",
      [](const Row& r) {
        return records::encode(records::ScheduledTaskRef{r.text(0), r.text(1), r.text(2)});
      },
      (*owner)->first);
  if (!run) return std::unexpected(run.error());
  if (*run) {
    // A key can only be set on an object, so an array or string payload is dropped here; with no
    // running task it is stored as given.
    if (!body.is_object()) body = nlohmann::json::object();
    body["scheduledTask"] = std::move(**run);
  }
  auto id = random_uuid();
  if (!id) return std::unexpected(id.error());
  const std::int64_t now = base::now_ms();
  auto inserted = db.execute(
      "INSERT INTO notifications (id, kind, session_id, session_title, turn_id, error_code, blocking, state, "
      "payload_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'open', ?8, ?9, ?9) "
      "ON CONFLICT DO NOTHING",
      *id, kind, (*owner)->first, (*owner)->second, turn_id, error_code, blocking, records::to_json_text(body), now);
  if (!inserted) return std::unexpected(inserted.error());
  // A conflict leaves the earlier notification as it was, and pruning is skipped because no row
  // was added.
  if (*inserted == 0) return {};
  return migrations::prune_notifications(db);
}

Status resolve_pending_prompts_on_restart(DbConnection& db) {
  const auto resolution = records::encode(records::RestartResolution{"HOST_RESTART"});
  // ?1 gives all the times one instant. COALESCE keeps an earlier read_at, so a prompt that was
  // already read keeps its time.
  return status_of(db.execute(
      "UPDATE notifications SET state = 'resolved', resolved_at = ?1, resolution_json = ?2, updated_at = ?1, "
      "read_at = COALESCE(read_at, ?1) WHERE kind IN ('permission.pending', 'question.pending') "
      "AND state IN ('open', 'snoozed')",
      base::now_ms(), records::to_json_text(resolution)));
}

Status resolve_by_subject(DbConnection& db, const std::string& kind, const std::string& subject_id,
                          const std::string& state, const nlohmann::json& resolution) {
  // Rows no longer 'open' or 'snoozed' are not matched, so the first resolution stands; matching
  // no row is still a success.
  return status_of(
      db.execute("UPDATE notifications SET state = ?1, resolved_at = ?2, resolution_json = ?3, updated_at = ?2, "
                 "read_at = COALESCE(read_at, ?2) WHERE kind = ?4 AND subject_id = ?5 AND state IN ('open', 'snoozed')",
                 state, base::now_ms(), records::to_json_text(resolution), kind, subject_id));
}

Status append_audit_entry(DbConnection& db, const std::string& kind, const std::optional<std::string>& session_id,
                          const nlohmann::json& payload) {
  return status_of(db.execute("INSERT INTO audit_log (ts, kind, session_id, payload_json) VALUES (?1, ?2, ?3, ?4)",
                              base::now_ms(), kind, session_id, records::to_json_text(payload)));
}

Status interrupt_collaboration_messages(DbConnection& db) {
  // A queued message stays queued when a turn_queue row still points at it; a queued one without
  // such a row, and every running one, is interrupted.
  auto st = db.prepare(
      "UPDATE session_collaboration_messages SET status = 'interrupted', "
      "error = 'Execution interrupted by application restart', updated_at = ?1 "
      "WHERE status = 'running' OR (status = 'queued' AND NOT EXISTS "
      "(SELECT 1 FROM turn_queue q WHERE q.session_message_id = session_collaboration_messages.id))");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(base::now_ms()); !b) return b;
  // One step runs the whole UPDATE; it yields no rows, so only an error matters.
  auto done = st->step();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

StartupServices default_startup_services() {
  StartupServices s;
  s.append_turn_state = append_turn_state;
  s.finalize_change_set = finalize_change_set;
  s.record_turn_outcome = record_turn_outcome;
  s.resolve_pending_prompts_on_restart = resolve_pending_prompts_on_restart;
  s.resolve_by_subject = resolve_by_subject;
  s.append_audit_entry = append_audit_entry;
  s.interrupt_collaboration_messages = interrupt_collaboration_messages;
  // command_shell_ids comes from the command-shell discovery, a layer above; the state
  // hands it in when it opens the database.
  return s;
}

}  // namespace host::db
