#pragma once
// The one host-wide state. It lives behind one fair mutex (SharedState); request arms,
// the start-up sweeps and the shutdown reach it only while they hold that lock.
// The fields used only under it are GUARDED_BY(host_state_lock), which that lock stands for.
// It owns the read-write connection to kiv.sqlite, the secret store, the plug-in registry
// and the in-flight registries. Members kept behind a shared_ptr with their own lock may be
// used after the guard is dropped; nothing else may. A holder of the lock never waits on
// the network or on a child process while holding it.
#include <atomic>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "domain/agent_capabilities/state_files.hpp"
#include "stores/db/connection.hpp"
#include "stores/db/read_pool.hpp"
#include "core/base/gate.hpp"
#include "core/base/thread_safety.hpp"
#include "core/error/error.hpp"
#include "domain/local_terminal/local_terminal.hpp"
#include "domain/plugins/install/install.hpp"
#include "stores/secrets/secrets.hpp"
#include "services/state/fair_mutex.hpp"
#include "services/state/tool_calls.hpp"
#include "domain/tool_budget/tool_budget.hpp"
#include "tools/hashline/view_state.hpp"

namespace host::state {

// The workspace the shell selected.
struct CurrentWorkspace {
  std::optional<std::string> path;
  std::optional<std::string> name;
  std::optional<std::string> project_group_id;
  std::optional<std::string> category;  // the group's project category ("local", "remote")
};

struct HostState {
  std::string data_dir;
  // The one connection to kiv.sqlite; used only while the lock is held.
  db::DbConnection db GUARDED_BY(host_state_lock);
  // Read-only connections to the same file, used without the lock (SharedState::reads).
  std::shared_ptr<db::ReadPool> reads;
  // The encrypted secret store under the machine key loaded at start-up.
  secrets::SecretStore secrets GUARDED_BY(host_state_lock);
  // The plug-in registry, built once at start-up.
  plugins::install::PluginRegistryState plugins GUARDED_BY(host_state_lock);
  // Admission of tool runs; admission guards share it, with its own lock.
  std::shared_ptr<tool_budget::ToolBudget> tool_budget = std::make_shared<tool_budget::ToolBudget>();
  tools::PendingPermissions pending_permissions GUARDED_BY(host_state_lock);
  // The enabled flags and skill groups, loaded once at start-up.
  agent_capabilities::CapabilityState capabilities GUARDED_BY(host_state_lock);
  std::optional<std::string> default_workspace_dir GUARDED_BY(host_state_lock);
  std::optional<CurrentWorkspace> current_workspace GUARDED_BY(host_state_lock);
  Instant started_at = monotonic_now();
  // Per session and path, what the model was last shown of a file; it has its own lock,
  // so a tool run may keep the handle after the HostState lock is released.
  std::shared_ptr<tools::hashline::HashlineViewState> edit_view_state =
      std::make_shared<tools::hashline::HashlineViewState>();

  // Written under the lock, read by the request gate without it: a long holder of the
  // lock must not hold back arms that never take it.
  std::atomic<bool> handshake_done{false};
  std::atomic<bool> shutting_down{false};

  ToolCallRegistry tool_calls GUARDED_BY(host_state_lock);
  // Open local terminals; request arms take a handle and work on it without the HostState lock.
  std::shared_ptr<local_terminal::TerminalRegistry> terminals = std::make_shared<local_terminal::TerminalRegistry>();
  PendingRemoteTools pending_remote_tools GUARDED_BY(host_state_lock);
  PendingPluginExecutions pending_plugin_executions GUARDED_BY(host_state_lock);
  std::unordered_map<std::string, ToolCallKey> permission_index GUARDED_BY(host_state_lock);
  std::unordered_map<std::string, std::vector<std::string>> session_tool_grants GUARDED_BY(host_state_lock);
  RateWindow plugin_import_window GUARDED_BY(host_state_lock);
  RateWindow plugin_batch_import_window GUARDED_BY(host_state_lock);
  RateWindow plugin_delete_window GUARDED_BY(host_state_lock);

  // Serialises configuration-sync runs, which take it after releasing the HostState lock.
  std::shared_ptr<FairMutex> config_sync_lock = std::make_shared<FairMutex>();
  // Set while an apply writes a merged revision into this installation.
  std::shared_ptr<std::atomic<bool>> config_sync_applying = std::make_shared<std::atomic<bool>>(false);
  // Set while a sync run is in progress; the status report shows it as "syncing".
  std::shared_ptr<std::atomic<bool>> config_sync_running = std::make_shared<std::atomic<bool>>(false);
};

// Limits of the plug-in session API windows, per plug-in and minute.
inline constexpr std::size_t kPluginImportLimit = 10;
inline constexpr std::size_t kPluginBatchImportLimit = 5;
inline constexpr std::size_t kPluginDeleteLimit = 20;

// The user's home folder ($HOME, else the password database), when known.
std::optional<std::string> home_folder();

// Builds the state for a data directory whose folders already exist.
Result<std::unique_ptr<HostState>> build_host_state(const std::string& data_dir);

class SharedState;

// Proof of holding the lock; unlocks when dropped. Only SharedState makes one, as it takes the
// lock: one built anywhere else would hold nothing. The analysis follows a LockedState, not
// this: a guard handed to another function is taken over there by a LockedState.
class StateGuard {
 public:
  StateGuard(StateGuard&& other) noexcept
      : mu_(std::exchange(other.mu_, nullptr)), state_(other.state_), stop_binding_(std::move(other.stop_binding_)) {}
  StateGuard& operator=(StateGuard&&) = delete;
  StateGuard(const StateGuard&) = delete;
  ~StateGuard() {
    stop_binding_.reset();  // before the next holder can bind its own
    if (mu_) mu_->unlock();
  }
  HostState* operator->() const { return state_; }
  HostState& operator*() const { return *state_; }

