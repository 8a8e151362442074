/*
 * Turns request parameters into checked values, runs the reads and writes they call for, and
 * encodes the outcome as JSON. Required fields go through required_text first, so later steps work
 * on trimmed text of limited length. Requests that write through this code open a transaction and
 * commit as their last step before encoding, so an error on the way returns before the commit.
 * Messages that end by fail or cancel are read back and passed to settlement, which queues the
 * completion receipt; settle leaves the whole job to settlement.
 */
#include "domain/session_collaboration/requests.hpp"

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "core/records/collaboration_views.hpp"
#include "core/records/ok_answer.hpp"
#include "domain/session_collaboration/messages.hpp"
#include "domain/session_collaboration/projections.hpp"
#include "domain/session_collaboration/repository.hpp"
#include "domain/session_collaboration/rules.hpp"
#include "domain/session_collaboration/settlement.hpp"
#include "domain/sessions/create.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/turn_queue/queue.hpp"

namespace host::session_collaboration {
namespace {

using Json = nlohmann::json;
using records::CollaborationMessage;

// Borrows the title lookup for its not-found error and drops the title itself.
Status require_live(db::DbConnection& db, const std::string& session_id) {
  auto title = repository::session_title(db, session_id);
  if (!title) return std::unexpected(title.error());
  return {};
}

}  // namespace

Result<Json> send(db::DbConnection& db, const records::CollaborationSendParams& p) {
  auto target = required_text(p.session_id, "sessionId", kIdLimit);
  if (!target) return std::unexpected(target.error());
  std::string kind = "message";
  // An absent kind means "message". The "completion" kind that pending_receipts looks for is
  // refused here, so a sender cannot pass off its own text as a receipt.
  if (const auto& k = p.kind) {
    if (*k != "message" && *k != "task")
      return std::unexpected(Error::invalid_argument("INVALID_ARGUMENT: invalid message kind"));
    kind = *k;
  }
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto message = create_message(db, draft_of(p), *target, kind);
  if (!message) return std::unexpected(message.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return records::encode(records::CollaborationMessageAnswer{std::move(*message)});
}

// Creates a worker session, its link to the coordinator and its first task in one transaction, so
// a worker is not committed without its link or its task.
Result<Json> spawn(db::DbConnection& db, const records::CollaborationSpawnParams& p) {
  auto source = required_text(p.source_session_id, "sourceSessionId", kIdLimit);
  if (!source) return std::unexpected(source.error());
  auto plugin = required_text(p.plugin_id, "pluginId", kIdLimit);
  if (!plugin) return std::unexpected(plugin.error());
  auto key = required_text(p.idempotency_key, "idempotencyKey", kIdLimit);
  if (!key) return std::unexpected(key.error());
  auto content = required_text(p.content, "content", kContentLimit);
  if (!content) return std::unexpected(content.error());
  // The lookup comes before the worker checks, so repeating a request returns the stored message
  // and worker even when the limits are now reached. The same key with other content, or on a
  // message that is not a task, is a conflict; title, provider and model are not compared.
  auto earlier = repository::find_by_idempotency_key(db, *plugin, *source, *key);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) {
    if ((*earlier)->content != *content || (*earlier)->kind != "task") return key_conflict();
    // Copied first, because the next line moves the message that holds the id.
    const std::string worker = (*earlier)->target_session_id;
    return records::encode(records::CollaborationSpawnAnswer{std::move(**earlier), worker});
  }
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // A session that has a link is itself a worker, which keeps spawning one level deep.
  auto worker = repository::is_worker(db, *source);
  if (!worker) return std::unexpected(worker.error());
  if (*worker)
    return std::unexpected(Error::permission_denied(
        "PERMISSION_DENIED: workers may message existing sessions but cannot create further workers"));
  auto counts = repository::active_worker_counts(db, *source, *plugin);
  if (!counts) return std::unexpected(counts.error());
  // Both tests refuse once the limit is already filled: counts of (3, 15) pass and leave room for
  // exactly this worker, while (4, 10) and (1, 16) are refused.
  if (counts->first > kCoordinatorWorkers - 1 || counts->second >= kPluginWorkers)
    return std::unexpected(Error::limit_exceeded("LIMIT_EXCEEDED: active worker limit reached"));
  auto parent = sessions::get_session_summary(db, *source);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return std::unexpected(Error::not_found("NOT_FOUND: parent session"));
  // The task text stands in only when no title was given; a title that is given but empty is kept
  // as it is.
  const std::string title_source = p.title.value_or(*content);
  sessions::CreateSessionInput input;
  // The limit is in characters while substr counts bytes, so prefix_bytes supplies the byte length
  // to cut at.
  input.title = title_source.substr(0, base::prefix_bytes(title_source, kWorkerTitleChars));
  input.mode = "agent";
  input.providerId = p.provider_id;
  input.modelId = p.model_id;
  // Project path, thinking level, permission mode and vodeMode come from the parent; provider and
  // model come only from the request.
  input.projectPath = (*parent)->projectPath;
  input.thinkingLevel = (*parent)->thinkingLevel;
  input.permissionMode = (*parent)->permissionMode;
  input.vodeMode = (*parent)->vodeMode;
  auto created = sessions::create_session(db, input);
  if (!created) return std::unexpected(created.error());
  if (auto st = repository::insert_link(db, created->id, *source, *plugin, base::now_ms()); !st)
    return std::unexpected(st.error());
  auto message = create_message(db, draft_of(p), created->id, "task");
  if (!message) return std::unexpected(message.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return records::encode(records::CollaborationSpawnAnswer{std::move(*message), created->id});
}

// A given message id takes precedence and turn_id is then ignored; otherwise the newest message
// for the session is used. A session with no matching message gets an answer with no message and
// ready false, not an error.
Result<Json> result(db::DbConnection& db, const records::CollaborationResultParams& p) {
  auto session = required_text(p.session_id, "sessionId", kIdLimit);
  if (!session) return std::unexpected(session.error());
  if (auto st = require_live(db, *session); !st) return std::unexpected(st.error());
  std::optional<CollaborationMessage> message;
  if (const auto& id = p.message_id) {
    auto found = repository::get_message(db, *id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::not_found("NOT_FOUND: session message"));
    if ((*found)->target_session_id != *session)
      return std::unexpected(Error::not_found("NOT_FOUND: message for session"));
    message = std::move(*found);
  } else {
    auto latest = repository::latest_for_target(db, *session, p.turn_id);
    if (!latest) return std::unexpected(latest.error());
    message = std::move(*latest);
  }
  // Ready means finished, not successful: "failed" and "cancelled" count as well as "completed".
  // It has to be worked out before the message is moved into the answer.
  const bool ready = message && message->status != "queued" && message->status != "running";
  return records::encode(records::CollaborationResultAnswer{std::move(message), ready});
}

// An unknown id is not an error here; the answer simply holds no message.
Result<Json> message(db::DbConnection& db, const records::CollaborationMessageParams& p) {
  auto id = required_text(p.message_id, "messageId", kIdLimit);
  if (!id) return std::unexpected(id.error());
  auto found = repository::get_message(db, *id);
  if (!found) return std::unexpected(found.error());
  return records::encode(records::CollaborationLookupAnswer{std::move(*found)});
}

// The session is optional: without one, receipts for all targets are returned.
Result<Json> pending(db::DbConnection& db, const records::CollaborationSessionParams& p) {
  auto rows = repository::pending_receipts(db, p.session_id);
  if (!rows) return std::unexpected(rows.error());
  return records::encode(records::CollaborationPendingAnswer{std::move(*rows)});
}

// Only a queued message is changed. For a running, completed or unknown one the update touches no
// row and the answer is still OK.
Result<Json> fail(db::DbConnection& db, const records::CollaborationFailParams& p) {
  auto id = required_text(p.message_id, "messageId", kIdLimit);
  if (!id) return std::unexpected(id.error());
  auto error = required_text(p.error, "error", kErrorLimit);
  if (!error) return std::unexpected(error.error());
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto changed = db.execute(
      "UPDATE session_collaboration_messages SET status = 'failed', error = ?1, updated_at = ?2 "
      "WHERE id = ?3 AND status = 'queued'",
      *error, base::now_ms(), *id);
  if (!changed) return std::unexpected(changed.error());
  // Read again so that the receipt is built from the stored status and error. The test is on the
  // status, not on the number of changed rows, so a repeated call for a failed message reaches the
  // receipt step too.
  auto now = repository::get_message(db, *id);
  if (!now) return std::unexpected(now.error());
  if (*now && (*now)->status == "failed") {
    if (auto r = settlement::queue_completion_receipt(db, **now); !r) return std::unexpected(r.error());
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

// Cancels queued messages and only reports running ones. With A queued and B running in turn t1,
// the answer lists A in message_ids and t1 in running_turn_ids. An id whose message has already
// finished gives two empty lists.
Result<Json> cancel(db::DbConnection& db, const records::CollaborationCancelParams& p) {
  auto session = required_text(p.session_id, "sessionId", kIdLimit);
  if (!session) return std::unexpected(session.error());
  if (auto st = require_live(db, *session); !st) return std::unexpected(st.error());
  const auto& message_id = p.message_id;
  const auto& plugin = p.plugin_id;
  const auto& sender = p.source_session_id;
  if (message_id) {
    auto found = repository::get_message(db, *message_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::not_found("NOT_FOUND: session message"));
    if ((*found)->target_session_id != *session)
      return std::unexpected(Error::permission_denied("PERMISSION_DENIED: message belongs to another session"));
  }
  auto rows = repository::active_for_target(db, *session, message_id);
  if (!rows) return std::unexpected(rows.error());
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  records::CollaborationCancelAnswer answer;
  answer.session_id = *session;
  for (const auto& row : *rows) {
    // When one message was named, a plug-in or sender mismatch is an error; when the whole session
    // is being cancelled, other senders' messages are skipped.
    if ((plugin && *plugin != row.plugin_id) || (sender && *sender != row.source_session_id)) {
      if (message_id)
        return std::unexpected(Error::permission_denied("PERMISSION_DENIED: cannot cancel another sender's message"));
      continue;
    }
    // The message keeps its running status; the caller gets the turn id and has to stop the turn
    // itself.
    if (row.status == "running") {
      if (row.turn_id) answer.running_turn_ids.push_back(*row.turn_id);
      continue;
    }
    // The queue entries go in the same transaction as the status change, so the two cannot
    // disagree after a commit.
    if (auto st = turn_queue::remove_message_entries(db, row.id); !st) return std::unexpected(st.error());
    auto changed = db.execute(
        "UPDATE session_collaboration_messages SET status = 'cancelled', updated_at = ?1 WHERE id = ?2 AND status = 'queued'",
        base::now_ms(), row.id);
    if (!changed) return std::unexpected(changed.error());
    // The row from the earlier list still says "queued"; the receipt needs the record as it is
    // after the update.
    auto now = repository::get_message(db, row.id);
    if (!now) return std::unexpected(now.error());
    if (*now) {
      if (auto r = settlement::queue_completion_receipt(db, **now); !r) return std::unexpected(r.error());
    }
    answer.message_ids.push_back(row.id);
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return records::encode(answer);
}

Result<Json> settle(db::DbConnection& db, const records::CollaborationSettleParams& p) {
  auto turn = required_text(p.turn_id, "turnId", kIdLimit);
  if (!turn) return std::unexpected(turn.error());
  auto receipt = settlement::settle_turn_message(db, *turn);
  if (!receipt) return std::unexpected(receipt.error());
  return records::encode(records::CollaborationSettleAnswer{std::move(*receipt)});
}

Result<Json> status(db::DbConnection& db, const records::CollaborationSessionParams& p) {
  auto session = required_text(p.session_id, "sessionId", kIdLimit);
  if (!session) return std::unexpected(session.error());
  return projections::session_status(db, *session);
}

Result<Json> list(db::DbConnection& db) { return projections::list_peer_sessions(db); }

}  // namespace host::session_collaboration
