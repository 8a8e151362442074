#include "rpc/requests/skill_evolution_requests.hpp"

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "core/records/codec.hpp"
#include "core/records/skill_evolution_answers.hpp"
#include "rpc/requests/capability_params.hpp"
#include "domain/skill_evolution/store.hpp"

namespace host::rpc::skill_evolution_rpc {

struct IngestParams {
  TrimmedText sourceSessionId;
  TrimmedText attemptId;
  std::optional<std::string> status;
  std::optional<std::int64_t> reviewScore;
  TextItems sourceRequestIds;
  std::optional<nlohmann::json> suggestions;  // read only for a suggested status
};

struct VisibleParams {
  TextItems sessionIds;
};

struct ForSessionParams {
  TrimmedText sessionId;
};

struct IdParams {
  TrimmedText id;
};

struct ClaimParams {
  TrimmedText id;
  std::optional<std::string> skillFileHash;
};

struct ReasonParams {
  TrimmedText id;
  std::optional<std::string> reason;
};

struct BindParams {
  TrimmedText id;
  TrimmedText evolutionSessionId;
  std::optional<std::string> evolutionTurnId;
};

struct SetTurnParams {
  TrimmedText id;
  TrimmedText evolutionTurnId;
};

struct RecordWriteParams {
  TrimmedText id;
  TrimmedText writtenFileHash;
};

}  // namespace host::rpc::skill_evolution_rpc

namespace host::records {

namespace se_params = rpc::skill_evolution_rpc;

template <>
struct RecordTraits<se_params::IngestParams> {
  using R = se_params::IngestParams;
  static constexpr std::string_view name = "IngestParams";
  static inline const auto fields = std::tuple{
      required("sourceSessionId", &R::sourceSessionId),
      required("attemptId", &R::attemptId),
      optional("status", &R::status),
      optional("reviewScore", &R::reviewScore),
      defaulted("sourceRequestIds", &R::sourceRequestIds, rpc::TextItems{}),
      optional("suggestions", &R::suggestions),
  };
};

template <>
struct RecordTraits<se_params::VisibleParams> {
  using R = se_params::VisibleParams;
  static constexpr std::string_view name = "VisibleParams";
  static inline const auto fields = std::tuple{defaulted("sessionIds", &R::sessionIds, rpc::TextItems{})};
};

template <>
struct RecordTraits<se_params::ForSessionParams> {
  using R = se_params::ForSessionParams;
  static constexpr std::string_view name = "ForSessionParams";
  static inline const auto fields = std::tuple{required("sessionId", &R::sessionId)};
};

template <>
struct RecordTraits<se_params::IdParams> {
  using R = se_params::IdParams;
  static constexpr std::string_view name = "IdParams";
  static inline const auto fields = std::tuple{required("id", &R::id)};
};

template <>
struct RecordTraits<se_params::ClaimParams> {
  using R = se_params::ClaimParams;
  static constexpr std::string_view name = "ClaimParams";
  static inline const auto fields = std::tuple{required("id", &R::id), optional("skillFileHash", &R::skillFileHash)};
};

template <>
struct RecordTraits<se_params::ReasonParams> {
  using R = se_params::ReasonParams;
  static constexpr std::string_view name = "ReasonParams";
  static inline const auto fields = std::tuple{required("id", &R::id), optional("reason", &R::reason)};
};

template <>
struct RecordTraits<se_params::BindParams> {
  using R = se_params::BindParams;
  static constexpr std::string_view name = "BindParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("evolutionSessionId", &R::evolutionSessionId),
      optional("evolutionTurnId", &R::evolutionTurnId),
  };
};

template <>
struct RecordTraits<se_params::SetTurnParams> {
  using R = se_params::SetTurnParams;
  static constexpr std::string_view name = "SetTurnParams";
  static inline const auto fields =
      std::tuple{required("id", &R::id), required("evolutionTurnId", &R::evolutionTurnId)};
};

template <>
struct RecordTraits<se_params::RecordWriteParams> {
  using R = se_params::RecordWriteParams;
  static constexpr std::string_view name = "RecordWriteParams";
  static inline const auto fields =
      std::tuple{required("id", &R::id), required("writtenFileHash", &R::writtenFileHash)};
};

}  // namespace host::records

