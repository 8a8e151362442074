/*
 * Answers requests on stored chat history: branching, import, rewriting, revisions, in-flight
 * replies, usage and compactions. An arm typically decodes its params first, so that bad input is
 * refused without waiting for the lock. It then calls locked with a lambda that runs the matching
 * sessions function and shapes the JSON answer. The lambdas capture by reference, which holds
 * because locked runs them before it returns. The arms share no state except HostState.
 */
#include "rpc/history_requests.hpp"

#include "base/utf8.hpp"
#include "records/codec.hpp"
#include "records/messages.hpp"
#include "records/transcript.hpp"
#include "rpc/params.hpp"
#include "sessions/branching.hpp"
#include "sessions/edit.hpp"
#include "sessions/import.hpp"
#include "sessions/inflight_replies.hpp"
#include "sessions/model_system.hpp"
#include "sessions/provenance.hpp"
#include "sessions/recovery.hpp"
#include "sessions/replay.hpp"
#include "sessions/revisions.hpp"
#include "sessions/summary.hpp"
#include "sessions/turns.hpp"
#include "sessions/usage.hpp"
#include "sessions/usage_history.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;
using Messages = std::vector<records::UiMessage>;

// Built inside each lock hold from the host's db and data_dir, and not kept beyond it.
sessions::StoreContext store(state::HostState& host) { return sessions::StoreContext{host.db, host.data_dir}; }

// Keeps the message but drops error.code, so even a typed failure from the store answers 1000
// INTERNAL.
RpcError internal(const Error& error) { return internal_error(error.message); }

// A record parameter: absent answers "<name> required"; null or a bad value the decoder's text.
template <typename T>
std::expected<T, RpcError> record_param(const Json& params, std::string_view name) {
  const Json* raw = member(params, name);
  // This test separates an absent member from one that is present but null, which goes on to the
  // decoder.
  if (!raw) return std::unexpected(missing_param(name));
  auto decoded = records::decode_value<T>(*raw);
  if (!decoded) return std::unexpected(invalid_params(decoded.error()));
  return std::move(*decoded);
}

// Runs `work` on the locked state; store failures answer INTERNAL.
template <typename Fn>
RpcResult locked(RequestContext& ctx, Fn&& work) {
  // The guard lives until work has returned, so the answer is also built under the lock.
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  return work(**guard);
}

// ---- branching, import, replacing and cutting ----

RpcResult session_fork(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto title = clone_optional_text(params, "title");
  // Both texts are optional, and a missing one is passed on as empty rather than refused.
  auto through = clone_optional_text(params, "throughMessageId");
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    auto outcome = sessions::branch_session(sc, *id, title, through);
    if (!outcome) return std::unexpected(internal(outcome.error()));
    using Kind = sessions::BranchOutcome::Kind;
    // These two outcomes are normal results of branch_session, not store failures, so they get
    // their own codes. They must be handled before page is dereferenced below.
    if (outcome->kind == Kind::not_found) return std::unexpected(build_error(1007, "session not found", "NOT_FOUND"));
    if (outcome->kind == Kind::running) return std::unexpected(build_error(1008, "session is running", "CONFLICT"));
    Json value = sessions::serialize_message_page(*outcome->page);
    // Works on the serialized value in place, so it has to run before value is moved into the
    // answer.
    sessions::add_remote_workspace(value);
    return Json{{"session", std::move(value)}};
  });
}

RpcResult session_import(RequestContext& ctx, const Json& params) {
  const Json* raw = member(params, "session");
  if (!raw) return std::unexpected(missing_param("session"));
  // The summary has its own decoder, whose failure is an Error; the messages go through
  // record_param. Both must decode before anything is imported.
  auto summary = sessions::deserialize_session_summary(*raw);
  if (!summary) return std::unexpected(invalid_params(summary.error().message));
  auto messages = record_param<Messages>(params, "messages");
  if (!messages) return std::unexpected(messages.error());
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    auto imported = sessions::import_external_session(sc, *summary, std::move(*messages));
    if (!imported) return std::unexpected(internal(imported.error()));
    // A session that was not imported is still a success: imported is then false and skipped true,
    // so a client must read these and not ok.
    return Json{{"ok", true}, {"imported", *imported}, {"skipped", !*imported}};
  });
}

RpcResult session_replace_messages(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto messages = record_param<Messages>(params, "messages");
  if (!messages) return std::unexpected(messages.error());
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    // The decoded list is handed over whole, and an empty array is passed on like any other.
    if (auto st = sessions::reindex_session_messages(sc, *id, *messages, {}); !st)
      return std::unexpected(internal(st.error()));
    return Json{{"ok", true}};
  });
}

