/*
 * Routes the configSync.* requests to the sync engine, the handlers, the approvals and the
 * history, and gives the background task the same run work that a requested run gets. Requests are
 * registered so that the dispatcher takes no lock, because sync has two locks and their order
 * matters; pause and disconnect take both here, while the handlers called with a request scope see
 * to their own. Failures travel back as plain errors and are recoded in one place, by the wrapper
 * each named method is registered through. One constant holds the capture and apply work, so
 * status reports, request scopes and runs all do that work alike.
 */
#include "rpc/requests/config_sync_requests.hpp"

#include "core/base/clock.hpp"
#include "services/config_sync/apply/revision.hpp"
#include "services/config_sync/approvals/mapping.hpp"
#include "services/config_sync/approvals/settle.hpp"
#include "services/config_sync/coordinator/background.hpp"
#include "services/config_sync/coordinator/progress.hpp"
#include "services/config_sync/coordinator/retry.hpp"
#include "services/config_sync/coordinator/run.hpp"
#include "services/config_sync/crypto/failure.hpp"
#include "services/config_sync/domains_capture/capture.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/status.hpp"
#include "services/config_sync/handlers/request_scope.hpp"
#include "services/config_sync/handlers/setup.hpp"
#include "services/config_sync/handlers/vault_password.hpp"
#include "services/config_sync/history/history.hpp"
#include "core/records/config_sync_answers.hpp"
#include "core/records/config_sync_engine.hpp"
#include "core/records/config_sync_requests.hpp"
#include "rpc/transport/lines.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::rpc::config_sync_rpc {
namespace {

using Json = nlohmann::json;
namespace engine = config_sync::engine;

// The status report captures with the settings and finishes an interrupted apply.
const engine::LocalWork kLocalWork{config_sync::domains_capture::capture_for_settings,
                                   config_sync::apply::apply_against_local_base};

// Every failure of the family answers by the word before its first colon; a budget expiry
// stays what it is.
Error as_sync_failure(Error e) {
  // Only the code changes; the message is kept whole, since its leading word is what tells
  // failures apart. A load failure with some other code and the text "CONFIG_SYNC_INVALID: ..."
  // leaves here as config_sync with the same text, while an rpc_timeout keeps its code.
  if (e.code != ErrorCode::rpc_timeout) e.code = ErrorCode::config_sync;
  return e;
}

// The lock argument tells the engine whether the caller already holds config_sync_lock, so it must
// match the call site: pause and disconnect run under with_both_locks and pass held_by_caller,
// get_state and sync_now have taken the state lock alone and pass not_held.
Reply report(state::HostState& host, engine::SyncLock lock)
    REQUIRES(host_state_lock) { return engine::compute_sync_status(host, kLocalWork, lock); }

// Bundles the state, the request's stop token and the local work; both locks of with_both_locks
// are acquired from such a scope.
config_sync::handlers::RequestScope scope_of(Call& call) { return {*call.ctx.state, call.ctx.stop, kLocalWork}; }

// config_sync_lock, then the HostState lock, both held until the request ends.
template <typename F>
Reply with_both_locks(Call& call, F&& body) {
  // If the first lock fails, the second is not tried and the body does not run. The guards are
  // locals, so they are released in reverse order, the state lock first, after the body has built
  // its reply. Taking them the other way round in one request could deadlock against another that
  // keeps this order.
  const auto scope = scope_of(call);
  auto sync = config_sync::handlers::SyncRequestLock::acquire(scope);
  if (!sync) return std::unexpected(std::move(sync.error()));
  auto guard = config_sync::handlers::lock_state(scope);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return body(**guard);
}

// Pausing and resuming are one request: an absent flag counts as true, so an empty request pauses
// and false resumes.
Reply pause(Call& call, const records::SyncPauseParams& params) {
  const bool paused = params.paused.value_or(true);
  return with_both_locks(call, [&](state::HostState& host) REQUIRES(host_state_lock) -> Reply {
    auto settings = engine::load_stored_config(host);
    if (!settings) return std::unexpected(settings.error());
    // Loading has two negative results: an error when the settings cannot be read, and an empty
    // value when none are stored. Pausing needs settings to change and refuses the empty case,
    // where disconnect accepts it.
    if (!*settings) return config_sync::sync_fail("CONFIG_SYNC_INVALID: sync is not configured");
    (*settings)->paused = paused;
    // The settings are written before the report is built, and both happen under the same locks,
    // so the answer describes the flag as stored.
    if (auto saved = engine::save_stored_config(host, **settings); !saved) return std::unexpected(saved.error());
    return report(host, engine::SyncLock::held_by_caller);
  });
}

// Removes the two secrets, then the local state files, then the stored settings. The settings go
// last because they hold the state id and vault id by which the secrets are found: when a step
// fails midway, they are still there and a repeated request can start again with the same ids.
Reply disconnect(Call& call) {
  return with_both_locks(call, [&](state::HostState& host) REQUIRES(host_state_lock) -> Reply {
    auto settings = engine::load_stored_config(host);
    if (!settings) return std::unexpected(settings.error());
    // With nothing stored there is nothing to remove, so a second disconnect succeeds and answers
    // the plain report.
    if (!*settings) return report(host, engine::SyncLock::held_by_caller);
    const auto& s = **settings;
    if (auto ok = secrets::delete_secret(host.secrets, config_sync::connection_secret_ref(s.stateId)); !ok)
      return std::unexpected(ok.error());
    if (auto ok = secrets::delete_secret(host.secrets, config_sync::vault_key_secret_ref(s.vaultId)); !ok)
      return std::unexpected(ok.error());
    // A state id that names no folder of ours leaves no files to remove, and must not keep
    // the device from forgetting its set-up.
    if (engine::is_uuid_text(s.stateId)) {
      // An absent file is skipped, so a device without a pending file, or one where an earlier
      // attempt removed the base file and then failed, still gets through. A file that exists but
      // cannot be removed ends the request with the settings still stored.
      for (auto name : {engine::kBaseFile, engine::kPendingFile}) {
        auto path = engine::local_state_path(host, name);
        if (!path) return std::unexpected(path.error());
        if (!fs::real().stat(*path).exists) continue;
        if (auto gone = fs::real().unlink(*path); !gone) return std::unexpected(gone.error());
      }
    }
    if (auto ok = engine::delete_stored_config(host); !ok) return std::unexpected(ok.error());
    return report(host, engine::SyncLock::held_by_caller);
  });
}

// One run with progress for the shell; a failure is recorded with its retry time and answered.
Reply sync_now(Call& call) {
  // Copied, so that the progress callback owns its sender instead of referring into the call.
  const OutboundLineSender outbound = call.ctx.outbound;
  config_sync::coordinator::NotifyingProgress progress(
      [outbound](std::string line) { outbound.send(std::move(line)); });
  // This function holds no lock while the run goes on; run_sync gets the state handle, not a
  // locked state. The state lock is taken only afterwards, to build the report or to record the
  // failure.
  auto ran = config_sync::coordinator::run_sync(call.ctx.state, sync_run_work(outbound), progress, call.ctx.stop);
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  if (ran) return report(**guard, engine::SyncLock::not_held);
  // The settings are loaded afresh, since they may have changed or been removed while the lock was
  // free. If none are left, there is nowhere to record the failure, but it is still announced and
  // answered.
  auto settings = engine::load_stored_config(**guard);
  if (!settings) return std::unexpected(settings.error());
  if (*settings) {
    // This edits only the loaded copy; the save that follows makes the failure and its retry time
    // last. If that save fails, its error is answered in place of the run's.
    config_sync::coordinator::record_run_failure(**settings, ran.error(), base::now_ms(),
                                                 config_sync::coordinator::random_byte());
    if (auto saved = engine::save_stored_config(**guard, **settings); !saved) return std::unexpected(saved.error());
  }
  // Sent after the save, so the report in the notice is computed from the settings that already
  // carry the failure.
  notify_config_sync_changed(outbound, **guard);
  return std::unexpected(std::move(ran.error()));
}

// Keeps the event name in one place for both senders: the approvals' notice and
// notify_config_sync_changed.
void send_changed(const OutboundLineSender& outbound, const Json& report) {
  send_notification(outbound, "configSync.changed", report);
}

// Holds a reference to the call's sender, so the notice must not be used after the request has
// ended. sync_run_work copies its sender instead, because its work is not tied to a call.
config_sync::approvals::ChangedNotice changed_notice(Call& call) {
  return [&outbound = call.ctx.outbound](const Json& report) { send_changed(outbound, report); };
}

Reply get_state(Call& call) {
  auto guard = call.ctx.lock_state();
  if (!guard) return std::unexpected(guard.error());
  return report(**guard, engine::SyncLock::not_held);
}

// Every method of the family takes its own locks and answers its failures by their class word;
// R is the record it answers.
template <typename P, typename R, typename F>
void add_sync_method(MethodTable& table, std::string name, MethodRules rules, F body) {
  // The body is moved into the handler that the table keeps. Recoding here lets a body return an
  // engine, store or lock error just as it got it; a method added to the table directly has to
  // call as_sync_failure itself, as the prefix route does.
  table.add<P, R>(std::move(name), rules, [body = std::move(body)](Call& call, const P& p) -> Reply {
    Reply out = body(call, p);
    if (!out) return std::unexpected(as_sync_failure(std::move(out.error())));
    return out;
  });
}

}  // namespace

