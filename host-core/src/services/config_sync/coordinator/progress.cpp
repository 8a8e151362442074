#include "services/config_sync/coordinator/progress.hpp"

#include <chrono>

#include "core/records/config_sync_answers.hpp"
#include "core/records/json_writer.hpp"

namespace host::config_sync::coordinator {

std::int64_t monotonic_ms() {
  // Counted from the first use, so the value is small and never goes back with the wall clock.
  static const auto start = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string progress_line(const SyncProgress& p) {
  records::SyncProgressNotice note;
  note.params = {std::string(phase_name(p.phase)), p.done, p.total, p.bytesDone, p.bytesTotal};
  return records::to_json_text(records::encode(note)) + "\n";
}

void NotifyingProgress::report(const SyncProgress& progress) {
  const int phase = static_cast<int>(progress.phase);
  const int before = last_phase_.exchange(phase);
  const std::int64_t now = clock_();
  // A dropped report leaves the time of the last send where it was.
  if (before == phase && sent_any_.load() && now - last_sent_ms_.load() < kProgressIntervalMs) return;
  last_sent_ms_.store(now);
  sent_any_.store(true);
  if (send_) send_(progress_line(progress));
}

}  // namespace host::config_sync::coordinator
