#pragma once
// Progress of a sync run as the remote store and the run report it; what a sink does with
// a report (a notification to the shell, nothing at all) is its own business.
#include <cstdint>
#include <string_view>

namespace host::config_sync {

enum class SyncPhase { capture, download, merge, upload, apply };

struct SyncProgress {
  SyncPhase phase = SyncPhase::capture;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytesDone = 0;
  std::uint64_t bytesTotal = 0;
  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void report(const SyncProgress& progress) = 0;
};

// The sink of runs nobody watches.
class SilentProgress final : public ProgressSink {
 public:
  void report(const SyncProgress&) override {}
};

inline std::string_view phase_name(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::capture:
      return "capture";
    case SyncPhase::download:
      return "download";
    case SyncPhase::merge:
      return "merge";
    case SyncPhase::upload:
      return "upload";
    case SyncPhase::apply:
      return "apply";
  }
  return "capture";
}

}  // namespace host::config_sync
