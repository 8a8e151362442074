#pragma once
// In-flight tool calls with their abort signals, early-abort markers, the permission
// index, session grants and the 60-second rate windows. Every operation here runs while
// the caller holds the HostState lock and never waits.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/thread_safety.hpp"
#include "tools/permissions/pending.hpp"

namespace host::state {

using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;
inline Instant monotonic_now() { return std::chrono::steady_clock::now(); }

inline constexpr std::chrono::seconds kEarlyAbortLifetime{60};
inline constexpr std::size_t kEarlyAbortCap = 1024;
inline constexpr std::chrono::seconds kRateWindow{60};

namespace detail {
struct AbortCell {
  std::mutex mu;
  std::condition_variable_any cv;
  bool aborted = false;
  std::uint64_t version = 0;
  int senders = 0;
  int receivers = 0;
};
}  // namespace detail

// The receiving end of a call's abort flag; it travels with the tool run.
class AbortSignal {
 public:
  enum class Wake { Changed, Closed, Stopped };

  AbortSignal() = default;
  explicit AbortSignal(std::shared_ptr<detail::AbortCell> cell);
  AbortSignal(const AbortSignal& other);
  AbortSignal& operator=(const AbortSignal& other);
  AbortSignal(AbortSignal&& other) noexcept = default;
  AbortSignal& operator=(AbortSignal&& other) noexcept;
  ~AbortSignal();

  bool aborted() const;
  std::uint64_t version() const;
  bool closed() const;  // the registry let go of the call
  // Waits until the version moves past `seen`, the cell closes, or `stop` is requested.
  Wake wait_changed(std::uint64_t seen, std::stop_token stop) const;
  void reset();  // drops this end now

 private:
  std::shared_ptr<detail::AbortCell> cell_;
};

// The sending end, kept by the registry.
class AbortSender {
 public:
  AbortSender() = default;
  explicit AbortSender(std::shared_ptr<detail::AbortCell> cell);
  AbortSender(AbortSender&& other) noexcept = default;
  AbortSender& operator=(AbortSender&& other) noexcept;
  AbortSender(const AbortSender&) = delete;
  AbortSender& operator=(const AbortSender&) = delete;
  ~AbortSender();

  bool has_receivers() const;
  void abort();  // sets the flag, advances the version, wakes every waiter

 private:
  void release();
  std::shared_ptr<detail::AbortCell> cell_;
};

// A fresh cell with one sending and one receiving end.
std::pair<AbortSender, AbortSignal> make_abort_slot(bool aborted);

using ToolCallKey = std::pair<std::string, std::string>;  // (session id, tool call id)

struct ToolCallKeyHash {
  std::size_t operator()(const ToolCallKey& k) const noexcept {
    std::size_t h = std::hash<std::string>{}(k.first);
    return h ^ (std::hash<std::string>{}(k.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

struct ToolCallRegistry {
  std::unordered_map<ToolCallKey, AbortSender, ToolCallKeyHash> in_flight;
  std::unordered_map<ToolCallKey, Instant, ToolCallKeyHash> early_aborts;
  Clock clock = monotonic_now;
};

struct RateWindow {
  std::unordered_map<std::string, std::vector<Instant>> entries;
  Clock clock = monotonic_now;
};

struct AbortOutcome {
  bool signalled = false;
  bool recorded = false;
};

// The one reply the shell owes a tool call delegated to it (tools.remoteExecute answered by
// tools.remoteComplete, plugins.execute by plugins.resolveExecution). The first value wins.
class RemoteReply {
 public:
  void send(nlohmann::json value);
  // No value will come any more (the host is shutting down): the waiter wakes empty.
  void close();
  // The value, or nothing when `stop` was requested, `deadline` passed or the slot closed first.
  std::optional<nlohmann::json> wait(std::stop_token stop, Instant deadline);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<nlohmann::json> value_;
  bool closed_ = false;
};

// Request id -> the reply slot of a waiting remote tool call.
using PendingRemoteTools = std::unordered_map<std::string, std::shared_ptr<RemoteReply>>;
// Execution id -> the reply slot of a waiting plug-in or MCP tool call.
using PendingPluginExecutions = std::unordered_map<std::string, std::shared_ptr<RemoteReply>>;

struct HostState;

// Parks a reply slot under `request_id` (replacing one left under the same id).
std::shared_ptr<RemoteReply> park_remote_tool_request(HostState& state, std::string_view request_id)
    REQUIRES(host_state_lock);
// Removes and gives the slot of `request_id`; nothing when none is waiting.
std::shared_ptr<RemoteReply> take_remote_tool_request(HostState& state, std::string_view request_id)
    REQUIRES(host_state_lock);

std::shared_ptr<RemoteReply> park_plugin_execution(HostState& state, std::string_view execution_id)
    REQUIRES(host_state_lock);
std::shared_ptr<RemoteReply> take_plugin_execution(HostState& state, std::string_view execution_id)
    REQUIRES(host_state_lock);

// Fails with "HOST_SHUTTING_DOWN" or "TOOL_BUSY".
std::expected<AbortSignal, std::string> register_tool_call(HostState& state, std::string_view session_id,
                                                           std::string_view tool_call_id) REQUIRES(host_state_lock);
AbortOutcome abort_tool_call(HostState& state, std::string_view session_id, std::string_view tool_call_id)
    REQUIRES(host_state_lock);
void complete_tool_call(HostState& state, std::string_view session_id, std::string_view tool_call_id)
    REQUIRES(host_state_lock);
void register_permission_request(HostState& state, std::string_view request_id, std::string_view session_id,
                                 std::string_view tool_call_id) REQUIRES(host_state_lock);
// Delivers the decision and forgets the index entry whatever the outcome; "NOT_FOUND" when
// no request has that id.
std::expected<void, std::string> resolve_permission_request(HostState& state, const std::string& request_id,
                                                            tools::PermissionDecision decision)
    REQUIRES(host_state_lock);
// Drops the call's pending request (its waiter gets deny); true when there was one.
bool cancel_permission_request(HostState& state, std::string_view session_id, std::string_view tool_call_id)
    REQUIRES(host_state_lock);
void add_session_tool_grant(HostState& state, std::string_view session_id, std::string_view grant)
    REQUIRES(host_state_lock);
bool check_rate_limit(RateWindow& window, std::string_view key, std::size_t limit);
void shutdown_tool_calls(HostState& state) REQUIRES(host_state_lock);

}  // namespace host::state
