#pragma once
// One sync run: capture this installation, read what the bucket holds, merge, publish a new
// revision behind a conditional head write (again from the start, at most three attempts,
// while another device moves the head), then apply the outcome here or, in backup mode,
// record it as the new base. Runs of the host never overlap: each holds config_sync_lock
// from start to end, and takes the HostState lock only for its local steps.
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "services/config_sync/crypto/primitives.hpp"
#include "services/config_sync/engine/status.hpp"
#include "services/config_sync/engine_remote/progress.hpp"
#include "core/error/error.hpp"
#include "core/records/config_sync_engine.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::coordinator {

inline constexpr int kMaxAttempts = 3;

// Applies a published revision; `settings` is the run's copy and holds what the apply saved.
using ApplyRevision =
    std::function<Status(state::HostState&, records::StoredConfig&, const crypto::Key&,
                         const std::optional<records::RevisionManifest>& shared_base,
                         const records::RevisionManifest& local_before, records::PendingBundle bundle)>;

// The work of the layers above the run, handed in by whoever starts it.
struct RunWork {
  // Capture, and the resume of an apply left "applying".
  engine::LocalWork local;
  ApplyRevision apply;
  // Sends "configSync.changed"; called with the HostState lock held.
  std::function<void(state::HostState&)> notify_changed;
};

// The pause after the attempt with index k found the head moved: 50 + 50k ms plus 0 to 30 ms.
std::chrono::milliseconds head_moved_pause(int attempt);

// Success, or the failure that ended the run. The run records no failure in the settings.
Status run_sync(const state::StateHandle& state, const RunWork& work, ProgressSink& progress, std::stop_token stop);

// The whole apply under one hold of the HostState lock.
Status apply_revision_locked(const state::StateHandle& state, const RunWork& work, records::StoredConfig& settings,
                             const crypto::Key& vault_key, const std::optional<records::RevisionManifest>& base,
                             const records::RevisionManifest& observed, records::PendingBundle bundle,
                             std::stop_token stop);

}  // namespace host::config_sync::coordinator