void register_config_sync_methods(MethodTable& table) {
  namespace handlers = config_sync::handlers;
  namespace approvals = config_sync::approvals;
  using Report = records::SyncStatusReport;
  // The dispatcher must leave the state lock alone: were it already held when a body starts,
  // config_sync_lock would be taken second and the lock order reversed.
  const MethodRules own_locks{.lock = Lock::not_taken};
  // The class words a failure can carry, by where it arises. Building the status report reads
  // the settings, the sealed local state and the local capture; S3 exchanges fail by their
  // transport or HTTP status; remote records and applied revisions add their own.
  const auto sync_word = [](std::string_view word) { return AnsweredCode{ErrorCode::config_sync, word}; };
  // Each word has to be spelled as in the messages, up to the colon: pause fails with
  // "CONFIG_SYNC_INVALID: sync is not configured" and therefore lists `invalid`.
  const AnsweredCode locked = sync_word("CONFIG_SYNC_LOCKED"), invalid = sync_word("CONFIG_SYNC_INVALID"),
                     crypto = sync_word("CONFIG_SYNC_CRYPTO"), unsupported = sync_word("CONFIG_SYNC_UNSUPPORTED"),
                     too_large = sync_word("CONFIG_SYNC_LIMIT_EXCEEDED"),
                     mapping = sync_word("CONFIG_SYNC_MAPPING_REQUIRED"), conflict = sync_word("CONFIG_SYNC_CONFLICT"),
                     remote = sync_word("CONFIG_SYNC_REMOTE"), auth = sync_word("CONFIG_SYNC_AUTH"),
                     permission = sync_word("CONFIG_SYNC_PERMISSION"), not_found = sync_word("CONFIG_SYNC_NOT_FOUND"),
                     quota = sync_word("CONFIG_SYNC_QUOTA"), rate_limit = sync_word("CONFIG_SYNC_RATE_LIMIT"),
                     server = sync_word("CONFIG_SYNC_SERVER"), timeout = sync_word("CONFIG_SYNC_TIMEOUT"),
                     network = sync_word("CONFIG_SYNC_NETWORK"), redirect = sync_word("CONFIG_SYNC_REDIRECT"),
                     io = sync_word("CONFIG_SYNC_IO");

  add_sync_method<NoParams, Report>(table, "configSync.getState", own_locks,
                                    [](Call& call, const NoParams&) { return get_state(call); });
  table.answers("configSync.getState", {invalid, crypto, unsupported, too_large});
  add_sync_method<records::SyncPauseParams, Report>(table, "configSync.pause", own_locks, pause);
  table.answers("configSync.pause", {invalid, crypto, unsupported, too_large});
  add_sync_method<NoParams, Report>(table, "configSync.disconnect", own_locks,
                                    [](Call& call, const NoParams&) { return disconnect(call); });
  table.answers("configSync.disconnect", {unsupported});
  add_sync_method<records::SyncConnectionParams, records::ConnectionTestAnswer>(
      table, "configSync.test", own_locks,
      [](Call& call, const records::SyncConnectionParams& p) { return handlers::test_connection(scope_of(call), p); });
  table.answers("configSync.test", {invalid, unsupported, too_large, conflict, remote, auth, permission, not_found,
                                    quota, rate_limit, server, timeout, network, redirect});
  // ObjectParams also says whether the params were an object at all, and both parts are handed on,
  // so other shapes are left to the handler to judge.
  add_sync_method<ObjectParams<records::SyncConfigureParams>, Report>(
      table, "configSync.configure", own_locks, [](Call& call, const ObjectParams<records::SyncConfigureParams>& p) {
        return handlers::configure(scope_of(call), p.is_object, p.members);
      });
  table.answers("configSync.configure", {locked, invalid, crypto, unsupported, too_large, conflict, remote, auth,
                                         permission, not_found, quota, rate_limit, server, timeout, network, redirect});
  add_sync_method<records::SyncUnlockParams, Report>(
      table, "configSync.unlock", own_locks,
      [](Call& call, const records::SyncUnlockParams& p) { return handlers::unlock(scope_of(call), p); });
  table.answers("configSync.unlock", {invalid, crypto, unsupported, too_large});
  add_sync_method<records::SyncPasswordChangeParams, Report>(
      table, "configSync.changePassword", own_locks,
      [](Call& call, const records::SyncPasswordChangeParams& p) { return handlers::change_password(scope_of(call), p); });
  table.answers("configSync.changePassword", {invalid, crypto, unsupported, too_large, conflict, remote, auth, permission,
                                              not_found, quota, rate_limit, server, timeout, network, redirect});
  add_sync_method<NoParams, std::vector<records::RevisionSummary>>(
      table, "configSync.listHistory", own_locks,
      [](Call& call, const NoParams&) { return config_sync::history::list_history(scope_of(call)); });
  table.answers("configSync.listHistory", {locked, invalid, crypto, unsupported, too_large, conflict, remote, auth,
                                           permission, not_found, quota, rate_limit, server, timeout, network, redirect});
  add_sync_method<records::SyncRestoreParams, Report>(
      table, "configSync.restore", own_locks, [](Call& call, const records::SyncRestoreParams& p) {
        // The callback runs with the state lock held, which building the report requires. It
        // refers to the call, so it is good only while the request runs.
        return config_sync::history::restore(scope_of(call), p, [&call](state::HostState& host)
            REQUIRES(host_state_lock) {
          notify_config_sync_changed(call.ctx.outbound, host);
        });
      });
  table.answers("configSync.restore", {locked, invalid, crypto, unsupported, too_large, conflict, remote, auth,
                                       permission, not_found, quota, rate_limit, server, timeout, network, redirect, io});
  add_sync_method<records::SyncApprovalParams, Report>(
      table, "configSync.approve", own_locks, [](Call& call, const records::SyncApprovalParams& p) {
        // Unlike the callback of restore, this notice is handed a finished report and only sends
        // it.
        return approvals::approve(scope_of(call), p, changed_notice(call));
      });
  table.answers("configSync.approve", {locked, invalid, crypto, unsupported, too_large, conflict, remote, io});
  add_sync_method<records::SyncApprovalParams, Report>(
      table, "configSync.reject", own_locks, [](Call& call, const records::SyncApprovalParams& p) {
        return approvals::reject(scope_of(call), p, changed_notice(call));
      });
  // The same words as for approve, without `remote` and `io`.
  table.answers("configSync.reject", {locked, invalid, crypto, unsupported, too_large, conflict});
  add_sync_method<records::SyncMappingParams, Report>(
      table, "configSync.mapProject", own_locks,
      [](Call& call, const records::SyncMappingParams& p) { return approvals::map_project(scope_of(call), p); });
  // The only method of the family that declares `mapping`.
  table.answers("configSync.mapProject", {invalid, crypto, unsupported, too_large, mapping});
  // A run lasts as long as the bucket takes; it has no wall-clock budget.
  add_sync_method<NoParams, Report>(table, "configSync.syncNow", {.lock = Lock::not_taken, .budget = BudgetRule::unlimited},
                                    [](Call& call, const NoParams&) { return sync_now(call); });
  table.answers("configSync.syncNow", {locked, invalid, crypto, unsupported, too_large, conflict, remote, auth,
                                       permission, not_found, quota, rate_limit, server, timeout, network, redirect, io});
  // Any other name of the family.
  table.add_prefix("configSync.", own_locks, [](Call&, const RawParams&) -> Reply {
    // A name such as configSync.foo is answered as a config_sync failure, not as an unknown method
    // the way the goals family does it. No lock is needed, since no state is read.
    return std::unexpected(as_sync_failure(config_sync::sync_error("CONFIG_SYNC_INVALID: unknown config sync method")));
  });
  table.answers("configSync.", {invalid});
}

