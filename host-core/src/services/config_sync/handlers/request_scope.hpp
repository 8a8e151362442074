#pragma once
// What a config-sync request handler works with, and the lock order every state-changing
// request keeps: config_sync_lock for the whole request, reached through a brief hold of the
// HostState lock, then the HostState lock again for each local step and never across a
// request to the bucket or a password derivation.
#include <memory>
#include <stop_token>

#include "services/config_sync/engine/status.hpp"
#include "core/error/error.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::handlers {

struct RequestScope {
  state::SharedState& shared;
  // Requested when the request's budget runs out; every wait and every S3 exchange takes it.
  std::stop_token stop;
  // Capture and resume work handed to the status report.
  const engine::LocalWork& work;
};

// The HostState lock for one local step.
state::LockedState lock_state(const RequestScope& scope) EXCLUDES(host_state_lock);

// config_sync_lock, held until this is dropped.
class SyncRequestLock {
 public:
  static Result<SyncRequestLock> acquire(const RequestScope& scope);
  SyncRequestLock(SyncRequestLock&& other) noexcept : mutex_(std::move(other.mutex_)) {}
  SyncRequestLock& operator=(SyncRequestLock&&) = delete;
  ~SyncRequestLock() {
    if (mutex_) mutex_->unlock();
  }

 private:
  explicit SyncRequestLock(std::shared_ptr<state::FairMutex> mutex) : mutex_(std::move(mutex)) {}
  std::shared_ptr<state::FairMutex> mutex_;
};

// The status report of the settings now stored; the caller holds config_sync_lock.
Result<nlohmann::json> report(const RequestScope& scope, state::HostState& host) REQUIRES(host_state_lock);

}  // namespace host::config_sync::handlers