RpcResult session_truncate_from(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto from = clone_optional_text(params, "fromMessageId");
  // A blank id counts as absent, so "   " reaches the store as no id at all, not as an id that
  // matches nothing.
  if (from && base::trim(*from).empty()) from.reset();
  // A separate string is built before the assignment, so the trimmed text does not depend on the
  // string being overwritten. " m1 " becomes "m1".
  if (from) from = std::string(base::trim(*from));
  auto before = json_as_i64(member(params, "truncateBefore"));
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    auto result = sessions::truncate_from_message(sc, *id, from, before);
    // The failure's own code is kept here instead of being flattened to INTERNAL, so a typed
    // not-found or invalid-params error reaches the client as such.
    if (!result) return std::unexpected(to_rpc_error(result.error()));
    return sessions::serialize_revision_result(*result);
  });
}

// ---- revisions ----

RpcResult session_save_revision(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto root = required_text(params, "rootUserId");
  if (!root) return std::unexpected(root.error());
  auto messages = record_param<Messages>(params, "messages");
  if (!messages) return std::unexpected(messages.error());
  // Matters only when no revisionIndex is given; the update path below does not use it.
  const bool make_active = flag_only_true(params, "makeActive");
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    // The index chooses the operation: with one, that revision's message count is updated; without
    // one, a revision is saved. The rewrite guard runs before either of them.
    auto index = json_as_i64(member(params, "revisionIndex"));
    // Stored payloads may not forge or alter a delivered message.
    if (auto st = sessions::guard_transcript_rewrite(sc, *id, *messages); !st)
      return std::unexpected(internal(st.error()));
    auto info = index ? sessions::update_revision_message_count(sc, *id, *root, *index, *messages)
                      : sessions::save_revision(sc, *id, *root, *messages, make_active);
    if (!info) return std::unexpected(internal(info.error()));
    return Json{{"revision", sessions::serialize_revision_info(*info)}};
  });
}

RpcResult session_list_revisions(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto root = required_text(params, "rootUserId");
  if (!root) return std::unexpected(root.error());
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    // Needs only the database, so no StoreContext is built.
    auto list = sessions::list_revisions(host.db, *id, *root);
    if (!list) return std::unexpected(internal(list.error()));
    // Starting from an array makes a root without revisions answer [] and not null.
    Json out = Json::array();
    for (const auto& info : *list) out.push_back(sessions::serialize_revision_info(info));
    return Json{{"revisions", std::move(out)}};
  });
}

RpcResult session_save_active_revision(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    auto saved = sessions::reconcile_revisions(sc, *id);
    if (!saved) return std::unexpected(internal(saved.error()));
    // The first star opens the Result and the second the optional inside it. An empty optional is
    // a success and answers null.
    return Json{{"saved", *saved ? sessions::serialize_revision_state(**saved) : Json(nullptr)}};
  });
}

RpcResult session_activate_revision(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto root = required_text(params, "rootUserId");
  if (!root) return std::unexpected(root.error());
  auto index = json_as_i64(member(params, "revisionIndex"));
  // Unlike in session_save_revision, the index is required here.
  if (!index) return std::unexpected(missing_param("revisionIndex"));
  Messages prefix;
  // An absent prefix means an empty list. A prefix that is present must decode, or the request is
  // refused before activation.
  if (member(params, "prefix")) {
    auto decoded = record_param<Messages>(params, "prefix");
    if (!decoded) return std::unexpected(decoded.error());
    prefix = std::move(*decoded);
  }
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    auto list = sessions::activate_revision(sc, *id, *root, *index, prefix);
    if (!list) return std::unexpected(internal(list.error()));
    // The answer carries the messages that activation returned, in the order of that list.
    Json out = Json::array();
    for (const auto& m : *list) out.push_back(sessions::serialize_ui_message(m));
    return Json{{"messages", std::move(out)}};
  });
}

// ---- in-flight replies, usage, compactions, usage history ----

RpcResult session_save_inflight(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto message = record_param<records::UiMessage>(params, "message");
  if (!message) return std::unexpected(message.error());
  auto turn = clone_optional_text(params, "turnId");
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    // A checkpoint becomes a transcript message later: it may not carry a provenance.
    if (message->sessionMessage)
      return std::unexpected(internal_error("PERMISSION_DENIED: session message provenance requires its owning turn"));
    auto sc = store(host);
    auto saved = sessions::save_inflight_message(sc, *id, turn, *message);
    if (!saved) return std::unexpected(internal(saved.error()));
    // ok says that the call ran, while saved carries the store's own result; the two must be read
    // separately.
    return Json{{"ok", true}, {"saved", *saved}};
  });
}

