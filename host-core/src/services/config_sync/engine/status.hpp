#pragma once
// The sync status report the shell shows: set-up, lock, pause and run state, the connection,
// the last run, the approvals waiting for the user, the mapped folders and a preview.
// Building it finishes an apply that was interrupted, when it can do so safely.
#include <functional>

#include <nlohmann/json.hpp>

#include "services/config_sync/crypto/primitives.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::engine {

// Work of the layers above the engine, handed in by whoever builds a report. An empty
// function is work this build cannot do: nothing is captured (no preview counts, no change
// check) and an interrupted apply is left for later.
struct LocalWork {
  std::function<Result<records::RevisionContent>(state::HostState&, const records::StoredConfig&, const crypto::Key&)>
      capture;
  // Applies a bundle left "applying"; it may change and save the settings.
  std::function<Status(state::HostState&, records::StoredConfig&, const crypto::Key&, records::PendingBundle)>
      resume_apply;
};

// Whether the caller already holds config_sync_lock. When it does not, an interrupted apply
// is resumed only if that lock can be taken at once: a sync run between its steps holds it.
enum class SyncLock { held_by_caller, not_held };

Result<nlohmann::json> compute_sync_status(state::HostState& host, const LocalWork& work, SyncLock lock)
    REQUIRES(host_state_lock);

// The report's members as the record; compute_sync_status encodes it.
Result<records::SyncStatusReport> build_status_report(state::HostState& host, const LocalWork& work, SyncLock lock)
    REQUIRES(host_state_lock);

std::vector<records::PathMapping> path_mappings(const records::StoredConfig& settings);

}  // namespace host::config_sync::engine
