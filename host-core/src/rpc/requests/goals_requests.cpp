/*
 * Serves goals.get, goals.edit, goals.control and goals.attachTurn on top of the goal store. Each
 * handler does its database work inside `locked`, which gives the state lock back before the
 * handler goes on to notify and answer. Store errors are moved into the goal family on the way
 * out, while parameter, workspace and lock errors keep their own codes. The params records are
 * declared first and their field lists next, in the records namespace, because the handlers'
 * registration needs both.
 */
#include "rpc/requests/goals_requests.hpp"

#include "core/base/utf8.hpp"
#include "domain/goals/goals.hpp"
#include "core/records/goal_answers.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/pipeline/session_lookups.hpp"

namespace host::rpc::goals_rpc {
namespace {

using MaybeGoal = std::optional<records::SessionGoal>;

constexpr std::size_t kTitleChars = 200;

// A goal request's session: blank counts as absent, and a native Kiv session is refused
// before any other member is looked at.
struct GoalSessionId {
  std::string value;
  static constexpr std::string_view doc = "session id (string; blank counts as absent, `native-kiv:` ids refused)";
  static constexpr std::array fails_with{ErrorCode::invalid_params};
  // Has three outcomes: an id, an error, or nothing, which counts as absent. The number 42 and the
  // text "   " both count as absent; "native-kiv:7" is an error with its own message, so the
  // caller learns why it is refused. An accepted id is kept as sent, without trimming.
  static Result<std::optional<GoalSessionId>> from_param(const nlohmann::json& v, std::string_view) {
    if (!v.is_string() || base::trim(v.get_ref<const std::string&>()).empty()) return std::nullopt;
    const auto& id = v.get_ref<const std::string&>();
    if (id.starts_with("native-kiv:"))
      return std::unexpected(Error::invalid_params("native Kiv sessions keep no Desktop goal run"));
    return GoalSessionId{id};
  }
};

struct GetParams {
  GoalSessionId session_id;
};

struct AttachParams {
  GoalSessionId session_id;
  NonBlankText turn_id;
};

// The action is decoded as free text; `control` checks it against the three words it knows.
struct ControlParams {
  GoalSessionId session_id;
  std::string action;
};

// Only the session and the contract are required. The title's length is checked in `edit`, not
// during decoding.
struct EditParams {
  GoalSessionId session_id;
  std::string contract;
  std::optional<std::string> title;
  std::optional<std::string> workspace_root;
};

}  // namespace
}  // namespace host::rpc::goals_rpc

namespace host::records {

// A specialization must stand in the template's namespace and be declared before anything would
// instantiate the template for this type, so it comes ahead of the registration.
template <>
struct RecordTraits<rpc::goals_rpc::GetParams> {
  using R = rpc::goals_rpc::GetParams;
  static constexpr std::string_view name = "GetParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
  };
};

template <>
struct RecordTraits<rpc::goals_rpc::AttachParams> {
  using R = rpc::goals_rpc::AttachParams;
  static constexpr std::string_view name = "AttachParams";
  // The session id stays at the head of the list, in keeping with the rule that its refusal comes
  // before any other member is looked at.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("turnId", &R::turn_id),
  };
};

template <>
struct RecordTraits<rpc::goals_rpc::ControlParams> {
  using R = rpc::goals_rpc::ControlParams;
  static constexpr std::string_view name = "ControlParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("action", &R::action),
  };
};

template <>
struct RecordTraits<rpc::goals_rpc::EditParams> {
  using R = rpc::goals_rpc::EditParams;
  static constexpr std::string_view name = "EditParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("contract", &R::contract),
      optional("title", &R::title),
      optional("workspaceRoot", &R::workspace_root),
  };
};

}  // namespace host::records

namespace host::rpc::goals_rpc {
namespace {

// Every failure of a goal operation answers in the goal family, a database failure included.
template <typename T>
Result<T> in_goal_family(Result<T> r) {
  // Only the code is replaced; the message passes through unchanged.
  if (!r) {
    r.error().code = ErrorCode::goal;
    return std::unexpected(std::move(r.error()));
  }
  return r;
}

// Returns whatever Result type the work returns, so a lock failure is handed back in that type,
// with its own code. The guard ends with this function: the work must return values, not
// references into the state.
template <typename F>
auto locked(Call& call, F work) -> decltype(work(std::declval<state::HostState&>())) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return work(**guard);
}

// The last member of the change is the action for `control` and empty for attach and edit.
void notify(Call& call, const records::GoalChanged& change) {
  send_notification(call.ctx.outbound, "goals.changed", records::encode(change));
}

// A session without a goal is answered as a success with an empty goal.
Reply answer(MaybeGoal goal) { return records::encode(records::GoalAnswer{std::move(goal)}); }

Reply get(Call& call, const GetParams& p) {
  const std::string& session = p.session_id.value;
  auto goal = locked(call, [&](state::HostState& h)
      REQUIRES(host_state_lock) { return in_goal_family(goals::get_goal(h.db, session)); });
  if (!goal) return std::unexpected(goal.error());
  return answer(std::move(*goal));
}

Reply attach(Call& call, const AttachParams& p) {
  auto goal = locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) {
    return in_goal_family(goals::attach_goal_turn(h.db, p.session_id.value, *p.turn_id));
  });
  if (!goal) return std::unexpected(goal.error());
  // When no goal took the turn, nothing changed and no notice goes out. The notice copies the
  // goal, so it has to come before the line that moves it into the answer.
  if (*goal) notify(call, {(*goal)->sessionId, *goal, std::nullopt});
  return answer(std::move(*goal));
}