namespace host::rpc::skill_evolution_rpc {
namespace {

using Json = nlohmann::json;
namespace se = skill_evolution;

constexpr std::size_t kMaxSessionIdBytes = 512;
constexpr std::size_t kMaxVisibleSessions = 16;

// Validation texts are the caller's fault; anything else is the host's.
Error store_error(const Error& e) {
  if (e.message.starts_with("SKILL_EVOLUTION_INVALID")) return Error::invalid_params(e.message);
  return Error(e).as_internal();
}

Reply one(Result<se::MaybeSuggestion> r) {
  if (!r) return std::unexpected(store_error(r.error()));
  return records::encode(records::SuggestionAnswer{std::move(*r)});
}

// A transition whose missing record is an error of its own.
Reply one_or(Result<se::MaybeSuggestion> r, ErrorCode code, std::string_view message) {
  if (r && !*r) return std::unexpected(Error(code, std::string(message)));
  return one(std::move(r));
}

template <typename T, typename Write>
Reply written(Result<T> r, Write write) {
  if (!r) return std::unexpected(store_error(r.error()));
  return write(*r);
}

Result<std::vector<std::string>> visible_ids(const TextItems& sent) {
  std::vector<std::string> ids;
  for (const auto& item : sent.items) {
    const std::string_view id = base::trim(item);
    if (id.empty()) continue;
    bool control = false;
    for (std::size_t i = 0; i < id.size();) {
      std::size_t len = 1;
      const char32_t c = base::decode_at(id, i, len);
      control = control || c < 0x20 || (c >= 0x7f && c <= 0x9f);
      i += len;
    }
    if (id.size() > kMaxSessionIdBytes || control)
      return std::unexpected(Error(ErrorCode::skill_evolution_input_invalid, "sessionIds contains an invalid id"));
    if (std::ranges::find(ids, id) == ids.end()) ids.emplace_back(id);
  }
  if (ids.size() > kMaxVisibleSessions)
    return std::unexpected(Error(ErrorCode::skill_evolution_input_invalid, "sessionIds exceeds 16 entries"));
  return ids;
}

Reply ingest(db::DbConnection& db, const IngestParams& p) {
  std::vector<records::SuggestionCandidate> candidates;
  if ((!p.status || *p.status == "suggested") && p.suggestions) {
    auto decoded = records::decode_value<std::vector<records::SuggestionCandidate>>(*p.suggestions);
    if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
    candidates = std::move(*decoded);
  }
  return written(se::ingest(db, p.sourceSessionId.value, p.attemptId.value, p.reviewScore, p.sourceRequestIds.items,
                            candidates, base::now_ms()),
                 se::write_ingest_result_json);
}

}  // namespace

void register_skill_evolution_methods(MethodTable& table) {
  constexpr MethodRules kLocked{.lock = Lock::taken};
  table.add<IngestParams, records::SkillEvolutionIngestResult>("skillEvolution.ingest", kLocked,
                          [](Call& call, const IngestParams& p) { return ingest(call.host().db, p); });
  table.answers("skillEvolution.ingest", {ErrorCode::invalid_params});
  table.add<VisibleParams, records::SuggestionListAnswer>("skillEvolution.visible", kLocked, [](Call& call, const VisibleParams& p) -> Reply {
    auto ids = visible_ids(p.sessionIds);
    if (!ids) return std::unexpected(ids.error());
    return written(se::list_visible(call.host().db, *ids, base::now_ms()), [](std::vector<se::SkillEvolutionSuggestion>& list) {
      return records::encode(records::SuggestionListAnswer{std::move(list)});
    });
  });
  table.answers("skillEvolution.visible", {ErrorCode::skill_evolution_input_invalid});
  table.add<NoParams, records::SkillEvolutionMaintainResult>("skillEvolution.maintain", kLocked, [](Call& call, NoParams) {
    return written(se::maintain(call.host().db, base::now_ms()), se::write_maintain_result_json);
  });
  table.answers("skillEvolution.maintain", {});
  table.add<NoParams, records::SkillEvolutionRecoverResult>("skillEvolution.recover", kLocked,
                      [](Call& call, NoParams) { return written(se::recover(call.host().db), se::write_recover_result_json); });
  table.answers("skillEvolution.recover", {});
  table.add<ForSessionParams, records::SuggestionAnswer>("skillEvolution.forSession", kLocked, [](Call& call, const ForSessionParams& p) {
    return one(se::list_for_session(call.host().db, p.sessionId.value));
  });
  table.answers("skillEvolution.forSession", {});
  table.add<IdParams, records::SuggestionAnswer>("skillEvolution.get", kLocked,
                      [](Call& call, const IdParams& p) { return one(se::get_suggestion(call.host().db, p.id.value)); });
  table.answers("skillEvolution.get", {});
  table.add<ClaimParams, records::SuggestionAnswer>("skillEvolution.claim", kLocked, [](Call& call, const ClaimParams& p) {
    return one_or(se::claim(call.host().db, p.id.value, p.skillFileHash, base::now_ms()),
                  ErrorCode::skill_evolution_not_pending, "suggestion is not pending or has expired");
  });
  table.answers("skillEvolution.claim", {ErrorCode::skill_evolution_not_pending});
  table.add<IdParams, records::SuggestionAnswer>("skillEvolution.dismiss", kLocked, [](Call& call, const IdParams& p) {
    return one_or(se::set_status(call.host().db, p.id.value, {"pending"}, "dismissed", std::nullopt, base::now_ms()),
                  ErrorCode::skill_evolution_not_pending, "suggestion is not pending");
  });
  table.answers("skillEvolution.dismiss", {ErrorCode::skill_evolution_not_pending});
  table.add<ReasonParams, records::SuggestionAnswer>("skillEvolution.release", kLocked, [](Call& call, const ReasonParams& p) {
    return one(se::release(call.host().db, p.id.value, p.reason.value_or("start_failed"), base::now_ms()));
  });
  table.answers("skillEvolution.release", {});
  table.add<ReasonParams, records::SuggestionAnswer>("skillEvolution.invalidate", kLocked, [](Call& call, const ReasonParams& p) {
    return one(se::set_status(call.host().db, p.id.value, {"evolving", "evolved"}, "hash_invalidated",
                              p.reason.value_or("hash_changed"), base::now_ms()));
  });
  table.answers("skillEvolution.invalidate", {});
  table.add<BindParams, records::SuggestionAnswer>("skillEvolution.bind", kLocked, [](Call& call, const BindParams& p) {
    return one_or(se::bind_session(call.host().db, p.id.value, p.evolutionSessionId.value, p.evolutionTurnId, base::now_ms()),
                  ErrorCode::skill_evolution_not_claimed, "suggestion is not claimed");
  });
  table.answers("skillEvolution.bind", {ErrorCode::skill_evolution_not_claimed});
  table.add<SetTurnParams, records::SuggestionAnswer>("skillEvolution.setTurn", kLocked, [](Call& call, const SetTurnParams& p) {
    return one(se::set_turn(call.host().db, p.id.value, p.evolutionTurnId.value, base::now_ms()));
  });
  table.answers("skillEvolution.setTurn", {});
  table.add<RecordWriteParams, records::SuggestionAnswer>("skillEvolution.recordWrite", kLocked, [](Call& call, const RecordWriteParams& p) {
    return one_or(se::record_write(call.host().db, p.id.value, p.writtenFileHash.value, base::now_ms()),
                  ErrorCode::skill_evolution_not_active, "suggestion is not active");
  });
  table.answers("skillEvolution.recordWrite", {ErrorCode::skill_evolution_not_active});
  // Any other name of the family.
  table.add_prefix("skillEvolution.", kLocked, [](Call&, const RawParams&) -> Reply {
    return std::unexpected(Error::not_found("unknown skillEvolution method"));
  });
  table.answers("skillEvolution.", {ErrorCode::not_found});
}

}  // namespace host::rpc::skill_evolution_rpc
