/*
 * Limits how many tools run at once, in total, per class and per session, and parks the overflow
 * in a bounded queue. A call to acquire is either admitted at once or leaves a queue entry and
 * sleeps on its own WakeSignal. Whoever gives capacity back reserves it for a waiter under the
 * budget lock before waking it, so a woken caller already owns its place and only has to claim it.
 * Counters, sessions and queue are guarded by the budget's mutex, which is not held while a caller
 * sleeps.
 */
#include "domain/tool_budget/tool_budget.hpp"

#include <cassert>

namespace host::tool_budget {
namespace {

// The enum value is the array index, so the order of ToolClass must match that of kClassLimits and
// the admitted counters.
std::size_t index_of(ToolClass c) { return static_cast<std::size_t>(c); }

// Every function below runs with the budget lock held and never waits.

bool fits_capacity(const ToolBudget& b, const std::string& session_id, ToolClass cls) {
  if (b.admitted_total >= kTotalLimit) return false;
  if (b.admitted_per_class[index_of(cls)] >= kClassLimits[index_of(cls)]) return false;
  if (b.sessions.empty()) return true;
  // Uses find rather than indexing, so that a mere check does not create an entry for an idle
  // session.
  auto it = b.sessions.find(session_id);
  if (it == b.sessions.end()) return true;
  if (it->second.admitted >= kSessionLimit) return false;
  if (cls == ToolClass::mutations && it->second.mutations >= kSessionMutationLimit) return false;
  return true;
}

// Checks no limit itself: callers must have seen fits_capacity succeed under the same lock.
void admit(ToolBudget& b, const std::string& session_id, ToolClass cls) {
  ++b.admitted_total;
  ++b.admitted_per_class[index_of(cls)];
  SessionUsage& usage = b.sessions[session_id];
  ++usage.admitted;
  if (cls == ToolClass::mutations) ++usage.mutations;
}

void unadmit(ToolBudget& b, const std::string& session_id, ToolClass cls) {
  auto it = b.sessions.find(session_id);
  assert(it != b.sessions.end() && it->second.admitted > 0 && "admitted tool owns session capacity");
  --b.admitted_total;
  --b.admitted_per_class[index_of(cls)];
  --it->second.admitted;
  if (cls == ToolClass::mutations) --it->second.mutations;
  // Dropping the entry at zero keeps the map to sessions that hold admitted tools, so it does not
  // grow with every session ever seen.
  if (it->second.admitted == 0) b.sessions.erase(it);
}

// Oldest first up to the entry that was last when the walk began; a later entry that fits
// goes before an earlier one that does not.
void admit_waiting_requests(ToolBudget& b) {
  const std::size_t n = b.queue.size();
  for (std::size_t i = 0; i < n; ++i) {
    WaitingToolRequest& w = b.queue[i];
    if (w.admitted || !fits_capacity(b, w.session_id, w.tool_class)) continue;
    admit(b, w.session_id, w.tool_class);
    // The request stops counting as queued here, but its entry stays in the deque until it is
    // claimed or its ticket is destroyed. The deque can therefore be longer than queued.
    --b.queued;
    w.admitted = true;
    w.signal->notify();
  }
}

std::deque<WaitingToolRequest>::iterator find_entry(ToolBudget& b, std::uint64_t queue_id) {
  for (auto it = b.queue.begin(); it != b.queue.end(); ++it)
    if (it->queue_id == queue_id) return it;
  return b.queue.end();
}

}  // namespace

void WakeSignal::notify() {
  {
    // The flag changes under the mutex the waiter holds while testing it, so a wake-up cannot slip
    // in between its test and its sleep.
    std::lock_guard lk(mu);
    woken = true;
  }
  cv.notify_all();
}

ToolAdmission& ToolAdmission::operator=(ToolAdmission&& other) noexcept {
  if (this != &other) {
    // Capacity already held is given back before the other admission is taken over, otherwise it
    // would stay counted for good.
    release();
    budget_ = std::move(other.budget_);
    session_id_ = std::move(other.session_id_);
    class_ = other.class_;
  }
  return *this;
}

ToolAdmission::~ToolAdmission() { release(); }

void ToolAdmission::release() {
  if (!budget_) return;
  // Moving the pointer out makes a second release do nothing, and the local copy keeps the budget
  // alive until the lock on it is dropped.
  std::shared_ptr<ToolBudget> b = std::move(budget_);
  std::lock_guard lk(b->mu);
  unadmit(*b, session_id_, class_);
  admit_waiting_requests(*b);
}

// Cleans up a wait that ended without a claim, and does nothing once claim has cleared the id. The
// entry may have been admitted just after the wait timed out; that place is then returned and
// offered to the other waiters.
ToolWaitTicket::~ToolWaitTicket() {
  if (!queue_id_ || !budget_) return;
  std::lock_guard lk(budget_->mu);
  auto it = find_entry(*budget_, *queue_id_);
  assert(it != budget_->queue.end() && "waiting request remains registered until cleanup");
  if (it->admitted)
    unadmit(*budget_, it->session_id, it->tool_class);  // woken, yet it gave up: undo the admission
  else
    --budget_->queued;
  budget_->queue.erase(it);
  admit_waiting_requests(*budget_);
}

ToolAdmission ToolWaitTicket::claim() {
  assert(queue_id_ && "waiting request has a queue id");
  const std::uint64_t id = *queue_id_;
  // Cleared first so that the ticket's destructor does not also undo the admission. The counters
  // stay as they are, since the reserved place passes to the returned object.
  queue_id_.reset();
  std::lock_guard lk(budget_->mu);
  auto it = find_entry(*budget_, id);
  assert(it != budget_->queue.end() && "waiting request remains registered until claimed");
  assert(it->admitted && "notified request owns all execution capacity");
  ToolAdmission admission(budget_, it->session_id, it->tool_class);
  budget_->queue.erase(it);
  return admission;
}

std::expected<ToolAdmission, AcquireFailure> acquire(const std::shared_ptr<ToolBudget>& budget,
                                                     std::string_view session_id, const tools::ToolEntry& tool,
                                                     std::stop_token stop, std::chrono::milliseconds max_wait) {
  const ToolClass cls = tool.budget;
  std::string session(session_id);
  // Shared between the caller and its queue entry, so the signal exists for as long as either one
  // refers to it.
  auto signal = std::make_shared<WakeSignal>();
  std::optional<ToolWaitTicket> ticket;
  {
    std::lock_guard lk(budget->mu);
    if (fits_capacity(*budget, session, cls)) {
      admit(*budget, session, cls);
      return ToolAdmission(budget, std::move(session), cls);
    }
    // Counts only requests still waiting, not admitted ones that have yet to be claimed.
    if (budget->queued + 1 > kQueueLimit) {
      return std::unexpected(AcquireFailure{
          Refusal::queue_full, "host tool capacity is exhausted; bounded queue is full (" +
                                   std::to_string(budget->queued + 1) + " queued)"});
    }
    const std::uint64_t id = budget->next_queue_id++;
    budget->queue.push_back(WaitingToolRequest{session, cls, signal, id, false});
    ++budget->queued;
    ticket.emplace(budget, id);
  }
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  bool woken;
  {
    std::unique_lock lk(signal->mu);
    // Returns the value of the flag, whether the wait ended by notification, stop or deadline.
    woken = signal->cv.wait_until(lk, stop, deadline, [&] { return signal->woken; });
  }
  // Tested before the stop request, so an admission that arrives together with a stop is still
  // handed out. On the two failure returns the ticket's destructor removes the entry.
  if (woken) return ticket->claim();
  if (stop.stop_requested()) return std::unexpected(AcquireFailure{Refusal::stopped, "request stopped"});
  return std::unexpected(
      AcquireFailure{Refusal::timed_out, "host tool capacity did not become available in time"});
}

// All figures are copied under one lock and so describe the same moment. The active count includes
// requests that were admitted but have not claimed yet.
Usage snapshot_usage(ToolBudget& b) {
  std::lock_guard lk(b.mu);
  Usage u;
  u.active = b.admitted_total;
  u.queued = b.queued;
  u.reads = b.admitted_per_class[index_of(ToolClass::reads)];
  u.mutations = b.admitted_per_class[index_of(ToolClass::mutations)];
  u.shell = b.admitted_per_class[index_of(ToolClass::shell)];
  u.plugins = b.admitted_per_class[index_of(ToolClass::plugins)];
  return u;
}

}  // namespace host::tool_budget