 private:
  friend class SharedState;
  StateGuard(FairMutex& mu, HostState& state) : mu_(&mu), state_(&state) {}
  // The database's statements stop once `stop` is requested, while this guard lives. Not
  // analysed: it runs with `mu` just taken, before the LockedState that holds it exists.
  StateGuard(FairMutex& mu, HostState& state, std::stop_token stop) NO_THREAD_SAFETY_ANALYSIS
      : mu_(&mu), state_(&state), stop_binding_(state.db.stop_on(std::move(stop))) {}

  FairMutex* mu_;
  HostState* state_;
  std::optional<db::StopBinding> stop_binding_;
};

// One take of the lock: the guard when it came, else the failure to answer. Reads like the
// std::optional or Result it replaces. A take that may fail holds host_state_lock, to the
// analysis, only where a test of it came out true, so the failure branch cannot touch what
// the lock guards; a take that cannot fail holds it at once and is not tested.
class SCOPED_CAPABILITY LockedState {
 public:
  // Takes over a guard already held (one handed in by the function that took the lock).
  explicit LockedState(StateGuard guard) ACQUIRE(host_state_lock) : guard_(std::move(guard)) {}
  // A take that may have failed: held once has_value() says so.
  explicit LockedState(std::optional<StateGuard> guard) EXCLUDES(host_state_lock) : guard_(std::move(guard)) {}
  explicit LockedState(Error failure) EXCLUDES(host_state_lock) : failure_(std::move(failure)) {}
  LockedState(LockedState&&) = delete;
  ~LockedState() RELEASE() {}
  // Unlocks before the scope ends.
  void reset() RELEASE() { guard_.reset(); }

  bool has_value() const TRY_ACQUIRE(true) { return guard_.has_value(); }
  explicit operator bool() const TRY_ACQUIRE(true) { return guard_.has_value(); }
  // The guard only where the lock is held: a failed take's guard cannot be handed to another
  // LockedState, which would then hold the lock to the analysis.
  StateGuard& operator*() REQUIRES(host_state_lock) { return *guard_; }
  const StateGuard& operator*() const REQUIRES(host_state_lock) { return *guard_; }
  StateGuard* operator->() REQUIRES(host_state_lock) { return &*guard_; }
  const StateGuard* operator->() const REQUIRES(host_state_lock) { return &*guard_; }
  StateGuard& value() REQUIRES(host_state_lock) { return guard_.value(); }
  const Error& error() const& { return failure_; }
  Error&& error() && { return std::move(failure_); }
  Error& error() & { return failure_; }

 private:
  std::optional<StateGuard> guard_;
  Error failure_;
};

// The shared handle: the state behind its fair mutex, host_state_lock to the analysis.
class SharedState {
 public:
  explicit SharedState(std::unique_ptr<HostState> state) : state_(std::move(state)) {}

  // Waits for the lock; never fails. These three are where the mutex becomes host_state_lock,
  // so they are the analysis's premise, not checked by it.
  LockedState lock() ACQUIRE(host_state_lock) NO_THREAD_SAFETY_ANALYSIS { return LockedState(*take({})); }
  // Empty when `stop` was requested before the lock came.
  LockedState lock(std::stop_token stop) EXCLUDES(host_state_lock) NO_THREAD_SAFETY_ANALYSIS {
    return LockedState(take(std::move(stop)));
  }

  // The lock only when it is free and nobody waits for it; never waits.
  LockedState try_lock() EXCLUDES(host_state_lock) NO_THREAD_SAFETY_ANALYSIS { return LockedState(take_if_free()); }

  // Set when the state is built and never replaced, so it is read without the lock.
  const std::shared_ptr<db::ReadPool>& reads() const { return state_->reads; }
  // Set when the state is built and never changed.
  const std::string& data_dir() const { return state_->data_dir; }

  bool handshake_done() const { return state_->handshake_done.load(); }
  bool shutting_down() const { return state_->shutting_down.load(); }
  FairMutex& mutex() { return mu_; }

  // Closed while start-up still seeds the market catalog: the plug-in and market requests
  // wait here, without the lock, so none answers before plugins/market/catalog.json is written.
  base::Gate& market_seed() { return market_seed_; }

 private:
  // Not analysed, as lock: the guard they return unlocks mu_.
  std::optional<StateGuard> take(std::stop_token stop) NO_THREAD_SAFETY_ANALYSIS {
    if (!mu_.lock(stop)) return std::nullopt;
    if (!stop.stop_possible()) return StateGuard(mu_, *state_);
    return StateGuard(mu_, *state_, std::move(stop));
  }
  std::optional<StateGuard> take_if_free() NO_THREAD_SAFETY_ANALYSIS {
    if (!mu_.try_lock()) return std::nullopt;
    return StateGuard(mu_, *state_);
  }

  FairMutex mu_;
  std::unique_ptr<HostState> state_;
  base::Gate market_seed_;
};

using StateHandle = std::shared_ptr<SharedState>;

}  // namespace host::state
