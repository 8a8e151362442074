#include "rpc/requests/skills_requests.hpp"

#include "core/records/capability_answers.hpp"
#include "core/records/encoded_record.hpp"
#include "core/records/ok_answer.hpp"
#include "rpc/requests/capability_calls.hpp"
#include "rpc/requests/capability_params.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::rpc::skills_rpc {

// A skill's members, sent as "skill" or flat.
struct CreateParams {
  MemberOrParams<records::UserSkillInput> skill;
};

struct ImportParams {
  std::string path;
  MemberOrParams<records::UserSkillInput> skill;
};

struct UpdateParams {
  std::string id;
  MemberOrParams<records::UserSkillInput> skill;
};

struct GroupParams {
  std::string id;
  TextOrNull group;
  std::optional<std::string> level;
  std::optional<std::string> projectPath;
};

}  // namespace host::rpc::skills_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::skills_rpc::CreateParams> {
  using R = rpc::skills_rpc::CreateParams;
  static constexpr std::string_view name = "CreateParams";
  static inline const auto fields = std::tuple{required("skill", &R::skill)};
};

template <>
struct RecordTraits<rpc::skills_rpc::ImportParams> {
  using R = rpc::skills_rpc::ImportParams;
  static constexpr std::string_view name = "ImportParams";
  static inline const auto fields = std::tuple{required("path", &R::path), required("skill", &R::skill)};
};

template <>
struct RecordTraits<rpc::skills_rpc::UpdateParams> {
  using R = rpc::skills_rpc::UpdateParams;
  static constexpr std::string_view name = "UpdateParams";
  static inline const auto fields = std::tuple{required("id", &R::id), required("skill", &R::skill)};
};

template <>
struct RecordTraits<rpc::skills_rpc::GroupParams> {
  using R = rpc::skills_rpc::GroupParams;
  static constexpr std::string_view name = "GroupParams";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("group", &R::group),
      optional("level", &R::level),
      optional("projectPath", &R::projectPath),
  };
};

}  // namespace host::records

