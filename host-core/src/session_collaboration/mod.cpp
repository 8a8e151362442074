/*
 * Carries out the requests by which one session sends messages or tasks to another, spawns worker
 * sessions and follows, fails, cancels or settles what was sent. handle_collaboration_request
 * picks a handler by operation name; the handler checks its JSON parameters, works through the
 * repository, settlement or projections code and returns an encoded answer or an Error. send and
 * spawn open a transaction and share create_message, which holds the rules for idempotency,
 * permission, inbox size and hop budget. A message starts as queued, and the status tests on that
 * value decide what fail and cancel may still change. Transactions opened here are committed as
 * the last database step, so an early error return commits nothing.
 */
#include "session_collaboration/mod.hpp"

#include "base/clock.hpp"
#include "base/ids.hpp"
#include "base/utf8.hpp"
#include "records/collaboration_views.hpp"
#include "records/ok_answer.hpp"
#include "session_collaboration/projections.hpp"
#include "session_collaboration/repository.hpp"
#include "session_collaboration/rules.hpp"
#include "session_collaboration/settlement.hpp"
#include "sessions/create.hpp"
#include "sessions/rows.hpp"

namespace host::session_collaboration {
namespace {

using Json = nlohmann::json;
using records::CollaborationMessage;

// True unless given as JSON false.
bool notify_flag(const Json& params) {
  if (!params.is_object()) return true;
  auto it = params.find("notifyOnCompletion");
  // Anything that is not a JSON boolean leaves notification on, so null, 0 and the string "false"
  // all count as true.
  return it == params.end() || !it->is_boolean() || it->get<bool>();
}

// Shared by spawn and create_message, so both report the reuse of a key for different content with
// the same error.
std::unexpected<Error> key_conflict() {
  return std::unexpected(Error::idempotency_conflict("IDEMPOTENCY_CONFLICT: key was already used for another message"));
}

// A lookup failure is passed on as it is, whereas a session without a mode and one in another mode
// both give the same denial.
Status require_agent_mode(db::DbConnection& db, const std::string& session_id) {
  auto mode = sessions::get_session_mode(db, session_id);
  if (!mode) return std::unexpected(mode.error());
  if (!*mode || **mode != "agent")
    return std::unexpected(Error::permission_denied("PERMISSION_DENIED: session communication requires Agent mode"));
  return {};
}

// The title itself is thrown away; the lookup serves to turn a session that cannot be read into an
// error before any further work.
Status require_live(db::DbConnection& db, const std::string& session_id) {
  auto title = repository::session_title(db, session_id);
  if (!title) return std::unexpected(title.error());
  return {};
}

Result<Json> send(db::DbConnection& db, const Json& p) {
  auto target = required_text_param(p, "sessionId", kIdLimit);
  if (!target) return std::unexpected(target.error());
  std::string kind = "message";
  // Without a kind the message is an ordinary one. The kind is checked here because create_message
  // stores what it is given.
  if (auto k = optional_text_param(p, "kind")) {
    if (*k != "message" && *k != "task")
      return std::unexpected(Error::invalid_argument("INVALID_ARGUMENT: invalid message kind"));
    kind = *k;
  }
  // Opened before create_message so that its key lookup, its checks and its insert belong to one
  // transaction.
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto message = create_message(db, p, *target, kind);
  if (!message) return std::unexpected(message.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return records::encode(records::CollaborationMessageAnswer{std::move(*message)});
}

// Creates a worker session under the source session and queues its first task. A repeat with the
// same key gets the worker made the first time and creates nothing.
Result<Json> spawn(db::DbConnection& db, const Json& p) {
  auto source = required_text_param(p, "sourceSessionId", kIdLimit);
  if (!source) return std::unexpected(source.error());
  auto plugin = required_text_param(p, "pluginId", kIdLimit);
  if (!plugin) return std::unexpected(plugin.error());
  auto key = required_text_param(p, "idempotencyKey", kIdLimit);
  if (!key) return std::unexpected(key.error());
  auto content = required_text_param(p, "content", kContentLimit);
  if (!content) return std::unexpected(content.error());
  // Looked up before the worker and limit checks, so a retry still gets its answer when the limits
  // have been reached since.
  auto earlier = repository::find_by_idempotency_key(db, *plugin, *source, *key);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) {
    // The target is not compared, as the caller cannot know the worker's id beforehand. Different
    // content, or a key once used for a plain message, is a conflict.
    if ((*earlier)->content != *content || (*earlier)->kind != "task") return key_conflict();
    // Copied out first, because the message is moved into the answer on the next line.
    const std::string worker = (*earlier)->target_session_id;
    return records::encode(records::CollaborationSpawnAnswer{std::move(**earlier), worker});
  }
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // Keeps the tree one level deep: a session that is itself a worker may not create workers.
  auto worker = repository::is_worker(db, *source);
  if (!worker) return std::unexpected(worker.error());
  if (*worker)
    return std::unexpected(Error::permission_denied(
        "PERMISSION_DENIED: workers may message existing sessions but cannot create further workers"));
  auto counts = repository::active_worker_counts(db, *source, *plugin);
  if (!counts) return std::unexpected(counts.error());
  // Both tests refuse at the limit, the first being another way to write >=. With a limit of 4, a
  // count of 3 passes and 4 is refused; reaching either limit is enough.
  if (counts->first > kCoordinatorWorkers - 1 || counts->second >= kPluginWorkers)
    return std::unexpected(Error::limit_exceeded("LIMIT_EXCEEDED: active worker limit reached"));
  auto parent = sessions::get_session_summary(db, *source);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) return std::unexpected(Error::not_found("NOT_FOUND: parent session"));
  // Without a title the task's own text is used, cut to length below.
  const std::string title_source = optional_text_param(p, "title").value_or(*content);
  sessions::CreateSessionInput input;
  // substr counts bytes while the limit counts characters, so prefix_bytes supplies the byte
  // length; cutting at the character count directly could split a multi-byte UTF-8 character.
  input.title = title_source.substr(0, base::prefix_bytes(title_source, kWorkerTitleChars));
  // Has to be "agent", since create_message refuses a target in any other mode.
  input.mode = "agent";
  // Provider and model come from the request alone and stay empty when it names none. The project
  // path and the modes below are taken from the parent.
  input.providerId = optional_text_param(p, "providerId");
  input.modelId = optional_text_param(p, "modelId");
  input.projectPath = (*parent)->projectPath;
  input.thinkingLevel = (*parent)->thinkingLevel;
  input.permissionMode = (*parent)->permissionMode;
  input.vodeMode = (*parent)->vodeMode;
  auto created = sessions::create_session(db, input);
  if (!created) return std::unexpected(created.error());
  if (auto st = repository::insert_link(db, created->id, *source, *plugin, base::now_ms()); !st)
    return std::unexpected(st.error());
  // The session, its link and its task are committed together, so a refusal here does not commit a
  // worker without work. create_message repeats the key lookup inside the transaction; a message
  // found there names another target than this new session and ends in a conflict.
  auto message = create_message(db, p, created->id, "task");
  if (!message) return std::unexpected(message.error());
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return records::encode(records::CollaborationSpawnAnswer{std::move(*message), created->id});
}

// Looks up one message by id, or else the latest one for the session, optionally narrowed to a
// turn.
Result<Json> result(db::DbConnection& db, const Json& p) {
  auto session = required_text_param(p, "sessionId", kIdLimit);
  if (!session) return std::unexpected(session.error());
  if (auto st = require_live(db, *session); !st) return std::unexpected(st.error());
  std::optional<CollaborationMessage> message;
  if (auto id = optional_text_param(p, "messageId")) {
    auto found = repository::get_message(db, *id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(Error::not_found("NOT_FOUND: session message"));
    // A message of another session is reported as not found, where cancel answers the same
    // mismatch with a permission error.
    if ((*found)->target_session_id != *session)
      return std::unexpected(Error::not_found("NOT_FOUND: message for session"));
    message = std::move(*found);
  } else {
    auto latest = repository::latest_for_target(db, *session, optional_text_param(p, "turnId"));
    if (!latest) return std::unexpected(latest.error());
    message = std::move(*latest);
  }
  // Worked out before the message is moved into the answer. Any status other than queued or
  // running counts as ready, failed and cancelled included; with no message it is false.
  const bool ready = message && message->status != "queued" && message->status != "running";
  return records::encode(records::CollaborationResultAnswer{std::move(message), ready});
}

// An unknown id is not an error here: the answer carries an empty message, whereas result answers
// NOT_FOUND.
Result<Json> message(db::DbConnection& db, const Json& p) {
  auto id = required_text_param(p, "messageId", kIdLimit);
  if (!id) return std::unexpected(id.error());
  auto found = repository::get_message(db, *id);
  if (!found) return std::unexpected(found.error());
  return records::encode(records::CollaborationLookupAnswer{std::move(*found)});
}

Result<Json> pending(db::DbConnection& db, const Json& p) {
  auto rows = repository::pending_receipts(db, optional_text_param(p, "sessionId"));
  if (!rows) return std::unexpected(rows.error());
  return records::encode(records::CollaborationPendingAnswer{std::move(*rows)});
}

// Marks a queued message as failed and queues its completion receipt. A message in another state,
// or an id that does not exist, is left alone and the answer is still OK.
Result<Json> fail_message(db::DbConnection& db, const Json& p) {
  auto id = required_text_param(p, "messageId", kIdLimit);
  if (!id) return std::unexpected(id.error());
  auto error = required_text_param(p, "error", kErrorLimit);
  if (!error) return std::unexpected(error.error());
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto changed = db.execute(
      "UPDATE session_collaboration_messages SET status = 'failed', error = ?1, updated_at = ?2 "
      "WHERE id = ?3 AND status = 'queued'",
      *error, base::now_ms(), *id);
  if (!changed) return std::unexpected(changed.error());
  // Read again inside the transaction, so that the receipt is built from the row with its new
  // status and error. The test also passes for a message that had failed earlier.
  auto now = repository::get_message(db, *id);
  if (!now) return std::unexpected(now.error());
  if (*now && (*now)->status == "failed") {
    if (auto r = settlement::queue_completion_receipt(db, **now); !r) return std::unexpected(r.error());
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

// Cancels queued messages of the target session and lists the turns of running ones, which it does
// not stop. Plugin and sender narrow the choice; with no message id, all active messages that
// match are handled.
Result<Json> cancel(db::DbConnection& db, const Json& p) {
  auto session = required_text_param(p, "sessionId", kIdLimit);
  if (!session) return std::unexpected(session.error());
  if (auto st = require_live(db, *session); !st) return std::unexpected(st.error());
  const auto message_id = optional_text_param(p, "messageId");
  const auto plugin = optional_text_param(p, "pluginId");
  const auto sender = optional_text_param(p, "sourceSessionId");
  // Checked apart from the active rows, so that an unknown or foreign id gives an error. A message
  // that has already finished passes and simply yields empty lists.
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
    // Someone else's message is an error when it was asked for by id, but is skipped in a sweep:
    // with plugin "a" given and rows from "a" and "b", just the rows of "a" go further.
    if ((plugin && *plugin != row.plugin_id) || (sender && *sender != row.source_session_id)) {
      if (message_id)
        return std::unexpected(Error::permission_denied("PERMISSION_DENIED: cannot cancel another sender's message"));
      continue;
    }
    // The row keeps its status, and its turn id goes back to the caller. A running row without a
    // turn id appears in neither list.
    if (row.status == "running") {
      if (row.turn_id) answer.running_turn_ids.push_back(*row.turn_id);
      continue;
    }
    // The queued turn goes in the same transaction as the status change, so no turn is left
    // waiting for a cancelled message.
    if (auto st = db.execute("DELETE FROM turn_queue WHERE session_message_id = ?1", row.id); !st)
      return std::unexpected(st.error());
    auto changed = db.execute(
        "UPDATE session_collaboration_messages SET status = 'cancelled', updated_at = ?1 WHERE id = ?2 AND status = 'queued'",
        base::now_ms(), row.id);
    if (!changed) return std::unexpected(changed.error());
    // Fetched again because `row` still holds the old status, and the receipt has to reflect the
    // cancelled one.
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

// Opens no transaction of its own and leaves the whole change to settle_turn_message. The receipt
// it returns goes into the answer.
Result<Json> settle(db::DbConnection& db, const Json& p) {
  auto turn = required_text_param(p, "turnId", kIdLimit);
  if (!turn) return std::unexpected(turn.error());
  auto receipt = settlement::settle_turn_message(db, *turn);
  if (!receipt) return std::unexpected(receipt.error());
  return records::encode(records::CollaborationSettleAnswer{std::move(*receipt)});
}

Result<Json> status(db::DbConnection& db, const Json& p) {
  auto session = required_text_param(p, "sessionId", kIdLimit);
  if (!session) return std::unexpected(session.error());
  return projections::session_status(db, *session);
}

}  // namespace

// Limits how long sessions can keep answering each other without the user. A message sent while
// handling another gets one hop less than that one; with a budget of 3 a chain carries 3, 2 and 1,
// and the next send is refused.
Result<std::int64_t> next_remaining_hops(db::DbConnection& db, const std::string& source,
                                         const std::optional<std::string>& source_turn_id) {
  // A turn that has ended may no longer send. Without a turn id this check is skipped and the hops
  // are looked up by session alone.
  if (source_turn_id) {
    auto active = repository::is_turn_active(db, *source_turn_id, source);
    if (!active) return std::unexpected(active.error());
    if (!*active) return std::unexpected(Error::permission_denied("PERMISSION_DENIED: sending turn is no longer active"));
  }
  auto hops = repository::delivering_hops(db, source, source_turn_id);
  if (!hops) return std::unexpected(hops.error());
  // No count to continue from means the chain starts here, with the full budget.
  if (!*hops) return kHopBudget;
  // A message that arrived with its last hop may still be handled but cannot be followed by
  // another, so the value returned below is at least 1.
  if (**hops <= 1)
    return std::unexpected(
        Error::limit_exceeded("LIMIT_EXCEEDED: autonomous communication limit reached; await user input"));
  return **hops - 1;
}

// Checks and stores one message, or returns the stored one when the key is repeated. The caller
// opens and commits the transaction and must pass a kind it has already checked.
Result<CollaborationMessage> create_message(db::DbConnection& db, const Json& p, const std::string& target,
                                            const std::string& kind) {
  auto source = required_text_param(p, "sourceSessionId", kIdLimit);
  if (!source) return std::unexpected(source.error());
  auto plugin = required_text_param(p, "pluginId", kIdLimit);
  if (!plugin) return std::unexpected(plugin.error());
  auto content = required_text_param(p, "content", kContentLimit);
  if (!content) return std::unexpected(content.error());
  auto key = required_text_param(p, "idempotencyKey", kIdLimit);
  if (!key) return std::unexpected(key.error());
  const bool notify = notify_flag(p);

  // Comes before the mode, permission, inbox and hop checks, so a retry returns the stored message
  // even if a new one would now be refused. The key is looked up together with plugin and source
  // session.
  auto earlier = repository::find_by_idempotency_key(db, *plugin, *source, *key);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) {
    const auto& e = **earlier;
    // Every field the caller controls here must match. An omitted notify flag was stored as true,
    // so a retry that spells out true still matches.
    if (e.target_session_id != target || e.content != *content || e.kind != kind || e.notify_on_completion != notify)
      return key_conflict();
    return e;
  }
  if (target == *source)
    return std::unexpected(Error::invalid_argument("INVALID_ARGUMENT: cannot send a session message to itself"));
  if (auto st = require_agent_mode(db, *source); !st) return std::unexpected(st.error());
  if (auto st = require_agent_mode(db, target); !st) return std::unexpected(st.error());
  // The sender's effective mode is used twice: to decide whether it may reach the target, and
  // stored with the message as its permission ceiling.
  auto ceiling = effective_permission_mode(db, *source);
  if (!ceiling) return std::unexpected(ceiling.error());
  if (auto st = check_communication_permission(db, target, *ceiling); !st) return std::unexpected(st.error());
  auto queued = repository::queued_inbox_size(db, target);
  if (!queued) return std::unexpected(queued.error());
  // Refuses once the queue has reached the limit: with a limit of 5, a message is accepted at 4
  // queued and refused at 5.
  if (*queued > kInboxLimit - 1) return std::unexpected(Error::agent_busy("AGENT_BUSY: target session inbox is full"));

  // One clock reading serves both timestamps and the insert, so a new message has equal created
  // and updated times.
  const std::int64_t now = base::now_ms();
  CollaborationMessage m;
  m.id = base::new_random_uuid();
  // Titles are copied into the message as they are at the time of sending.
  auto source_title = repository::session_title(db, *source);
  if (!source_title) return std::unexpected(source_title.error());
  auto target_title = repository::session_title(db, target);
  if (!target_title) return std::unexpected(target_title.error());
  auto hops = next_remaining_hops(db, *source, optional_text_param(p, "sourceTurnId"));
  if (!hops) return std::unexpected(hops.error());
  m.plugin_id = *plugin;
  m.source_session_id = *source;
  m.source_title = std::move(*source_title);
  m.target_session_id = target;
  m.target_title = std::move(*target_title);
  m.kind = kind;
  // Moved, since the comparison with an earlier message above was the last use of `content`.
  m.content = std::move(*content);
  m.status = "queued";
  m.notify_on_completion = notify;
  m.permission_ceiling = *ceiling;
  m.remaining_hops = *hops;
  m.created_at = m.updated_at = base::format_rfc3339_ms(now);
  // The key travels beside the message because it is not among the fields filled in here;
  // find_by_idempotency_key depends on it for later retries.
  if (auto st = repository::insert_message(db, m, *key, now); !st) return std::unexpected(st.error());
  return m;
}

// Accepts the name with or without the prefix, so "session.collaboration.send" and "send" reach
// the same handler. `op` is a view into `method` and is valid as long as that string is.
Result<Json> handle_collaboration_request(db::DbConnection& db, const std::string& method, const Json& params) {
  static constexpr std::string_view kPrefix = "session.collaboration.";
  const std::string_view op = std::string_view(method).substr(method.starts_with(kPrefix) ? kPrefix.size() : 0);
  if (op == "send") return send(db, params);
  if (op == "spawn") return spawn(db, params);
  if (op == "list") return projections::list_peer_sessions(db);
  if (op == "status") return status(db, params);
  if (op == "result") return result(db, params);
  if (op == "message") return message(db, params);
  if (op == "pending") return pending(db, params);
  if (op == "fail") return fail_message(db, params);
  if (op == "cancel") return cancel(db, params);
  if (op == "settle") return settle(db, params);
  // Also reached when the name is the bare prefix, which leaves an empty operation.
  return std::unexpected(Error::not_found("NOT_FOUND: unknown session collaboration operation"));
}

}  // namespace host::session_collaboration
