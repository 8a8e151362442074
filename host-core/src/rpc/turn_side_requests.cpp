/*
 * Answers the requests about a session's queued turns, its change sets and the recorded states of
 * a turn. Each handler checks its params before it asks for the state lock, so a malformed request
 * is refused without waiting. The guard then lives until the handler returns, which keeps the
 * store call and the building of the answer under one lock. Nothing here is held between requests:
 * the database and the data directory are reached through the guard. The registration at the end
 * binds the method names to the handlers and tells the table that they do their own locking.
 */
#include "rpc/turn_side_requests.hpp"

#include "change_sets/change_sets.hpp"
#include "rpc/params.hpp"
#include "rpc/session_working_dir.hpp"
#include "transcripts/session_id.hpp"
#include "turn_queue/queue.hpp"
#include "turn_states/turn_states.hpp"

namespace host::rpc {
namespace {

using nlohmann::json;

// Starts from an explicit array because a default json is null: an empty queue must answer [] and
// not null.
json entries_json(const std::vector<records::QueuedTurnEntry>& entries) {
  json out = json::array();
  for (const auto& e : entries) out.push_back(turn_queue::serialize_queue_entry(e));
  return out;
}

RpcResult queue_push(RequestContext& ctx, const std::string&, json params) {
  auto input = turn_queue::deserialize_queued_turn_input(params);
  if (!input) return std::unexpected(invalid_params(input.error()));
  // A failed check counts only when there is an id to blame. An empty sessionId passes this line
  // and reaches push_entry as it came.
  if (auto ok = transcripts::check_session_id(input->sessionId); !ok && !input->sessionId.empty())
    return std::unexpected(to_rpc_error(ok.error()));
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto entry = turn_queue::push_entry((*guard)->db, *input);
  if (!entry) return std::unexpected(to_rpc_error(entry.error()));
  // nlohmann reads a braced list of pairs that each begin with a string as an object, so this is
  // {"entry": ...} and not an array.
  return json{{"entry", turn_queue::serialize_queue_entry(*entry)}};
}

RpcResult queue_list(RequestContext& ctx, const std::string&, json params) {
  auto session_id = optional_session_id(params, "sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto entries = turn_queue::list_entries((*guard)->db, *session_id);
  // Only the message is kept and the failure is answered as internal, while queue_push hands the
  // store's whole error to to_rpc_error.
  if (!entries) return std::unexpected(internal_error(entries.error().message));
  return json{{"entries", entries_json(*entries)}};
}

RpcResult queue_remove(RequestContext& ctx, const std::string&, json params) {
  auto id = required_text(params, "id");
  if (!id) return std::unexpected(id.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto removed = turn_queue::remove_entry((*guard)->db, *id);
  if (!removed) return std::unexpected(internal_error(removed.error().message));
  // Whatever remove_entry reports goes out as `removed`; only a store failure becomes an error
  // answer.
  return json{{"removed", *removed}};
}

RpcResult queue_prioritize(RequestContext& ctx, const std::string&, json params) {
  auto id = required_text(params, "id");
  if (!id) return std::unexpected(id.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto entry = turn_queue::prioritize_entry((*guard)->db, *id);
  if (!entry) return std::unexpected(to_rpc_error(entry.error()));
  // Two layers are told apart here: the outer result failed if the store did, while an empty inner
  // optional means that no entry has this id. The second deref below is valid only after this
  // check.
  if (!*entry) return std::unexpected(build_error_from_str(1007, "queue entry not found", "NOT_FOUND"));
  return json{{"entry", turn_queue::serialize_queue_entry(**entry)}};
}

RpcResult queue_reorder(RequestContext& ctx, const std::string&, json params) {
  auto id = required_text(params, "id");
  if (!id) return std::unexpected(id.error());
  auto direction = required_text(params, "direction");
  if (!direction) return std::unexpected(direction.error());
  // Matching is exact, so "Up" is refused. With only two spellings left, the comparison in the
  // move_entry call is enough: "down" passes true and "up" passes false.
  if (*direction != "up" && *direction != "down") return std::unexpected(invalid_params("unknown direction: " + *direction));
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto moved = turn_queue::move_entry((*guard)->db, *id, *direction == "down");
  if (!moved) return std::unexpected(internal_error(moved.error().message));
  return json{{"moved", *moved}};
}

RpcResult change_sets_list(RequestContext& ctx, const std::string&, json params) {
  auto session_id = required_session_id(params, "sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  const std::int64_t limit = json_as_i64(params, "limit", change_sets::kDefaultListLimit);
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto sets = change_sets::list_change_sets((*guard)->db, *session_id, limit);
  if (!sets) return std::unexpected(internal_error(sets.error().message));
  json out = json::array();
  for (const auto& s : *sets) out.push_back(change_sets::serialize_change_set(s));
  return json{{"changeSets", std::move(out)}};
}

// The two ids that preview and undo both need, owned here so that they outlive the parsing.
struct TurnParams {
  std::string session_id;
  std::string turn_id;
};

// The session id is read first, so when both ids are bad the answer is about sessionId.
std::expected<TurnParams, RpcError> turn_params(const json& params) {
  auto session_id = required_session_id(params, "sessionId");
  if (!session_id) return std::unexpected(session_id.error());
  auto turn_id = required_text(params, "turnId");
  if (!turn_id) return std::unexpected(turn_id.error());
  return TurnParams{std::move(*session_id), std::move(*turn_id)};
}

RpcResult change_set_preview(RequestContext& ctx, const std::string&, json params) {
  auto p = turn_params(params);
  if (!p) return std::unexpected(p.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  // The folder is resolved from the host state under the same guard as the preview, so both steps
  // see one state. A session whose folder cannot be resolved ends the request here.
  auto root = resolve_session_working_dir(**guard, p->session_id);
  if (!root) return std::unexpected(to_rpc_error(root.error()));
  auto preview = change_sets::preview_undo((*guard)->db, p->turn_id, *root, p->session_id);
  if (!preview) return std::unexpected(internal_error(preview.error().message));
  return json{{"preview", change_sets::serialize_undo_preview(*preview)}};
}

// Takes the same steps as change_set_preview up to the store call, so a request that fails there
// on its params or folder fails here in the same way.
RpcResult change_set_undo(RequestContext& ctx, const std::string&, json params) {
  auto p = turn_params(params);
  if (!p) return std::unexpected(p.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto root = resolve_session_working_dir(**guard, p->session_id);
  if (!root) return std::unexpected(to_rpc_error(root.error()));
  // The ids come in the opposite order to preview_undo: session first, then turn. Both are
  // std::string, so swapping them would still compile.
  auto outcome = change_sets::undo_change_set((*guard)->db, (*guard)->data_dir, p->session_id, p->turn_id, *root);
  if (!outcome) return std::unexpected(internal_error(outcome.error().message));
  return json{{"outcome", change_sets::serialize_undo_outcome(*outcome)}};
}

RpcResult turn_states_list(RequestContext& ctx, const std::string&, json params) {
  auto turn_id = required_text(params, "turnId");
  if (!turn_id) return std::unexpected(turn_id.error());
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto revisions = turn_states::list_turn_states((*guard)->db, *turn_id);
  if (!revisions) return std::unexpected(internal_error(revisions.error().message));
  json out = json::array();
  for (const auto& r : *revisions) out.push_back(turn_states::serialize_turn_state(r));
  // The turn id is echoed beside its revisions; a turn with an empty list still answers with an
  // array.
  return json{{"turnId", *turn_id}, {"revisions", std::move(out)}};
}

}  // namespace

namespace {

// Arms that read their own params and take the lock themselves.
template <typename Fn>
void self_locking(MethodTable& table, const char* name, Fn fn) {
  // Lock::not_taken goes with the ctx.lock_state() call inside each handler; a handler added here
  // without that call has no guard to reach the state through. `p` is const and the handlers take
  // json by value, so each call works on its own copy of the params.
  table.add<RawParams>(name, {.lock = Lock::not_taken},
                       [fn](Call& call, const RawParams& p) { return fn(call.ctx, call.method, p.value); });
}

}  // namespace

// All handlers share one signature, so a name paired with the wrong one compiles without
// complaint.
void register_turn_side_methods(MethodTable& table) {
  self_locking(table, "session.queuePush", queue_push);
  self_locking(table, "session.queueList", queue_list);
  self_locking(table, "session.queueRemove", queue_remove);
  self_locking(table, "session.queuePrioritize", queue_prioritize);
  self_locking(table, "session.queueReorder", queue_reorder);
  self_locking(table, "session.changeSets", change_sets_list);
  self_locking(table, "session.changeSetPreview", change_set_preview);
  self_locking(table, "session.changeSetUndo", change_set_undo);
  self_locking(table, "session.turnStates", turn_states_list);
}

}  // namespace host::rpc
