#include "rpc/side_data_requests.hpp"

#include "artifacts/artifacts.hpp"
#include "base/ids.hpp"
#include "db/kv.hpp"
#include "rpc/params.hpp"
#include "rpc/todos.hpp"
#include "session_search/search.hpp"
#include "sessions/ui_messages.hpp"
#include "sessions/transcript_cache.hpp"

namespace host::rpc {
namespace {

using nlohmann::json;

// Get, set and clear must agree on this namespace and key. Changing either one puts a value stored
// earlier out of their reach.
constexpr std::string_view kVoiceNamespace = "realtimeVoice";
constexpr std::string_view kVoiceKey = "lastSession";
constexpr std::int64_t kDefaultSearchQueryLimit = 20;

RpcResult search_query(RequestContext& ctx, const std::string&, json params) {
  // "q" is the older name; it counts only when "query" is absent altogether.
  const json* q = member(params, "query");
  if (!q) q = member(params, "q");
  // A query of the wrong type becomes empty text, not an error. With {"query": 5, "q": "cat"} the
  // search text is empty, since the fallback looks at presence and not at type.
  std::string query = q && q->is_string() ? q->get<std::string>() : std::string();
  const std::int64_t limit = json_as_i64(params, "limit", kDefaultSearchQueryLimit);
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto hits = sessions::search_messages((*guard)->db, query, limit);
  if (!hits) return std::unexpected(internal_error(hits.error().message));
  json out = json::array();
  // The guard is still held while the hits are turned into JSON, so a large result lengthens the
  // time the lock is kept.
  for (const auto& h : *hits) out.push_back(sessions::serialize_search_hit(h));
  return json{{"hits", std::move(out)}};
}

// Both session_search handlers refuse bad arguments with this number and code, so a client can
// treat the two alike.
RpcError invalid_argument_1001(std::string_view message) {
  return build_error_from_str(1001, message, "INVALID_ARGUMENT");
}

RpcResult search_sessions(RequestContext& ctx, const std::string&, json params) {
  const std::string query = clone_optional_text(params, "query").value_or("");
  // The length is taken with char_count, not size(), so the limit is not one of bytes. The message
  // spells out 500 by hand and has to change together with kMaxQueryChars.
  if (sessions::char_count(query) > session_search::kMaxQueryChars)
    return std::unexpected(invalid_argument_1001("query exceeds 500 characters"));
  const std::int64_t offset = json_as_i64(params, "offset", 0);
  const std::int64_t limit = json_as_i64(params, "limit", session_search::kDefaultLimit);
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto page = session_search::search_sessions((*guard)->db, query, offset, limit);
  if (!page) return std::unexpected(internal_error(page.error().message));
  return session_search::serialize_search_page(*page);
}

RpcResult search_context(RequestContext& ctx, const std::string&, json params) {
  const std::string session_id = clone_optional_text(params, "sessionId").value_or("");
  const std::string message_id = clone_optional_text(params, "messageId").value_or("");
  const std::string query = clone_optional_text(params, "query").value_or("");
  // A missing direction means "around". A word that parse_direction does not know leaves this
  // empty and is refused below.
  auto direction = session_search::parse_direction(clone_optional_text(params, "direction").value_or("around"));
  // A session id that breaks the id rule is refused like any other bad search argument.
  if (session_id.empty() || !base::is_valid_session_id(session_id) || message_id.empty() ||
      sessions::char_count(query) > session_search::kMaxQueryChars ||
      !direction)
    return std::unexpected(invalid_argument_1001("invalid search context"));
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto context =
      session_search::search_context((*guard)->db, (*guard)->data_dir, session_id, message_id, *direction, query);
  // There are two layers to test: the outer one fails when the search itself went wrong, the inner
  // one is empty when the message was not found. Only the second gives 1007, so the order of the
  // two checks matters.
  if (!context) return std::unexpected(internal_error(context.error().message));
  if (!*context) return std::unexpected(build_error_from_str(1007, "message not found", "NOT_FOUND"));
  return session_search::serialize_search_context(**context);
}

RpcResult todos_get(RequestContext& ctx, const std::string&, json params) {
  const json* id = member(params, "sessionId");
  if (!id || !id->is_string())
    return std::unexpected(to_rpc_error(Error::invalid_argument("sessionId required")));
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  // get_todos does not lock, so the guard above has to outlive this call.
  return todos::get_todos(**guard, id->get<std::string>());
}

RpcResult artifacts_list(RequestContext& ctx, const std::string&, json params) {
  auto session_id = optional_session_id(params, "sessionId");
  // The error is already an RpcError here and goes out unchanged, unlike the lock and store errors
  // below.
  if (!session_id) return std::unexpected(session_id.error());
  const std::int64_t limit = json_as_i64(params, "limit", artifacts::kDefaultListLimit);
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto list = artifacts::list_artifacts((*guard)->db, *session_id, limit);
  if (!list) return std::unexpected(internal_error(list.error().message));
  json out = json::array();
  for (const auto& a : *list) out.push_back(artifacts::serialize_artifact(a));
  return json{{"artifacts", std::move(out)}};
}

RpcResult voice_get(RequestContext& ctx, const std::string&, json) {
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  auto value = db::repositories::kv_get((*guard)->db, std::string(kVoiceNamespace), std::string(kVoiceKey));
  if (!value) return std::unexpected(internal_error(value.error().message));
  // No stored value and a stored JSON null look the same to the client: both answer null.
  return value->value_or(json(nullptr));
}

RpcResult voice_set(RequestContext& ctx, const std::string&, json params) {
  const json* value = member(params, "value");
  // Only an absent value is refused. The type is not checked, so objects, numbers and strings are
  // all stored as sent.
  if (!value) return std::unexpected(missing_param("value"));
  json stored = *value;
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  if (auto st = db::repositories::kv_put((*guard)->db, std::string(kVoiceNamespace), std::string(kVoiceKey), stored); !st)
    return std::unexpected(internal_error(st.error().message));
  return json{{"ok", true}};
}

RpcResult voice_clear(RequestContext& ctx, const std::string&, json) {
  auto guard = ctx.lock_state();
  if (!guard) return std::unexpected(to_rpc_error(guard.error()));
  if (auto st = db::repositories::kv_delete((*guard)->db, std::string(kVoiceNamespace), std::string(kVoiceKey)); !st)
    return std::unexpected(internal_error(st.error().message));
  return json{{"ok", true}};
}

}  // namespace

namespace {

// Arms that read their own params and take the lock themselves.
template <typename Fn>
void self_locking(MethodTable& table, const char* name, Fn fn) {
  // The handlers call lock_state themselves, so the dispatcher is told not to hold the lock for
  // them. A handler registered this way that touches the state without locking would run
  // unguarded. fn is captured by value because the parameter is gone once this function returns.
  table.add<RawParams>(name, {.lock = Lock::not_taken},
                       [fn](Call& call, const RawParams& p) { return fn(call.ctx, call.method, p.value); });
}

}  // namespace

void register_side_data_methods(MethodTable& table) {
  self_locking(table, "search.query", search_query);
  self_locking(table, "search.sessions", search_sessions);
  self_locking(table, "search.context", search_context);
  self_locking(table, "todos.get", todos_get);
  self_locking(table, "artifacts.list", artifacts_list);
  self_locking(table, "realtimeVoice.recovery.get", voice_get);
  self_locking(table, "realtimeVoice.recovery.set", voice_set);
  self_locking(table, "realtimeVoice.recovery.clear", voice_clear);
}

}  // namespace host::rpc
