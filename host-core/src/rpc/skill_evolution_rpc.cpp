/*
 * Maps each skillEvolution request to a store function and its result to JSON. dispatch reads
 * state.db directly and takes no lock, so it must be entered with the lock held, as the
 * registration at the end arranges. It first settles the methods that need no suggestion id, then
 * checks the name against a fixed list, reads the id and picks the operation. The small helpers
 * above it decide whether a store result becomes an error, a suggestion or null.
 */
#include "rpc/skill_evolution_rpc.hpp"

#include "base/clock.hpp"
#include "base/utf8.hpp"
#include "records/codec.hpp"
#include "rpc/params.hpp"
#include "skill_evolution/store.hpp"

namespace host::rpc::skill_evolution_rpc {
namespace {

using Json = nlohmann::json;
namespace se = skill_evolution;

// Counted in bytes after trimming, so blanks around an id do not use up the limit.
constexpr std::size_t kMaxSessionIdBytes = 512;
constexpr std::size_t kMaxVisibleSessions = 16;

// A JSON string that is not blank, trimmed; otherwise "<name> required".
std::expected<std::string, RpcError> required_string(const Json& p, std::string_view name) {
  const Json* v = member(p, name);
  if (v && v->is_string()) {
    // The view points into the string held by p, so nothing is copied until a non-blank result is
    // returned.
    const std::string_view t = base::trim(v->get_ref<const std::string&>());
    if (!t.empty()) return std::string(t);
  }
  return std::unexpected(missing_param(name));
}

// Validation texts are the caller's fault; anything else is the host's.
RpcError store_error(const Error& e) {
  // The choice rests on the start of the message text. If the store rewords such a message, the
  // client gets an internal error in place of invalid parameters.
  if (e.message.starts_with("SKILL_EVOLUTION_INVALID")) return invalid_params(e.message);
  return internal_error(e.message);
}

Json suggestion_or_null(const se::MaybeSuggestion& s) { return s ? se::write_suggestion_json(*s) : Json(nullptr); }

// A missing record is a normal answer here: the reply is {"suggestion": null}. Use one_or where
// the caller must be told why nothing happened.
RpcResult one(const Result<se::MaybeSuggestion>& r) {
  if (!r) return std::unexpected(store_error(r.error()));
  return Json{{"suggestion", suggestion_or_null(*r)}};
}

// A transition whose missing record is an error of its own.
RpcResult one_or(const Result<se::MaybeSuggestion>& r, ErrorCode code, std::string_view message) {
  // Only a call that succeeded but found nothing gets the given code. A failed call skips this
  // line and is mapped by store_error inside one.
  if (r && !*r) return std::unexpected(to_rpc_error(Error(code, std::string(message))));
  return one(r);
}

// Lenient about shape and strict about content. A missing list or one that is not an array gives
// no ids, and entries that are blank or not strings are skipped, but one overlong id or one with a
// control character refuses the whole request. For example [" a ", "a", 7, ""] gives just "a".
std::expected<std::vector<std::string>, RpcError> visible_ids(const Json& p) {
  std::vector<std::string> ids;
  const Json* list = member(p, "sessionIds");
  if (!list || !list->is_array()) return ids;
  for (const auto& item : *list) {
    if (!item.is_string()) continue;
    const std::string_view id = base::trim(item.get_ref<const std::string&>());
    if (id.empty()) continue;
    bool control = false;
    // Characters are decoded, not read as bytes, because UTF-8 continuation bytes overlap the
    // control range 0x80 to 0x9f. The letter "À" is stored as C3 80, and a byte test would wrongly
    // refuse it for the 80.
    for (std::size_t i = 0; i < id.size();) {
      std::size_t len = 1;
      const char32_t c = base::decode_at(id, i, len);
      control = control || c < 0x20 || (c >= 0x7f && c <= 0x9f);
      i += len;
    }
    if (id.size() > kMaxSessionIdBytes || control)
      return std::unexpected(
          to_rpc_error(Error(ErrorCode::skill_evolution_input_invalid, "sessionIds contains an invalid id")));
    // Duplicates are dropped after trimming, and the first occurrence sets the order.
    if (std::ranges::find(ids, id) == ids.end()) ids.emplace_back(id);
  }
  // The count is checked once duplicates are gone: 20 entries that name 10 different ids pass, 17
  // different ids do not.
  if (ids.size() > kMaxVisibleSessions)
    return std::unexpected(to_rpc_error(Error(ErrorCode::skill_evolution_input_invalid, "sessionIds exceeds 16 entries")));
  return ids;
}

RpcResult ingest(db::DbConnection& db, const Json& p) {
  auto session = required_string(p, "sourceSessionId");
  if (!session) return std::unexpected(session.error());
  auto attempt = required_string(p, "attemptId");
  if (!attempt) return std::unexpected(attempt.error());
  const auto status = clone_optional_text(p, "status");
  const auto score = json_as_i64(member(p, "reviewScore"));
  std::vector<std::string> request_ids;
  // Entries that are not strings are dropped without an error. Unlike session ids, these are
  // neither trimmed nor checked for duplicates here.
  if (const Json* ids = member(p, "sourceRequestIds"); ids && ids->is_array())
    for (const auto& id : *ids)
      if (id.is_string()) request_ids.push_back(id.get<std::string>());
  std::vector<records::SuggestionCandidate> candidates;
  // A missing status counts as "suggested". With another status the suggestions are not even
  // decoded, yet the store is still called, with an empty candidate list.
  if (!status || *status == "suggested") {
    if (const Json* list = member(p, "suggestions")) {
      auto decoded = records::decode_value<std::vector<records::SuggestionCandidate>>(*list);
      // A decoding failure ends the request before the store is called, so nothing is ingested
      // from a list that does not decode.
      if (!decoded) return std::unexpected(invalid_params(decoded.error()));
      candidates = std::move(*decoded);
    }
  }
  auto result = se::ingest(db, *session, *attempt, score, request_ids, candidates, base::now_ms());
  if (!result) return std::unexpected(store_error(result.error()));
  return se::write_ingest_result_json(*result);
}

}  // namespace

RpcResult dispatch(state::HostState& state, const std::string& m, const Json& raw) {
  static const Json kEmpty = Json::object();
  // Parameters that are not an object are treated as an empty one. Methods without required
  // fields, such as maintain, still work, and the others report the field they miss. kEmpty is
  // static and both choices are lvalues of one type, so p binds without a copy.
  const Json& p = raw.is_object() ? raw : kEmpty;
  db::DbConnection& db = state.db;
  if (m == "skillEvolution.ingest") return ingest(db, p);
  if (m == "skillEvolution.visible") {
    auto ids = visible_ids(p);
    if (!ids) return std::unexpected(ids.error());
    auto list = se::list_visible(db, *ids, base::now_ms());
    if (!list) return std::unexpected(store_error(list.error()));
    Json out = Json::array();
    for (const auto& s : *list) out.push_back(se::write_suggestion_json(s));
    return Json{{"suggestions", std::move(out)}};
  }
  if (m == "skillEvolution.maintain") {
    auto r = se::maintain(db, base::now_ms());
    if (!r) return std::unexpected(store_error(r.error()));
    return se::write_maintain_result_json(*r);
  }
  if (m == "skillEvolution.recover") {
    auto r = se::recover(db);
    if (!r) return std::unexpected(store_error(r.error()));
    return se::write_recover_result_json(*r);
  }
  if (m == "skillEvolution.forSession") {
    auto session = required_string(p, "sessionId");
    if (!session) return std::unexpected(session.error());
    return one(se::list_for_session(db, *session));
  }
  // A name added here needs its own branch below. The last block, for recordWrite, tests no name
  // and takes whatever is left over.
  static constexpr std::string_view kById[] = {"skillEvolution.get",      "skillEvolution.claim",
                                               "skillEvolution.bind",     "skillEvolution.setTurn",
                                               "skillEvolution.recordWrite", "skillEvolution.release",
                                               "skillEvolution.invalidate", "skillEvolution.dismiss"};
  // The name is checked before the id is read, so an unknown method is reported as such and not as
  // a missing id.
  if (std::ranges::find(kById, m) == std::end(kById))
    return std::unexpected(to_rpc_error(Error::not_found("unknown skillEvolution method")));
  auto id = required_string(p, "id");
  if (!id) return std::unexpected(id.error());
  const std::int64_t now = base::now_ms();
  if (m == "skillEvolution.get") return one(se::get_suggestion(db, *id));
  if (m == "skillEvolution.claim")
    return one_or(se::claim(db, *id, clone_optional_text(p, "skillFileHash"), now),
                  ErrorCode::skill_evolution_not_pending, "suggestion is not pending or has expired");
  if (m == "skillEvolution.dismiss")
    return one_or(se::set_status(db, *id, {"pending"}, "dismissed", std::nullopt, now),
                  ErrorCode::skill_evolution_not_pending, "suggestion is not pending");
  if (m == "skillEvolution.release")
    return one(se::release(db, *id, clone_optional_text(p, "reason").value_or("start_failed"), now));
  // Goes through one, so an empty result answers a null suggestion, where dismiss turns it into an
  // error.
  if (m == "skillEvolution.invalidate")
    return one(se::set_status(db, *id, {"evolving", "evolved"}, "hash_invalidated",
                              clone_optional_text(p, "reason").value_or("hash_changed"), now));
  // The session is required to bind, while the turn may be left out and supplied later through
  // setTurn, where it is required.
  if (m == "skillEvolution.bind") {
    auto session = required_string(p, "evolutionSessionId");
    if (!session) return std::unexpected(session.error());
    return one_or(se::bind_session(db, *id, *session, clone_optional_text(p, "evolutionTurnId"), now),
                  ErrorCode::skill_evolution_not_claimed, "suggestion is not claimed");
  }
  if (m == "skillEvolution.setTurn") {
    auto turn = required_string(p, "evolutionTurnId");
    if (!turn) return std::unexpected(turn.error());
    return one(se::set_turn(db, *id, *turn, now));
  }
  auto hash = required_string(p, "writtenFileHash");  // skillEvolution.recordWrite
  if (!hash) return std::unexpected(hash.error());
  return one_or(se::record_write(db, *id, *hash, now), ErrorCode::skill_evolution_not_active, "suggestion is not active");
}

// Lock::taken is what lets dispatch use the host state directly. Any name with this prefix arrives
// there, unknown ones included.
void register_skill_evolution_methods(MethodTable& table) {
  table.add_prefix("skillEvolution.", {.lock = Lock::taken},
                   [](Call& call, const RawParams& p) { return dispatch(call.host(), call.method, p.value); });
}

}  // namespace host::rpc::skill_evolution_rpc
