#include "services/config_sync/handlers/request_scope.hpp"

namespace host::config_sync::handlers {

// Not analysed: clang 16 cannot follow a scoped capability returned from a function's body.
state::LockedState lock_state(const RequestScope& scope) NO_THREAD_SAFETY_ANALYSIS {
  auto guard = scope.shared.lock(scope.stop);
  if (!guard) return state::LockedState(Error::rpc_timeout("request stopped while waiting for the host state"));
  return state::LockedState(std::move(*guard));
}

// Not analysed: the lock it takes leaves with the SyncRequestLock it returns.
Result<SyncRequestLock> SyncRequestLock::acquire(const RequestScope& scope) NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<state::FairMutex> mutex;
  {
    auto guard = lock_state(scope);
    if (!guard) return std::unexpected(std::move(guard.error()));
    mutex = (*guard)->config_sync_lock;
  }
  // Waited for without the HostState lock: a sync run holding it takes that lock between its steps.
  if (!mutex->lock(scope.stop)) return std::unexpected(Error::rpc_timeout("request stopped while waiting for sync"));
  return SyncRequestLock(std::move(mutex));
}

Result<nlohmann::json> report(const RequestScope& scope, state::HostState& host) REQUIRES(host_state_lock) {
  return engine::compute_sync_status(host, scope.work, engine::SyncLock::held_by_caller);
}

}  // namespace host::config_sync::handlers