Reply control(Call& call, const ControlParams& p) {
  const std::string& session = p.session_id.value;
  // Checked before the lock is taken. The match is exact, so "Pause" is refused.
  if (p.action != "pause" && p.action != "resume" && p.action != "terminate")
    return std::unexpected(Error::invalid_params("action must be pause, resume, or terminate"));
  auto goal =
      locked(call, [&](state::HostState& h)
          REQUIRES(host_state_lock) { return in_goal_family(goals::control_goal(h.db, session, p.action)); });
  if (!goal) return std::unexpected(goal.error());
  notify(call, {session, *goal, p.action});
  return answer(std::move(*goal));
}

Reply edit(Call& call, const EditParams& p) {
  const std::string& session = p.session_id.value;
  if (is_title_too_long(p.title)) return std::unexpected(Error::invalid_params("title too long"));
  // The workspace is looked up under a lock of its own, and the update takes the lock again, so
  // other requests may run in between. This lookup is not wrapped in in_goal_family, so its errors
  // keep codes such as session_not_found.
  auto workspace =
      locked(call, [&](state::HostState& h)
          REQUIRES(host_state_lock) { return require_goal_workspace_dir(h, session, p.workspace_root); });
  if (!workspace) return std::unexpected(workspace.error());
  auto goal = locked(call, [&](state::HostState& h) REQUIRES(host_state_lock) {
    return in_goal_family(goals::update_goal(h.db, *workspace, session, p.title, p.contract));
  });
  if (!goal) return std::unexpected(goal.error());
  // An edit yields a goal or an error, never an empty success, so the goal is read without a
  // check.
  notify(call, {goal->sessionId, *goal, std::nullopt});
  return answer(std::move(*goal));
}

}  // namespace

// Exactly 200 characters pass and 201 are too many; an absent title is never too long.
bool is_title_too_long(const std::optional<std::string>& title) {
  return title && base::count_chars(*title) > kTitleChars;
}

void register_goals_methods(MethodTable& table) {
  // Each takes the lock for its own steps and sends goals.changed after letting it go.
  const MethodRules rules{.lock = Lock::not_taken};
  // A failure of the store itself answers in the family too, as GOAL_INTERNAL.
  const AnsweredCode store_failed{ErrorCode::goal, "GOAL_INTERNAL"};
  table.add<GetParams, records::GoalAnswer>("goals.get", rules, get);
  // The refusal of a native session id is not listed here; GoalSessionId declares invalid_params
  // in its own fails_with.
  table.answers("goals.get", {store_failed});
  table.add<EditParams, records::GoalAnswer>("goals.edit", rules, edit);
  // The bare codes arise outside the goal store; those paired with a word come from update_goal,
  // recoded to the goal family.
  table.answers("goals.edit", {ErrorCode::invalid_params,
                               ErrorCode::session_not_found,
                               ErrorCode::goal_workspace_required,
                               {ErrorCode::goal, "PLAN_WORKSPACE_REQUIRED"},
                               {ErrorCode::goal, "GOAL_NOT_FOUND"},
                               {ErrorCode::goal, "GOAL_INVALID_ARGUMENT"},
                               {ErrorCode::goal, "PLAN_MARKDOWN_TOO_LARGE"},
                               {ErrorCode::goal, "PLAN_ARTIFACT_PATH_UNSAFE"},
                               {ErrorCode::goal, "PLAN_ARTIFACT_WRITE_FAILED"},
                               {ErrorCode::goal, "PLAN_ARTIFACT_COLLISION_LIMIT"},
                               store_failed});
  table.add<ControlParams, records::GoalAnswer>("goals.control", rules, control);
  table.answers("goals.control", {ErrorCode::invalid_params,
                                  {ErrorCode::goal, "GOAL_NOT_FOUND"},
                                  {ErrorCode::goal, "GOAL_STATE_CONFLICT"},
                                  store_failed});
  table.add<AttachParams, records::GoalAnswer>("goals.attachTurn", rules, attach);
  table.answers("goals.attachTurn", {store_failed});
  // Any other name, such as goals.foo, is answered with method_not_found and the full name,
  // outside the goal family.
  table.add_prefix("goals.", rules, [](Call& call, const RawParams&) -> Reply {
    return std::unexpected(Error::method_not_found("method not found: " + call.method));
  });
  table.answers("goals.", {ErrorCode::method_not_found});
}

}  // namespace host::rpc::goals_rpc
