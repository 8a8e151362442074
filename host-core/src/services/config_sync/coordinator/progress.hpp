#pragma once
// The sink of a run the user started: each report becomes a "configSync.progress"
// notification, at most one every 200 ms while the phase stays the same, so a download of
// many small files does not flood the shell. A change of phase always passes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "services/config_sync/engine_remote/progress.hpp"

namespace host::config_sync::coordinator {

inline constexpr std::int64_t kProgressIntervalMs = 200;

// Queues one complete line on the outbound channel; a closed channel drops it.
using LineSend = std::function<void(std::string)>;
// Milliseconds of a monotonic clock.
using MonotonicMs = std::function<std::int64_t()>;

std::int64_t monotonic_ms();

// The notification line of one report, with its newline.
std::string progress_line(const SyncProgress& progress);

class NotifyingProgress final : public ProgressSink {
 public:
  explicit NotifyingProgress(LineSend send, MonotonicMs clock = monotonic_ms)
      : send_(std::move(send)), clock_(std::move(clock)) {}
  void report(const SyncProgress& progress) override;

 private:
  static constexpr int kNoPhase = -1;
  LineSend send_;
  MonotonicMs clock_;
  std::atomic<int> last_phase_{kNoPhase};
  std::atomic<bool> sent_any_{false};
  std::atomic<std::int64_t> last_sent_ms_{0};
};

}  // namespace host::config_sync::coordinator
