#pragma once
// What each session's model has been shown: per file up to four versions with the lines
// seen in full, plus the session's named registers. In memory only, one per host process.
// It has its own mutex and is reached through a shared handle, so tool runs use it without
// the HostState lock; a callback passed to with_lock must never take the HostState lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tools/hashline/line_set.hpp"

namespace host::tools::hashline {

inline constexpr std::size_t kMaxViewsPerFile = 4;
inline constexpr std::size_t kMaxFilesPerSession = 64;
inline constexpr std::size_t kMaxRetainedBytesPerSession = 8388608;
inline constexpr std::size_t kMaxRetainedTextBytes = 2097152;
inline constexpr std::size_t kMaxRegistersPerSession = 16;

struct ViewRecord {
  std::string tag;
  std::string text;  // empty when not retained
  bool retained = false;
  std::optional<LineSet> lines;
};

struct SessionViews {
  std::vector<std::string> path_order;      // least recently recorded first
  std::vector<std::string> register_order;  // least recently captured first
  std::unordered_map<std::string, std::deque<ViewRecord>> views;  // newest first
  std::unordered_map<std::string, std::vector<std::string>> registers;
  std::size_t retained_bytes = 0;
};

class HashlineViewState {
 public:
  // Runs `fn(sessions)` under the lock. A failure inside leaves the state unusable, as a
  // poisoned lock would: every later call is skipped and `fallback` is returned.
  template <typename T, typename Fn>
  T with_lock(T fallback, Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return fallback;
    try {
      return fn(sessions_);
    } catch (...) {
      poisoned_ = true;
      return fallback;
    }
  }

  // What a holder that failed mid-operation leaves behind.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unordered_map<std::string, SessionViews> sessions_;
};

// A tool call's link to the view state: its session and the host's shared state.
struct ViewContext {
  std::string session_id;
  std::shared_ptr<HashlineViewState> state;
};

// The key of a file in the view state: its path with every backslash turned into "/".
std::string to_forward_slash_path(std::string_view path);

void record_view(HashlineViewState& state, const std::string& session_id, const std::string& path,
                 std::string_view text, std::string_view tag, std::optional<LineSet> lines);
void record_read_view(const std::optional<ViewContext>& ctx, const std::string& path, std::string_view text,
                      std::string_view tag, LineSet seen);
// Every line of the text counts as seen.
void record_written_view(const std::optional<ViewContext>& ctx, const std::string& path, std::string_view text,
                         std::string_view tag);

// Newest record of the path whose tag matches ignoring ASCII case.
std::optional<ViewRecord> lookup_view(HashlineViewState& state, const std::string& session_id,
                                      const std::string& path, std::string_view tag);
// Seen lines of the newest retained record holding exactly `text`; the inner value is empty
// for a record made without a line set.
std::optional<std::optional<LineSet>> lookup_view_by_text(HashlineViewState& state, const std::string& session_id,
                                                          const std::string& path, std::string_view text);
void merge_revealed_lines(HashlineViewState& state, const std::string& session_id, const std::string& path,
                          std::string_view text, const LineSet& lines);

void forget_viewed_path(HashlineViewState& state, const std::string& session_id, const std::string& path);
// Drops one session's records and registers (the session was deleted).
void forget_session_views(HashlineViewState& state, const std::string& session_id);
// Drops every session's records and registers (the workspace changed).
void clear_view_state(HashlineViewState& state);

void store_register(HashlineViewState& state, const std::string& session_id, const std::string& name,
                    std::vector<std::string> lines);
std::optional<std::vector<std::string>> lookup_register(HashlineViewState& state, const std::string& session_id,
                                                        const std::string& name);

}  // namespace host::tools::hashline
