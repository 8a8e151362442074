#include "services/config_sync/coordinator/background.hpp"

#include <condition_variable>
#include <mutex>

#include "core/base/clock.hpp"
#include "services/config_sync/coordinator/retry.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/status.hpp"
#include "services/config_sync/engine/times.hpp"

namespace host::config_sync::coordinator {
namespace {

bool waits_for_user(const std::optional<std::string>& code) {
  return code && (*code == "UNSUPPORTED_SERVER" || *code == "AUTH_REQUIRED" || *code == "LOCKED");
}

// Whole seconds from `text` to `now`, truncated toward zero; none when the text is no time.
std::optional<std::int64_t> seconds_since(const std::optional<std::string>& text, std::int64_t now) {
  if (!text) return std::nullopt;
  auto at = base::try_parse_rfc3339_ms(*text);
  if (!at) return std::nullopt;
  return (now - *at) / 1000;
}

}  // namespace

TickDecision check_tick(state::HostState& host, const BackgroundWork& work) REQUIRES(host_state_lock) {
  auto loaded = engine::load_stored_config(host);
  if (!loaded || !*loaded) return TickDecision::idle;
  records::StoredConfig& s = **loaded;
  if (!s.enabled || !s.automaticSync || s.paused) return TickDecision::idle;
  if (waits_for_user(s.lastErrorCode)) return TickDecision::idle;
  if (s.nextRetryAt) {
    auto retry_at = base::try_parse_rfc3339_ms(*s.nextRetryAt);
    if (retry_at && *retry_at > work.now_ms()) return TickDecision::idle;
  }
  auto key = engine::load_local_vault_key(host, s);
  if (!key || !*key) return TickDecision::idle;
  auto captured = work.run.local.capture(host, s, **key);
  if (!captured) return TickDecision::idle;
  const std::string digest = domains::digest_manifest(*captured);
  const std::int64_t now = work.now_ms();

  if (!s.lastLocalDigest || *s.lastLocalDigest == digest) {
    if (s.localChangeSeenAt) {
      s.localChangeSeenAt.reset();
      if (!engine::save_stored_config(host, s)) return TickDecision::idle;
    }
    auto quiet = seconds_since(s.lastSuccessAt, now);
    return !quiet || *quiet >= kQuietPeriodSeconds ? TickDecision::run : TickDecision::idle;
  }
  // A stamp that is no time would hold every later run back; it is stamped afresh.
  auto settled = seconds_since(s.localChangeSeenAt, now);
  if (!settled) {
    s.localChangeSeenAt = engine::sync_time_text(now);
    (void)engine::save_stored_config(host, s);
    return TickDecision::idle;
  }
  return *settled >= kSettlingSeconds ? TickDecision::run : TickDecision::idle;
}

void background_tick(const state::StateHandle& state, const BackgroundWork& work, std::stop_token stop) {
  {
    auto guard = state->lock(stop);
    if (!guard) return;
    if (check_tick(**guard, work) != TickDecision::run) return;
  }
  SilentProgress silent;
  const Status ran = run_sync(state, work.run, silent, stop);
  // A cancelled run is dropped where it stood, and is no failure to retry.
  if (stop.stop_requested()) return;
  auto guard = state->lock(stop);
  if (!guard) return;
  state::HostState& host = **guard;
  if (ran) {
    // It may finish an interrupted apply and store what that did; the report itself is not wanted.
    (void)engine::compute_sync_status(host, work.run.local, engine::SyncLock::not_held);
    return;
  }
  auto loaded = engine::load_stored_config(host);
  if (!loaded) return;
  if (*loaded) {
    record_run_failure(**loaded, ran.error(), work.now_ms(), work.random_byte());
    if (!engine::save_stored_config(host, **loaded)) return;
  }
  if (work.run.notify_changed) work.run.notify_changed(host);
}

void run_background_sync(const state::StateHandle& state, const BackgroundWork& work, std::stop_token stop,
                         std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    background_tick(state, work, stop);
    // The next instant of the grid after now: ticks a long one overran are not made up.
    const auto ticks = (Clock::now() - start) / period + 1;
    const auto next = start + ticks * period;
    std::unique_lock lock(mu);
    wake.wait_until(lock, stop, next, [] { return false; });
  }
}

}  // namespace host::config_sync::coordinator
