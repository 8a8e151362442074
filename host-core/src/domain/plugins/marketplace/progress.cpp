/*
 * Carries the signals that cross a running install: a cancel goes in through a shared flag held in
 * one mutex-guarded slot, and progress goes out as events that carry the install's id and version.
 * The slot and the install share ownership of the flag, so emptying the slot never invalidates it
 * for the install.
 */
#include <mutex>

#include "domain/plugins/marketplace/marketplace.hpp"

namespace host::plugins::marketplace {
namespace {

constexpr auto kByteReportGap = std::chrono::milliseconds(200);

// The slot is reached without the HostState lock: a cancel must get through while an
// install holds that lock for its whole run.
struct CancelSlot {
  std::mutex mutex;
  InstallCancelFlag flag;
};

CancelSlot& cancel_slot() {
  static CancelSlot slot;
  return slot;
}

}  // namespace

InstallCancelFlag new_install_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

void set_install_cancel_slot(InstallCancelFlag flag) {
  auto& slot = cancel_slot();
  std::lock_guard lock(slot.mutex);
  // An install that still holds the earlier flag can go on reading it, but a later cancel raises
  // the new one.
  slot.flag = std::move(flag);
}

bool cancel_running_install() {
  auto& slot = cancel_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.flag) return false;
  slot.flag->store(true);
  return true;
}

bool ProgressThrottle::admit(const records::PluginInstallProgress& event, std::chrono::steady_clock::time_point now) {
  // A dropped event leaves the timestamp alone: after one sent at 0 ms, a byte report at 150 ms is
  // dropped and one at 200 ms passes. Restarting the gap on drops would let a fast stream silence
  // itself.
  if (last_sent_ && now - *last_sent_ < kByteReportGap && last_phase_ == event.phase && !event.error) return false;
  last_sent_ = now;
  last_phase_ = event.phase;
  return true;
}

records::PluginInstallProgress InstallProgressReporter::event(records::InstallPhase phase) const {
  records::PluginInstallProgress e;
  e.pluginId = plugin_id_;
  e.version = version_;
  e.phase = phase;
  return e;
}

void InstallProgressReporter::report_phase(records::InstallPhase phase) { observer_.progress(event(phase)); }

void InstallProgressReporter::report_bytes(std::uint64_t received, std::uint64_t total) {
  auto e = event(records::InstallPhase::download);
  e.receivedBytes = received;
  e.totalBytes = total;
  observer_.progress(e);
}

void InstallProgressReporter::report_failure(std::vector<records::TriedSource> tried, const Error& failure) {
  auto e = event(records::InstallPhase::download);
  e.tried = std::move(tried);
  e.error = failure.message;
  observer_.progress(e);
}

}  // namespace host::plugins::marketplace