namespace host::rpc::skills_rpc {
namespace {

using State = agent_capabilities::CapabilityState;
using capability_calls::answer;
using capability_calls::locked;
using capability_calls::on_capabilities;

// Written as text: a level of many skills costs no value tree.
Reply list_of(std::vector<records::UserSkill>& skills) {
  return records::encode_as_text(records::SkillListAnswer{std::move(skills)});
}

Reply one_skill(records::UserSkill& s) { return records::encode(records::SkillAnswer{std::move(s)}); }

Reply skill_or_null(std::optional<records::UserSkill>& s) { return records::encode(records::SkillAnswer{std::move(s)}); }

}  // namespace

void register_skill_methods(MethodTable& table) {
  constexpr MethodRules kLocked{.lock = Lock::taken};
  // Levels and scopes are checked before the lock is asked for.
  constexpr MethodRules kUnlocked{.lock = Lock::not_taken};
  table.add<LevelParams, records::SkillListAnswer>("skills.list", kUnlocked, [](Call& call, const LevelParams& p) -> Reply {
    auto q = capability_query(p.level, p.projectPath);
    if (!q) return std::unexpected(q.error());
    agent_capabilities::ProjectPath context;
    if (q->projectPath) context = agent_capabilities::path_to_slash_string(*q->projectPath);
    return locked(call, [&](State& st) {
      return answer(user_skills::list_skills(st, q->level, q->projectPath, context), list_of);
    });
  });
  table.answers("skills.list", {ErrorCode::capability_invalid});
  table.add<ProjectParams, records::SkillListAnswer>("skills.active", kLocked, [](Call& call, const ProjectParams& p) {
    return answer(user_skills::list_active_skills(on_capabilities(call), p.projectPath), list_of);
  });
  table.answers("skills.active", {ErrorCode::capability_invalid});
  table.add<NoParams, records::DisabledBuiltinsAnswer>("skills.disabledBuiltins", kLocked, [](Call& call, NoParams) -> Reply {
    return records::encode(records::DisabledBuiltinsAnswer{agent_capabilities::list_disabled_builtins(
        on_capabilities(call).skill_builtins, agent_capabilities::kSkillBuiltinsKind,
        agent_capabilities::CapabilityLevel::global)});
  });
  table.answers("skills.disabledBuiltins", {});
  table.add<CreateParams, records::SkillAnswer>("skills.create", kLocked, [](Call& call, const CreateParams& p) {
    return answer(user_skills::create_skill(on_capabilities(call), p.skill.value), one_skill);
  });
  table.answers("skills.create", {ErrorCode::skill_invalid, ErrorCode::capability_invalid});
  table.add<ImportParams, records::SkillAnswer>("skills.import", kLocked, [](Call& call, const ImportParams& p) {
    return answer(user_skills::import_skill(on_capabilities(call), p.path, p.skill.value), one_skill);
  });
  table.answers("skills.import", {ErrorCode::skill_invalid, ErrorCode::capability_invalid});
  table.add<TransferParams, records::SkillAnswer>("skills.transfer", kLocked, [](Call& call, const TransferParams& p) {
    return answer(user_skills::transfer_skill(on_capabilities(call), p.id, {p.from.target.level, p.from.target.projectPath},
                                              {p.to.target.level, p.to.target.projectPath}),
                  one_skill);
  });
  table.answers("skills.transfer", {ErrorCode::skill_invalid, ErrorCode::capability_invalid});
  table.add<UpdateParams, records::SkillAnswer>("skills.update", kLocked, [](Call& call, const UpdateParams& p) {
    return answer(user_skills::update_skill(on_capabilities(call), p.id, p.skill.value), skill_or_null);
  });
  table.answers("skills.update", {ErrorCode::skill_invalid, ErrorCode::capability_invalid});
  table.add<IdLevelParams, records::SkillDocumentAnswer>("skills.read", kUnlocked, [](Call& call, const IdLevelParams& p) -> Reply {
    auto level = single_level(p.level);
    if (!level) return std::unexpected(level.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::read_skill_document(st, p.id, *level, p.projectPath),
                    [](std::optional<user_skills::SkillWithBody>& r) {
                      if (!r) return records::encode(records::SkillDocumentAnswer{});
                      return records::encode(records::SkillDocumentAnswer{std::move(r->skill), std::move(r->body)});
                    });
    });
  });
  table.answers("skills.read", {ErrorCode::invalid_params, ErrorCode::capability_invalid, ErrorCode::skill_invalid});
  table.add<IdLevelParams, records::OkAnswer>("skills.remove", kUnlocked, [](Call& call, const IdLevelParams& p) -> Reply {
    auto level = single_level(p.level);
    if (!level) return std::unexpected(level.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::remove_skill(st, p.id, *level, p.projectPath),
                    [](bool ok) { return records::encode(records::OkAnswer{ok}); });
    });
  });
  table.answers("skills.remove", {ErrorCode::invalid_params, ErrorCode::capability_invalid});
  table.add<GroupParams, records::SkillAnswer>("skills.setGroup", kUnlocked, [](Call& call, const GroupParams& p) -> Reply {
    auto q = capability_query(p.level, p.projectPath);
    if (!q) return std::unexpected(q.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::set_skill_group(st, p.id, p.group.value, q->level, q->projectPath), skill_or_null);
    });
  });
  table.answers("skills.setGroup", {ErrorCode::capability_invalid, ErrorCode::skill_invalid});
  table.add<IdEnabledLevelParams, records::SkillAnswer>("skills.setEnabled", kUnlocked, [](Call& call, const IdEnabledLevelParams& p) -> Reply {
    auto q = capability_query(p.level, p.projectPath);
    if (!q) return std::unexpected(q.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::set_skill_enabled(st, p.id, p.enabled, q->level, q->projectPath), skill_or_null);
    });
  });
  table.answers("skills.setEnabled", {ErrorCode::capability_invalid});
  table.add<IdEnabledParams, records::BuiltinEnabledAnswer>("skills.setBuiltinEnabled", kLocked, [](Call& call, const IdEnabledParams& p) {
    return answer(user_skills::set_builtin_skill_enabled(on_capabilities(call), p.id, p.enabled),
                  [&](std::string& handle) { return records::encode(records::BuiltinEnabledAnswer{handle, p.enabled}); });
  });
  table.answers("skills.setBuiltinEnabled", {ErrorCode::skill_invalid});
  // The scope is checked, not stored; a skill's scope follows its level.
  table.add<IdScopeParams, records::SkillAnswer>("skills.setScope", kUnlocked, [](Call& call, const IdScopeParams& p) -> Reply {
    auto scope = activation_scope(p.scope, p.mode, p.projects);
    if (!scope) return std::unexpected(scope.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::find_skill(st, p.id, std::nullopt, std::nullopt), skill_or_null);
    });
  });
  table.answers("skills.setScope", {ErrorCode::invalid_params});
  // Any other name of the family is answered by the family itself.
  table.add_prefix("skills.", kUnlocked, [](Call& call, const RawParams&) -> Reply {
    return std::unexpected(Error(ErrorCode::unknown_family_method, "unknown method: " + call.method));
  });
  table.answers("skills.", {ErrorCode::unknown_family_method});
}

}  // namespace host::rpc::skills_rpc
