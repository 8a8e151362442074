#pragma once
// The host's one timer-driven sync actor: on a 30 s grid it looks at the stored settings and
// this installation, and starts a run soon after something that syncs changed, every five
// minutes otherwise, and again after a failure once its back-off has passed. Switched off,
// paused, locked, or stopped by a failure that needs the user, it does nothing.
// It runs on its own thread, started by the serve loop, and stops with its stop token; each
// run it starts keeps the same lock order as a request (config_sync_lock, then the HostState
// lock only for local steps).
#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "services/config_sync/coordinator/run.hpp"
#include "services/state/host_state.hpp"

namespace host::config_sync::coordinator {

inline constexpr std::chrono::milliseconds kTickPeriod{30'000};
inline constexpr std::int64_t kSettlingSeconds = 30;
inline constexpr std::int64_t kQuietPeriodSeconds = 300;

struct BackgroundWork {
  // Its capture also serves the check; its notify_changed tells the shell of a failed run.
  RunWork run;
  std::function<std::int64_t()> now_ms;
  std::function<std::uint8_t()> random_byte;
};

// What the check of one tick decided; the settings may have been saved either way.
enum class TickDecision { idle, run };

// The check phase; the caller holds the HostState lock. Any failure is an idle tick.
TickDecision check_tick(state::HostState& host, const BackgroundWork& work);

// One tick: the check under the lock, then, when it says so, a silent run without the lock
// and its aftermath (a failure recorded with its retry time, or the status settled).
void background_tick(const state::StateHandle& state, const BackgroundWork& work, std::stop_token stop);

// Ticks at once and then on the `period` grid from the start, skipping ticks that a long one
// overran, until `stop` is requested.
void run_background_sync(const state::StateHandle& state, const BackgroundWork& work, std::stop_token stop,
                         std::chrono::milliseconds period = kTickPeriod);

}  // namespace host::config_sync::coordinator