// Used by sync_now and by the background task, so both apply revisions and announce changes in the
// same way. The lambda copies the sender, so the work may outlive the argument.
config_sync::coordinator::RunWork sync_run_work(const OutboundLineSender& outbound) {
  config_sync::coordinator::RunWork work;
  work.local = kLocalWork;
  // Revisions fetched by a run are applied by this function; the apply inside kLocalWork is a
  // different one, for finishing an interrupted apply.
  work.apply = config_sync::apply::apply_remote_revision;
  work.notify_changed = [outbound](state::HostState& host)
      REQUIRES(host_state_lock) { notify_config_sync_changed(outbound, host); };
  return work;
}

void run_background_sync(const state::StateHandle& state, const OutboundLineSender& outbound, std::stop_token stop) {
  // The clock and the random byte are passed as functions, to be called whenever the task needs
  // them; sync_now, which records one failure, passes their values.
  const config_sync::coordinator::BackgroundWork work{sync_run_work(outbound), base::now_ms,
                                                      config_sync::coordinator::random_byte};
  config_sync::coordinator::run_background_sync(state, work, stop);
}

// Returns nothing, so a status that cannot be computed does not turn the caller's finished work
// into a failure.
void notify_config_sync_changed(const OutboundLineSender& outbound, state::HostState& host) REQUIRES(host_state_lock) {
  auto status = engine::compute_sync_status(host, kLocalWork, engine::SyncLock::not_held);
  if (status) send_changed(outbound, *status);
}

}  // namespace host::rpc::config_sync_rpc
