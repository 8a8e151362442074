/*
 * Fills the database layer's table of housekeeping callbacks with functions from the domain and
 * store modules, and wraps that table in the options for opening the database. Most hooks are
 * assigned directly; small lambdas adapt the others where the result type or argument order
 * differs. Nothing runs here: the callbacks act on whatever connection they are later given.
 */
#include "services/startup_services/startup_services.hpp"

#include "domain/session_collaboration/settlement.hpp"
#include "domain/plans/approval.hpp"
#include "domain/scheduled/runs.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/sessions/turns.hpp"
#include "stores/audit/audit.hpp"
#include "stores/change_sets/change_sets.hpp"
#include "stores/notifications/notifications.hpp"
#include "stores/turn_states/turn_states.hpp"

namespace host::startup_services {
namespace {

// Drops the value of a successful result and passes its error on, for hooks that report only a
// Status.
Status done(const auto& result) {
  if (!result) return std::unexpected(result.error());
  return {};
}

}  // namespace

db::HousekeepingHooks owner_services() {
  db::HousekeepingHooks s;
  s.abort_running_turns = sessions::abort_running_turns;
  s.abort_running_task_runs = scheduled::runs::abort_running_runs;
  s.trim_task_runs = scheduled::runs::trim_runs;
  s.clear_stale_merged_sessions = scheduled::clear_stale_merged_sessions;
  s.move_tasks_to_project = scheduled::move_tasks_to_project;
  s.interrupt_plan_approvals = plans::interrupt_after_restart;
  s.append_turn_state = turn_states::append_turn_state;
  s.finalize_change_set = change_sets::finalize_change_set;
  s.record_turn_outcome = [](db::DbConnection& db, const std::string& turn_id, const std::string& kind,
                             const std::optional<std::string>& error_code, bool blocking,
                             const nlohmann::json& payload) {
    return done(notifications::record_turn_outcome(db, turn_id, kind, error_code, blocking, payload));
  };
  s.resolve_pending_prompts_on_restart = notifications::resolve_pending_prompts_on_restart;
  // The hook takes state before resolution, while the notifications function takes resolution
  // before state, so the last two arguments are swapped on the way through.
  s.resolve_by_subject = [](db::DbConnection& db, const std::string& kind, const std::string& subject_id,
                            const std::string& state, const nlohmann::json& resolution) {
    return done(notifications::resolve_by_subject(db, kind, subject_id, resolution, state));
  };
  s.append_audit_entry = [](db::DbConnection& db, const std::string& kind,
                            const std::optional<std::string>& session_id, const nlohmann::json& payload) {
    return audit::append_audit_entry(db, kind, session_id, payload);
  };
  s.prune_notifications = notifications::prune_notifications;
  s.trim_audit_log = audit::trim_audit_log;
  s.interrupt_collaboration_messages = session_collaboration::settlement::interrupt_after_restart;
  // command_shell_ids comes from the command-shell discovery: the state hands it in when it opens
  // the database.
  return s;
}

// The options come back without command_shell_ids. build_host_state sets it on them before it
// calls open_database, and another caller that needs it has to do the same.
db::OpenOptions owner_open_options() {
  db::OpenOptions options;
  options.services = owner_services();
  return options;
}

}  // namespace host::startup_services
