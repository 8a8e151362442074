#pragma once
// Host-wide admission of tool runs: caps in total, per class of tool and per session, one
// file-changing tool per session, and a bounded first-in-first-out queue whose waiters give
// up after 30 seconds. It has its own lock, never the HostState's.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tools/catalog/catalog.hpp"

namespace host::tool_budget {

using ToolClass = tools::ToolClass;

inline constexpr std::array<std::uint64_t, 4> kClassLimits{8, 2, 4, 4};
inline constexpr std::uint64_t kTotalLimit = 16;
inline constexpr std::uint64_t kSessionLimit = 4;
inline constexpr std::uint64_t kSessionMutationLimit = 1;
inline constexpr std::uint64_t kQueueLimit = 64;
inline constexpr std::chrono::milliseconds kMaxWait{30000};

// A wake-up that is remembered when it comes before the wait.
struct WakeSignal {
  std::mutex mu;
  std::condition_variable_any cv;
  bool woken = false;
  void notify();
};

struct WaitingToolRequest {
  std::string session_id;
  ToolClass tool_class = ToolClass::plugins;
  std::shared_ptr<WakeSignal> signal;
  std::uint64_t queue_id = 0;
  bool admitted = false;
};

struct SessionUsage {
  std::uint64_t admitted = 0;
  std::uint64_t mutations = 0;
};

struct ToolBudget {
  std::mutex mu;
  std::deque<WaitingToolRequest> queue;
  std::uint64_t admitted_total = 0;
  std::array<std::uint64_t, 4> admitted_per_class{};
  std::uint64_t queued = 0;
  std::uint64_t next_queue_id = 0;
  std::unordered_map<std::string, SessionUsage> sessions;
};

// The capacity of one admitted call; dropping it gives the capacity back.
class ToolAdmission {
 public:
  ToolAdmission() = default;
  ToolAdmission(std::shared_ptr<ToolBudget> budget, std::string session_id, ToolClass cls)
      : budget_(std::move(budget)), session_id_(std::move(session_id)), class_(cls) {}
  ToolAdmission(ToolAdmission&& other) noexcept = default;
  ToolAdmission& operator=(ToolAdmission&& other) noexcept;
  ~ToolAdmission();
  void release();  // release_admitted, once

 private:
  std::shared_ptr<ToolBudget> budget_;
  std::string session_id_;
  ToolClass class_ = ToolClass::plugins;
};

// A waiting call's place in the queue; dropping it unclaimed cancels the wait.
class ToolWaitTicket {
 public:
  ToolWaitTicket(std::shared_ptr<ToolBudget> budget, std::uint64_t queue_id)
      : budget_(std::move(budget)), queue_id_(queue_id) {}
  ToolWaitTicket(ToolWaitTicket&& other) noexcept = default;
  ToolWaitTicket& operator=(ToolWaitTicket&&) = delete;
  ~ToolWaitTicket();
  ToolAdmission claim();  // claim_admission

 private:
  std::shared_ptr<ToolBudget> budget_;
  std::optional<std::uint64_t> queue_id_;
};

enum class Refusal : std::uint8_t { queue_full, timed_out, stopped };

struct AcquireFailure {
  Refusal refusal = Refusal::timed_out;
  std::string message;
};

// Admits at once, or waits in the queue for at most `max_wait` (or until `stop`).
std::expected<ToolAdmission, AcquireFailure> acquire(const std::shared_ptr<ToolBudget>& budget,
                                                     std::string_view session_id, const tools::ToolEntry& tool,
                                                     std::stop_token stop = {},
                                                     std::chrono::milliseconds max_wait = kMaxWait);

struct Usage {
  std::uint64_t active = 0;
  std::uint64_t queued = 0;
  std::uint64_t total = kTotalLimit;
  std::uint64_t shell = 0;
  std::uint64_t reads = 0;
  std::uint64_t mutations = 0;
  std::uint64_t plugins = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};
Usage snapshot_usage(ToolBudget& budget);

}  // namespace host::tool_budget