RpcResult session_inflight(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    auto reply = sessions::get_inflight_message(sc, *id);
    if (!reply) return std::unexpected(internal(reply.error()));
    // No stored reply is an ordinary case and answers null.
    return Json{{"inflight", *reply ? sessions::serialize_inflight_reply(**reply) : Json(nullptr)}};
  });
}

// Takes no session id, and answers only how many replies came back, not the replies themselves.
RpcResult session_recover_inflight(RequestContext& ctx) {
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    auto recovered = sessions::recover_inflight_reply(sc, true);
    if (!recovered) return std::unexpected(internal(recovered.error()));
    return Json{{"ok", true}, {"count", recovered->size()}};
  });
}

RpcResult session_record_usage(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  auto turn = required_text(params, "turnId");
  if (!turn) return std::unexpected(turn.error());
  const Json* usage = member(params, "usage");
  // Only presence is checked here. The raw JSON goes to record_turn_usage, which judges its
  // content.
  if (!usage) return std::unexpected(missing_param("usage"));
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto recorded = sessions::usage::record_turn_usage(host.db, *id, *turn, *usage);
    // A failure here is answered as INVALID_PARAMS, unlike the store failures of the other arms.
    if (!recorded) return std::unexpected(invalid_params(recorded.error().message));
    // ok is the function's result and not a constant, so a call without an error need not answer
    // true.
    return Json{{"ok", *recorded}};
  });
}

RpcResult session_append_compaction(RequestContext& ctx, const Json& params) {
  auto id = required_session_id(params, "sessionId");
  if (!id) return std::unexpected(id.error());
  // The record is decoded in full before the lock is taken, so a malformed one never reaches the
  // store.
  auto compaction = record_param<records::CompactionRecord>(params, "compaction");
  if (!compaction) return std::unexpected(compaction.error());
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    auto sc = store(host);
    if (auto st = sessions::append_compaction_record(sc, *id, *compaction); !st)
      return std::unexpected(internal(st.error()));
    return Json{{"ok", true}};
  });
}

RpcResult token_usage_history(RequestContext& ctx, const Json& params) {
  auto bucket = clone_optional_text(params, "bucket");
  // Only an absent bucket becomes "day". Other text is passed on unchanged, and if the history
  // call fails on it the answer is INTERNAL.
  if (!bucket) bucket = "day";
  return locked(ctx, [&](state::HostState& host) -> RpcResult {
    // Both dates are optional, and a missing one is passed on as empty.
    auto start = json_as_i64(member(params, "startDate"));
    auto end = json_as_i64(member(params, "endDate"));
    auto history = sessions::get_usage_history(host.db, bucket, start, end);
    if (!history) return std::unexpected(internal(history.error()));
    // Returned as it is, without a wrapping member. The move avoids a copy, which a plain return
    // of *history would make.
    return std::move(*history);
  });
}

}  // namespace

void register_history_methods(MethodTable& table) {
  // Gives the arms one registration form. The function pointer is captured by value because the
  // stored handler outlives this call. The lock is not taken for them, since each arm calls locked
  // after its own checks.
  auto arm = [&](const char* name, RpcResult (*fn)(RequestContext&, const Json&)) {
    table.add<RawParams>(name, {.lock = Lock::not_taken},
                         [fn](Call& call, const RawParams& p) { return fn(call.ctx, p.value); });
  };
  arm("session.fork", session_fork);
  arm("session.import", session_import);
  arm("session.replaceMessages", session_replace_messages);
  arm("session.truncateFrom", session_truncate_from);
  arm("session.saveRevision", session_save_revision);
  arm("session.listRevisions", session_list_revisions);
  arm("session.saveActiveRevision", session_save_active_revision);
  arm("session.activateRevision", session_activate_revision);
  arm("session.saveInflightMessage", session_save_inflight);
  arm("session.inflight", session_inflight);
  // Registered apart from the others because its function takes no params and so does not fit the
  // signature arm expects.
  table.add<NoParams>("session.recoverInflightMessages", {.lock = Lock::not_taken},
                      [](Call& call, const NoParams&) { return session_recover_inflight(call.ctx); });
  arm("session.recordUsage", session_record_usage);
  arm("session.appendCompaction", session_append_compaction);
  arm("stats.getTokenUsageHistory", token_usage_history);
}

}  // namespace host::rpc
