/*
 * Serves the skills family by passing checked parameters to the user_skills functions. handle
 * parses and checks what a method needs before it calls locked, so a bad request is refused
 * without reaching the capability state. Inside the callback, answer pairs the result of the
 * operation with a function that shapes it as JSON. Methods that work on one skill by id share a
 * name check and an id check halfway through handle, and their branches follow after that.
 */
#include "rpc/skills_rpc.hpp"

#include <algorithm>

#include "rpc/capability_calls.hpp"
#include "rpc/params.hpp"
#include "rpc/request_params.hpp"
#include "user_skills/user_skills.hpp"

namespace host::rpc::skills_rpc {
namespace {

using Json = nlohmann::json;
using State = agent_capabilities::CapabilityState;

Json list_of(const std::vector<records::UserSkill>& skills) {
  Json list = Json::array();
  for (const auto& s : skills) list.push_back(records::serialize_user_skill(s));
  return Json{{"skills", std::move(list)}};
}

// A skill that is not there is a normal reply with a null skill, not an error. Update, setGroup,
// setEnabled and setScope all answer this way, so their clients have to test for null.
Json skill_or_null(const std::optional<records::UserSkill>& s) {
  return Json{{"skill", s ? records::serialize_user_skill(*s) : Json(nullptr)}};
}

// Anything but a JSON true counts as false. A missing flag, the text "true" and the number 1 all
// ask for the skill to be switched off.
bool enabled_flag(const Json& params) {
  const Json* v = member(params, "enabled");
  return v && v->is_boolean() && v->get<bool>();
}

// A project path that is not a string is treated as absent and not refused. The text itself is
// passed on unchecked.
std::optional<std::string> path_text(const Json& params) {
  const Json* v = member(params, "projectPath");
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

using capability_calls::answer;
using capability_calls::locked;

Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  if (m == "skills.list") {
    auto q = parse_capability_level(p);
    if (!q) return std::unexpected(q.error());
    // The path travels twice: as sent, next to the level, and in slash form as the context.
    // Without a project path the context keeps its default value.
    agent_capabilities::ProjectPath context;
    if (q->projectPath) context = agent_capabilities::path_to_slash_string(*q->projectPath);
    // The callback refers to locals of this branch, which relies on locked running it before it
    // returns. The same holds for the other callbacks here that capture by reference.
    return locked(call, [&](State& st) {
      return answer(user_skills::list_skills(st, q->level, q->projectPath, context), list_of);
    });
  }
  if (m == "skills.active") {
    const auto project = path_text(p);
    return locked(call, [&](State& st) { return answer(user_skills::list_active_skills(st, project), list_of); });
  }
  if (m == "skills.disabledBuiltins") {
    // Only the global level is asked, so a project path in the request has no effect.
    return locked(call, [](State& st) -> Reply {
      return Json{{"disabled", agent_capabilities::list_disabled_builtins(st.skill_builtins,
                                                                           agent_capabilities::kSkillBuiltinsKind,
                                                                           agent_capabilities::CapabilityLevel::global)}};
    });
  }
  if (m == "skills.create") {
    auto input = parse_skill_input(p);
    if (!input) return std::unexpected(input.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::create_skill(st, *input),
                    [](const records::UserSkill& s) { return Json{{"skill", records::serialize_user_skill(s)}}; });
    });
  }
  if (m == "skills.import") {
    const Json* path = member(p, "path");
    // The path is checked before the other skill fields, so a request that lacks both reports the
    // path first.
    if (!path || !path->is_string()) return std::unexpected(Error::invalid_params("path required"));
    auto input = parse_skill_input(p);
    if (!input) return std::unexpected(input.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::import_skill(st, path->get<std::string>(), *input),
                    [](const records::UserSkill& s) { return Json{{"skill", records::serialize_user_skill(s)}}; });
    });
  }
  static constexpr std::string_view kWithId[] = {"skills.read",     "skills.remove",     "skills.update",
                                                 "skills.transfer", "skills.setGroup",   "skills.setEnabled",
                                                 "skills.setScope", "skills.setBuiltinEnabled"};
  // Names outside the list stop here, before the id is looked at. A new method with an id has to
  // be added to the list and also needs a branch below.
  if (std::find(std::begin(kWithId), std::end(kWithId), m) == std::end(kWithId))
    return std::unexpected(Error(ErrorCode::unknown_family_method, "unknown method: " + m));
  auto id = require_id_param(p);
  if (!id) return std::unexpected(id.error());
  if (m == "skills.transfer") {
    // Both ends are parsed before the transfer starts, so a bad "to" is refused while the skill is
    // still where it was.
    auto from = parse_capability_target_param(p, "from");
    if (!from) return std::unexpected(from.error());
    auto to = parse_capability_target_param(p, "to");
    if (!to) return std::unexpected(to.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::transfer_skill(st, *id, {from->level, from->projectPath}, {to->level, to->projectPath}),
                    [](const records::UserSkill& s) { return Json{{"skill", records::serialize_user_skill(s)}}; });
    });
  }
  if (m == "skills.update") {
    auto input = parse_skill_input(p);
    if (!input) return std::unexpected(input.error());
    return locked(call, [&](State& st) { return answer(user_skills::update_skill(st, *id, *input), skill_or_null); });
  }
  if (m == "skills.read" || m == "skills.remove") {
    auto level = parse_level_param(p);
    if (!level) return std::unexpected(level.error());
    const auto project = path_text(p);
    if (m == "skills.remove")
      return locked(call, [&](State& st) {
        // A false result is passed on as {"ok": false} and is not turned into an error.
        return answer(user_skills::remove_skill(st, *id, *level, project), [](bool ok) { return Json{{"ok", ok}}; });
      });
    return locked(call, [&](State& st) {
      return answer(user_skills::read_skill_document(st, *id, *level, project),
                    [](const std::optional<user_skills::SkillWithBody>& r) {
                      // Both keys are present even when there is no skill, so the reply has the
                      // same shape either way.
                      if (!r) return Json{{"skill", nullptr}, {"body", nullptr}};
                      return Json{{"skill", records::serialize_user_skill(r->skill)}, {"body", r->body}};
                    });
    });
  }
  if (m == "skills.setGroup") {
    const Json* g = member(p, "group");
    // The group has to be present, as text or null, so leaving the field out cannot be mistaken
    // for a request to empty it. Null is passed on as an empty string; a number is refused.
    if (!g || !(g->is_string() || g->is_null())) return std::unexpected(Error::invalid_params("group required"));
    const std::string group = g->is_string() ? g->get<std::string>() : std::string();
    auto q = parse_capability_level(p);
    if (!q) return std::unexpected(q.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::set_skill_group(st, *id, group, q->level, q->projectPath), skill_or_null);
    });
  }
  if (m == "skills.setEnabled") {
    const bool enabled = enabled_flag(p);
    auto q = parse_capability_level(p);
    if (!q) return std::unexpected(q.error());
    return locked(call, [&](State& st) {
      return answer(user_skills::set_skill_enabled(st, *id, enabled, q->level, q->projectPath), skill_or_null);
    });
  }
  if (m == "skills.setBuiltinEnabled") {
    // No level or project is read here, unlike setEnabled above, because the operation takes only
    // the id and the flag.
    const bool enabled = enabled_flag(p);
    return locked(call, [&](State& st) {
      // The id in the reply is the string the operation returned, not the one sent. The flag is
      // the requested value and is not read back.
      return answer(user_skills::set_builtin_skill_enabled(st, *id, enabled),
                    [&](const std::string& handle) { return Json{{"id", handle}, {"enabled", enabled}}; });
    });
  }
  // Of the listed names only setScope is left at this point. This line catches one that was added
  // to the list without a branch.
  if (m != "skills.setScope") return std::unexpected(Error(ErrorCode::unknown_family_method, "unknown method: " + m));
  // skills.setScope: the scope is checked, not stored; a skill's scope follows its level.
  auto scope = parse_activation_scope_param(p);
  if (!scope) return std::unexpected(scope.error());
  // Nothing is written: the skill is looked up by id, with neither level nor project given, and
  // its current record is returned.
  return locked(call, [&](State& st) {
    return answer(user_skills::find_skill(st, *id, std::nullopt, std::nullopt), skill_or_null);
  });
}

}  // namespace

// The lock is left to handle, whose branches each go through locked once their parameters are
// parsed.
void register_skill_methods(MethodTable& table) {
  // The whole family: a name it does not know is answered by the family itself.
  table.add_prefix("skills.", {.lock = Lock::not_taken},
                   [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::skills_rpc
