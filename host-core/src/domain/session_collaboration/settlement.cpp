/*
 * Moves a session message through its later states: queued to running when a turn claims it,
 * running to completed, failed or cancelled when that turn has ended, and interrupted after a
 * restart. The turn id written at the claim is the link by which settling finds the message again.
 * Settling saves the outcome first and then builds the receipt from the saved row, within one
 * transaction, so the sender's receipt and the message's state agree. Failures return early
 * through Result or Status, before any commit.
 */
#include "domain/session_collaboration/settlement.hpp"

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "stores/notifications/notifications.hpp"
#include "core/records/collaboration_views.hpp"
#include "core/records/json_writer.hpp"
#include "domain/session_collaboration/repository.hpp"
#include "domain/session_collaboration/rules.hpp"
#include "domain/sessions/turns.hpp"

namespace host::session_collaboration {
namespace {

using records::CollaborationMessage;
using MaybeMessage = Result<std::optional<CollaborationMessage>>;

// Shared by the two places where a claim can lose: the status read at the start and the guarded
// update at the end.
std::unexpected<Error> conflict() {
  return std::unexpected(Error::conflict("CONFLICT: session message already claimed or settled"));
}


}  // namespace

// Checks run from existence to ownership to status to permission, and the turn is inserted only
// after all of them pass. The permission check compares the claiming session with the ceiling
// stored on the message, so it reflects the session's mode at claim time.
Result<std::string> claim_message_for_turn(db::DbConnection& db, const std::string& session_id,
                                           const std::string& message_id, const std::optional<std::string>& provider_id,
                                           const std::optional<std::string>& model_id) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto message = repository::get_message(db, message_id);
  if (!message) return std::unexpected(message.error());
  if (!*message) return std::unexpected(Error::not_found("NOT_FOUND: session message"));
  if ((*message)->target_session_id != session_id)
    return std::unexpected(Error::permission_denied("PERMISSION_DENIED: message belongs to another session"));
  if ((*message)->status != "queued") return conflict();
  if (auto ok = check_communication_permission(db, session_id, (*message)->permission_ceiling); !ok)
    return std::unexpected(ok.error());
  auto turn = sessions::insert_running_turn(db, session_id, provider_id, model_id);
  if (!turn) return std::unexpected(turn.error());
  // The update repeats the queued condition, so the changed row count, not the earlier read,
  // decides whether the claim holds. A count of 0 ends in a conflict before the commit, and the
  // turn inserted just above is not committed either.
  auto changed = db.execute(
      "UPDATE session_collaboration_messages SET status = 'running', turn_id = ?1, updated_at = ?2 "
      "WHERE id = ?3 AND status = 'queued'",
      *turn, base::now_ms(), message_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed != 1) return conflict();
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return std::move(*turn);
}

}  // namespace host::session_collaboration

