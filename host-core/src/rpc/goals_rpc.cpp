/*
 * Answers the goals.* requests: read a session's goal, attach a turn to it, control it or edit it.
 * The handler checks the method name and the session id, then passes control to one arm, which
 * checks its own params before it takes the state lock. Arms that change a goal send goals.changed
 * once the lock is released, so clients hear of a change only after it succeeded.
 */
#include "rpc/goals_rpc.hpp"

#include "base/utf8.hpp"
#include "goals/goals.hpp"
#include "rpc/lines.hpp"
#include "rpc/params.hpp"
#include "rpc/session_lookups.hpp"

namespace host::rpc::goals_rpc {
namespace {

using Json = nlohmann::json;
using MaybeGoal = std::optional<records::SessionGoal>;

// Compared with base::count_chars, not with the byte length: 200 passes and 201 is too long.
constexpr std::size_t kTitleChars = 200;

// Every failure of a goal operation answers in the goal family, a database failure included.
template <typename T>
Result<T> in_goal_family(Result<T> r) {
  if (!r) {
    // Only the code changes and the message stays. to_rpc_error then answers 1025 and reads the
    // errorCode from the first word, so "database is locked" becomes GOAL_INTERNAL.
    r.error().code = ErrorCode::goal;
    return std::unexpected(std::move(r.error()));
  }
  return r;
}

Json goal_or_null(const MaybeGoal& goal) { return goal ? records::serialize_goal(*goal) : Json(nullptr); }

Result<std::string> goal_session_id_param(const Json& p) {
  const Json* v = member(p, "sessionId");
  // Trimming serves only to detect a blank id; the id is returned exactly as sent.
  if (!v || !v->is_string() || base::trim(v->get_ref<const std::string&>()).empty())
    return std::unexpected(missing("sessionId"));
  const auto& id = v->get_ref<const std::string&>();
  if (id.starts_with("native-kiv:"))
    return std::unexpected(Error::invalid_params("native Kiv sessions keep no Desktop goal run"));
  return id;
}

// Runs work on the locked state and passes its result on. That result type must also be able to
// hold the lock's error. The guard ends when this returns, so work must not hand out references
// into the state.
template <typename F>
auto locked(Call& call, F work) -> decltype(work(std::declval<state::HostState&>())) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return work(**guard);
}

void notify(Call& call, Json params) { send_notification(call.ctx.outbound, "goals.changed", params); }

Reply get(Call& call, const std::string& session) {
  auto goal = locked(call, [&](state::HostState& h) { return in_goal_family(goals::get_goal(h.db, session)); });
  if (!goal) return std::unexpected(goal.error());
  return Json{{"goal", goal_or_null(*goal)}};
}

Reply attach(Call& call, const std::string& session, const Json& p) {
  const Json* turn = member(p, "turnId");
  if (!turn || !turn->is_string() || base::trim(turn->get_ref<const std::string&>()).empty())
    return std::unexpected(missing("turnId"));
  auto goal = locked(call, [&](state::HostState& h) {
    return in_goal_family(goals::attach_goal_turn(h.db, session, turn->get<std::string>()));
  });
  if (!goal) return std::unexpected(goal.error());
  // The call can succeed without a goal. Then no notification goes out and the answer holds null.
  if (*goal) notify(call, Json{{"sessionId", (*goal)->sessionId}, {"goal", records::serialize_goal(**goal)}});
  return Json{{"goal", goal_or_null(*goal)}};
}

Reply control(Call& call, const std::string& session, const Json& p) {
  const Json* action = member(p, "action");
  if (!action || !action->is_string()) return std::unexpected(missing("action"));
  const std::string text = action->get<std::string>();
  // Other words are refused before the lock is requested.
  if (text != "pause" && text != "resume" && text != "terminate")
    return std::unexpected(Error::invalid_params("action must be pause, resume, or terminate"));
  auto goal = locked(call, [&](state::HostState& h) { return in_goal_family(goals::control_goal(h.db, session, text)); });
  if (!goal) return std::unexpected(goal.error());
  // Sent after every successful control, with the action named, and with a null goal if there is
  // none.
  notify(call, Json{{"sessionId", session}, {"goal", goal_or_null(*goal)}, {"action", text}});
  return Json{{"goal", goal_or_null(*goal)}};
}

Reply edit(Call& call, const std::string& session, const Json& p) {
  const Json* contract = member(p, "contract");
  if (!contract || !contract->is_string()) return std::unexpected(missing("contract"));
  const auto title = clone_optional_text(p, "title");
  if (is_title_too_long(title)) return std::unexpected(Error::invalid_params("title too long"));
  const auto root = clone_optional_text(p, "workspaceRoot");
  auto workspace = locked(call, [&](state::HostState& h) { return require_goal_workspace_dir(h, session, root); });
  // A failed workspace lookup ends the request before the goal is touched. It keeps its own error
  // code, since it does not pass through in_goal_family.
  if (!workspace) return std::unexpected(workspace.error());
  auto goal = locked(call, [&](state::HostState& h) {
    return in_goal_family(goals::update_goal(h.db, *workspace, session, title, contract->get<std::string>()));
  });
  if (!goal) return std::unexpected(goal.error());
  Json value = records::serialize_goal(*goal);
  // The notification copies value and the answer then moves it away, so this must come first.
  notify(call, Json{{"sessionId", goal->sessionId}, {"goal", value}});
  return Json{{"goal", std::move(value)}};
}

Reply handle(Call& call, const Json& p) {
  const std::string& m = call.method;
  // Tested before the params, so an unknown goals.* name is reported as such even when sessionId
  // is missing.
  if (m != "goals.get" && m != "goals.edit" && m != "goals.control" && m != "goals.attachTurn")
    return std::unexpected(Error::method_not_found("method not found: " + m));
  auto session = goal_session_id_param(p);
  if (!session) return std::unexpected(session.error());
  if (m == "goals.get") return get(call, *session);
  if (m == "goals.attachTurn") return attach(call, *session, p);
  if (m == "goals.control") return control(call, *session, p);
  // Reached for goals.edit only because of the name check above. A name added there without its
  // own branch would run as an edit.
  return edit(call, *session, p);
}

}  // namespace

// An absent title is never too long.
bool is_title_too_long(const std::optional<std::string>& title) {
  return title && base::count_chars(*title) > kTitleChars;
}

void register_goals_methods(MethodTable& table) {
  // The lock is not taken for the handler, because the arms take it themselves and notify without
  // it.
  table.add_prefix("goals.", {.lock = Lock::not_taken}, [](Call& call, const RawParams& p) { return handle(call, p.value); });
}

}  // namespace host::rpc::goals_rpc
