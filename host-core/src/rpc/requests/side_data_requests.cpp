#include "rpc/requests/side_data_requests.hpp"

#include "domain/artifacts/artifacts.hpp"
#include "core/base/ids.hpp"
#include "stores/db/kv.hpp"
#include "core/records/ok_answer.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/pipeline/checklist_tool.hpp"
#include "domain/session_search/search.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/todos/todos.hpp"
#include "core/records/search.hpp"

namespace host::rpc::side_data_rpc {
namespace {

// "q" is the older name of the query; it counts only when "query" is absent altogether.
struct SearchQueryParams {
  // Raw Json, so that a query of the wrong kind still decodes and search_query can treat it as
  // empty text.
  std::optional<nlohmann::json> query;
  std::optional<std::string> q;
  // The 0 holds only for a record built in code; a decoded request without a limit gets
  // kDefaultSearchQueryLimit, which is 20.
  std::int64_t limit = 0;
};

struct SearchSessionsParams {
  std::string query;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

struct SearchContextParams {
  std::string session_id;
  std::string message_id;
  std::string query;
  std::string direction;
};

struct TodosParams {
  std::optional<std::string> session_id;
};

struct ArtifactsParams {
  std::optional<SessionIdParam> session_id;
  std::int64_t limit = 0;
};

struct VoiceSetParams {
  nlohmann::json value;
};

// Declared up here and not with the constants further down, because the RecordTraits in between
// already use it.
constexpr std::int64_t kDefaultSearchQueryLimit = 20;

// The hits are serialized before they are put in, so this record only gives the list its member
// name.
struct HitsAnswer {
  std::vector<nlohmann::json> hits;
};

struct ArtifactsAnswer {
  std::vector<nlohmann::json> artifacts;
};

}  // namespace
}  // namespace host::rpc::side_data_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::side_data_rpc::SearchQueryParams> {
  using R = rpc::side_data_rpc::SearchQueryParams;
  static constexpr std::string_view name = "SearchQueryParams";
  static inline const auto fields = std::tuple{
      optional("query", &R::query),
      optional("q", &R::q),
      defaulted("limit", &R::limit, rpc::side_data_rpc::kDefaultSearchQueryLimit),
  };
};

template <>
struct RecordTraits<rpc::side_data_rpc::SearchSessionsParams> {
  using R = rpc::side_data_rpc::SearchSessionsParams;
  static constexpr std::string_view name = "SearchSessionsParams";
  // An empty query is a valid request: it passes the length check in search_sessions and goes on
  // to the search.
  static inline const auto fields = std::tuple{
      defaulted("query", &R::query, ""),
      defaulted("offset", &R::offset, std::int64_t{0}),
      defaulted("limit", &R::limit, session_search::kDefaultLimit),
  };
};

template <>
struct RecordTraits<rpc::side_data_rpc::SearchContextParams> {
  using R = rpc::side_data_rpc::SearchContextParams;
  static constexpr std::string_view name = "SearchContextParams";
  // All members have defaults, so a missing id decodes as an empty string and search_context
  // refuses it together with the other bad arguments, under one code.
  static inline const auto fields = std::tuple{
      defaulted("sessionId", &R::session_id, ""),
      defaulted("messageId", &R::message_id, ""),
      defaulted("query", &R::query, ""),
      defaulted("direction", &R::direction, "around"),
  };
};

template <>
struct RecordTraits<rpc::side_data_rpc::TodosParams> {
  using R = rpc::side_data_rpc::TodosParams;
  static constexpr std::string_view name = "TodosParams";
  static inline const auto fields = std::tuple{optional("sessionId", &R::session_id)};
};

template <>
struct RecordTraits<rpc::side_data_rpc::ArtifactsParams> {
  using R = rpc::side_data_rpc::ArtifactsParams;
  static constexpr std::string_view name = "ArtifactsParams";
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
      defaulted("limit", &R::limit, artifacts::kDefaultListLimit),
  };
};

template <>
struct RecordTraits<rpc::side_data_rpc::VoiceSetParams> {
  using R = rpc::side_data_rpc::VoiceSetParams;
  // This name differs from the C++ type, so a search for one won't find the other.
  static constexpr std::string_view name = "VoiceRecoveryParams";
  static inline const auto fields = std::tuple{required("value", &R::value)};
};