namespace host::session_collaboration::settlement {

// Must run inside the caller's transaction, since it opens none. A message of kind "completion"
// gets no receipt, which keeps receipts from answering each other.
MaybeMessage queue_completion_receipt(db::DbConnection& db, const CollaborationMessage& m) {
  if (!m.notify_on_completion || m.kind == "completion") return std::optional<CollaborationMessage>();
  const std::string key = "completion:" + m.id;
  // The lookup uses the message's target session because that session is the sender of the
  // receipt. The early return passes on both a lookup error and a receipt that is already stored,
  // so settling twice does not queue a second one.
  auto stored = repository::find_by_idempotency_key(db, m.plugin_id, m.target_session_id, key);
  if (!stored || *stored) return stored;
  auto sender_title = repository::session_title(db, m.source_session_id);
  if (!sender_title) {
    // A sender session that no longer exists is no error: there is no inbox to write to, and the
    // caller can still commit the settlement.
    if (sender_title.error().code == ErrorCode::not_found) return std::optional<CollaborationMessage>();
    return std::unexpected(sender_title.error());
  }
  const std::int64_t now = base::now_ms();
  CollaborationMessage r;
  r.id = base::new_random_uuid();
  r.plugin_id = m.plugin_id;
  // Source and target swap roles. If session A asked session B, the receipt goes from B to A,
  // replies to the original id, keeps its permission ceiling and has one hop less, for example 2
  // after 3.
  r.source_session_id = m.target_session_id;
  r.source_title = m.target_title;
  r.target_session_id = m.source_session_id;
  r.target_title = std::move(*sender_title);
  r.kind = "completion";
  r.status = "queued";
  r.notify_on_completion = false;
  r.reply_to_message_id = m.id;
  r.permission_ceiling = m.permission_ceiling;
  r.remaining_hops = m.remaining_hops - 1;
  r.content = records::to_json_text(records::encode(records::CollaborationReceiptContent{
      m.error, m.id, m.result, m.target_session_id, m.status, m.turn_id}));
  r.created_at = r.updated_at = base::format_rfc3339_ms(now);
  if (auto st = repository::insert_message(db, r, key, now); !st) return std::unexpected(st.error());
  return std::optional<CollaborationMessage>(std::move(r));
}

// The reads come before the transaction; the update, the re-read and the receipt are inside it.
// The returned message is the receipt, not the settled message.
MaybeMessage settle_turn_message(db::DbConnection& db, const std::string& turn_id) {
  using None = std::optional<CollaborationMessage>;
  auto message = repository::message_of_turn(db, turn_id);
  if (!message) return std::unexpected(message.error());
  if (!*message) return None();
  auto outcome = repository::turn_outcome(db, turn_id);
  if (!outcome) return std::unexpected(outcome.error());
  if (!*outcome) return None();
  // Turn and message use different words: "error" becomes "failed" and "aborted" becomes
  // "cancelled". Any other turn status leaves the message untouched.
  std::string status;
  if ((*outcome)->status == "completed") status = "completed";
  else if ((*outcome)->status == "error") status = "failed";
  else if ((*outcome)->status == "aborted") status = "cancelled";
  else return None();
  std::optional<std::string> result;
  if (status == "completed") {
    auto text = repository::last_assistant_text(db, turn_id);
    if (!text) return std::unexpected(text.error());
    // The limit counts characters but substr takes bytes, so prefix_bytes supplies the byte
    // length. Only a completed turn stores a result; a failed or cancelled one leaves it unset.
    if (*text) result = (*text)->substr(0, base::prefix_bytes(**text, kResultChars));
  }
  const auto& error = (*outcome)->error_code;
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto changed = db.execute(
      "UPDATE session_collaboration_messages SET status = ?1, result = ?2, error = ?3, updated_at = ?4 WHERE id = ?5",
      status, result, error, base::now_ms(), (*message)->id);
  if (!changed) return std::unexpected(changed.error());
  // Read again because the copy loaded earlier still has the old status, result and error, and the
  // receipt copies these fields.
  auto settled = repository::get_message(db, (*message)->id);
  if (!settled) return std::unexpected(settled.error());
  if (!*settled) return std::unexpected(Error::not_found("NOT_FOUND: settled message"));
  auto receipt = queue_completion_receipt(db, **settled);
  if (!receipt) return std::unexpected(receipt.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  // Sent after the commit and with its result ignored, so a failing notification cannot undo the
  // settlement. Cancelled messages raise none.
  if (status == "failed") {
    notifications::NewNotification item;
    item.kind = "delivery.failed";
    item.sessionId = (*settled)->target_session_id;
    item.turnId = turn_id;
    item.subjectId = (*settled)->id;
    item.errorCode = error;
    item.payload = records::encode(records::DeliveryFailedPayload{
        (*settled)->id, (*settled)->source_session_id, (*settled)->target_session_id});
    (void)notifications::create_notification(db, item);  // best effort
  }
  return receipt;
}

// Queued messages that still have a turn_queue row keep their status, since that row can still
// deliver them. No receipts are queued here.
Status interrupt_after_restart(db::DbConnection& db) {
  auto st = db.prepare(
      "UPDATE session_collaboration_messages SET status = 'interrupted', "
      "error = 'Execution interrupted by application restart', updated_at = ?1 "
      "WHERE status = 'running' OR (status = 'queued' AND NOT EXISTS "
      "(SELECT 1 FROM turn_queue q WHERE q.session_message_id = session_collaboration_messages.id))");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(base::now_ms()); !b) return b;
  auto done = st->step();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace host::session_collaboration::settlement