template <>
struct RecordTraits<rpc::side_data_rpc::HitsAnswer> {
  using R = rpc::side_data_rpc::HitsAnswer;
  static constexpr std::string_view name = "SearchHitsAnswer";
  static inline const auto fields = std::tuple{required("hits", &R::hits)};
};

template <>
struct RecordTraits<rpc::side_data_rpc::ArtifactsAnswer> {
  using R = rpc::side_data_rpc::ArtifactsAnswer;
  static constexpr std::string_view name = "ArtifactsAnswer";
  static inline const auto fields = std::tuple{required("artifacts", &R::artifacts)};
};

}  // namespace host::records

namespace host::rpc::side_data_rpc {
namespace {

using nlohmann::json;

// The three voice handlers share this namespace and key, so there is one value for the whole
// database and not one per session.
constexpr std::string_view kVoiceNamespace = "realtimeVoice";
constexpr std::string_view kVoiceKey = "lastSession";

Error refused_search(std::string message) { return Error::refused_argument(std::move(message)); }

// A search that the budget stopped answers as a timed-out request does.
Error search_failed(const Call& call, Error error) {
  // The stop is looked at only after a search has failed, so one that finished just in time still
  // answers its results. Once a stop was requested, whatever error came back is replaced by the
  // stopped answer.
  if (call.ctx.stop.stop_requested()) return stopped();
  return error;
}

// The searches read through a connection of their own, without the HostState lock.
Reply search_query(Call& call, const SearchQueryParams& p) {
  std::string query;
  // Presence decides and not content: with "query" set to 5 and "q" set to "x", the search runs
  // for empty text and not for "x". Only when "query" is missing does "q" count, and with neither
  // the text is empty.
  if (p.query)
    query = p.query->is_string() ? p.query->get<std::string>() : std::string();
  else
    query = p.q.value_or("");
  // A failure to get a reader is passed on as it is; only errors of the search itself go through
  // search_failed.
  auto reader = call.ctx.read_db();
  if (!reader) return std::unexpected(reader.error());
  auto hits = sessions::search_messages(reader->db(), query, p.limit);
  if (!hits) return std::unexpected(search_failed(call, hits.error()));
  HitsAnswer answer;
  for (const auto& h : *hits) answer.hits.push_back(sessions::serialize_search_hit(h));
  return records::encode(answer);
}

Reply search_sessions(Call& call, const SearchSessionsParams& p) {
  // A query of exactly kMaxQueryChars passes and one character more is refused. The message spells
  // the number out, so it has to be changed along with the constant.
  if (sessions::char_count(p.query) > session_search::kMaxQueryChars)
    return std::unexpected(refused_search("query exceeds 500 characters"));
  auto reader = call.ctx.read_db();
  if (!reader) return std::unexpected(reader.error());
  auto page = session_search::search_sessions(reader->db(), p.query, p.offset, p.limit);
  if (!page) return std::unexpected(search_failed(call, page.error()));
  return session_search::serialize_search_page(*page);
}

Reply search_context(Call& call, const SearchContextParams& p) {
  // Parsed ahead of the test so that an unknown direction is refused with the other bad arguments;
  // it is dereferenced only after that test has passed.
  auto direction = session_search::parse_direction(p.direction);
  // A session id that breaks the id rule is refused like any other bad search argument.
  if (p.session_id.empty() || !base::is_valid_session_id(p.session_id) || p.message_id.empty() ||
      sessions::char_count(p.query) > session_search::kMaxQueryChars || !direction)
    return std::unexpected(refused_search("invalid search context"));
  // This search needs data_dir besides the database, and both come from the locked HostState, so
  // it waits for the lock where the other two searches don't.
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  auto context =
      session_search::search_context((*guard)->db, (*guard)->data_dir, p.session_id, p.message_id, *direction, p.query);
  if (!context) return std::unexpected(context.error());
  // The search itself worked but gave no context: the outer Result is fine and the optional inside
  // is empty, which becomes not_found.
  if (!*context) return std::unexpected(Error::not_found("message not found"));
  return session_search::serialize_search_context(**context);
}

Reply todos_get(Call& call, const TodosParams& p) {
  if (!p.session_id) return std::unexpected(Error::invalid_argument("sessionId required"));
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  // get_todos gets the whole HostState and not just the database, so guard must be held until it
  // returns.
  return todos::get_todos(**guard, *p.session_id);
}

Reply artifacts_list(state::HostState& host, const ArtifactsParams& p) REQUIRES(host_state_lock) {
  std::optional<std::string> session_id;
  // The first dereference opens the optional and the second the SessionIdParam, giving the plain
  // string. Without an id, nullopt is passed on and list_artifacts decides what that means.
  if (p.session_id) session_id = **p.session_id;
  auto list = artifacts::list_artifacts(host.db, session_id, p.limit);
  if (!list) return std::unexpected(list.error());
  ArtifactsAnswer answer;
  for (const auto& a : *list) answer.artifacts.push_back(artifacts::serialize_artifact(a));
  return records::encode(answer);
}

Reply voice_get(state::HostState& host) REQUIRES(host_state_lock) {
  auto value = db::repositories::kv_get(host.db, std::string(kVoiceNamespace), std::string(kVoiceKey));
  if (!value) return std::unexpected(value.error());
  // The arrow goes through the Result to the optional inside. A value that was never set or has
  // been cleared reads as null, and so does a stored null: callers can't tell them apart.
  return value->value_or(json(nullptr));
}

Reply voice_set(state::HostState& host, const VoiceSetParams& p) REQUIRES(host_state_lock) {
  // The value is stored as it came, with no check of its kind or content, so a reader must be
  // ready for any JSON.
  if (auto st = db::repositories::kv_put(host.db, std::string(kVoiceNamespace), std::string(kVoiceKey), p.value); !st)
    return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

Reply voice_clear(state::HostState& host) REQUIRES(host_state_lock) {
  // Removes the row instead of storing null, after which voice_get falls back to its null answer.
  if (auto st = db::repositories::kv_delete(host.db, std::string(kVoiceNamespace), std::string(kVoiceKey)); !st)
    return std::unexpected(st.error());
  return records::encode(records::OkAnswer{});
}

}  // namespace

void register_side_data_methods(MethodTable& table) {
  table.add<SearchQueryParams, HitsAnswer>("search.query", {.lock = Lock::not_taken}, search_query);
  // The list is empty because search_query refuses no argument; a query it can't use becomes empty
  // text.
  table.answers("search.query", {});
  // These refuse bad arguments before they wait for the lock or a reader.
  table.add<SearchSessionsParams, records::SessionSearchPage>("search.sessions", {.lock = Lock::not_taken}, search_sessions);
  table.answers("search.sessions", {ErrorCode::refused_argument});
  table.add<SearchContextParams, records::SearchContext>("search.context", {.lock = Lock::not_taken}, search_context);
  table.answers("search.context", {ErrorCode::refused_argument, ErrorCode::not_found});
  table.add<TodosParams, host::todos::TodoList>("todos.get", {.lock = Lock::not_taken}, todos_get);
  table.answers("todos.get", {ErrorCode::invalid_argument, ErrorCode::not_found});
  // The handler has nothing to check ahead of the lock, so the default options fit and call.host()
  // supplies the state.
  table.add<ArtifactsParams, ArtifactsAnswer>("artifacts.list", {},
                             [](Call& call, const ArtifactsParams& p) { return artifacts_list(call.host(), p); });
  table.answers("artifacts.list", {});
  // The value the shell last stored, whatever its kind, or null.
  table.add<NoParams, json>("realtimeVoice.recovery.get", {},
                            [](Call& call, const NoParams&) { return voice_get(call.host()); });
  table.answers("realtimeVoice.recovery.get", {});
  // Json members take any kind, so the decoder asks only that "value" is there.
  table.add<VoiceSetParams, records::OkAnswer>("realtimeVoice.recovery.set", {},
                            [](Call& call, const VoiceSetParams& p) { return voice_set(call.host(), p); });
  table.answers("realtimeVoice.recovery.set", {});
  table.add<NoParams, records::OkAnswer>("realtimeVoice.recovery.clear", {},
                      [](Call& call, const NoParams&) { return voice_clear(call.host()); });
  table.answers("realtimeVoice.recovery.clear", {});
}

}  // namespace host::rpc::side_data_rpc
