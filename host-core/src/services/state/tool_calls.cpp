/*
 * Tracks running tool calls from registration to completion and lets another thread abort them,
 * answer them or shut them down. Registering a call puts an AbortSender in the registry and hands
 * the matching AbortSignal to the run; both ends share one mutex-guarded cell that counts its
 * senders and receivers. Erasing the registry entry destroys the sender, and that closes the cell
 * for whoever still waits on the signal. Replies from the shell follow a park, take and send
 * sequence over a shared RemoteReply. Functions marked REQUIRES need the host state lock, with the
 * cell's own mutex taken inside it, while the blocking waits use just the cell's or the slot's
 * mutex.
 */
#include "services/state/tool_calls.hpp"

#include <algorithm>

#include "services/state/host_state.hpp"

namespace host::state {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Whole seconds since `then`; an instant in the future counts as zero.
bool stale(Instant now, Instant then, seconds lifetime) {
  // Equal instants are not stale either, whatever the lifetime.
  if (then >= now) return false;
  // The cast drops fractions: with a lifetime of 60, an age of 59.9 s counts as 59 and is kept,
  // while 60.0 s is stale.
  return duration_cast<seconds>(now - then) >= lifetime;
}

// Drops markers past their lifetime first, then the oldest ones until the cap is met.
// abort_tool_call trims before it inserts, so the map can stand one above the cap until the next
// call trims it.
void expire_early_aborts(ToolCallRegistry& reg) {
  const Instant now = reg.clock();
  std::erase_if(reg.early_aborts, [&](const auto& e) { return stale(now, e.second, kEarlyAbortLifetime); });
  while (reg.early_aborts.size() > kEarlyAbortCap) {
    // A linear search, run just when the map is over its cap. The map cannot be empty here, so the
    // iterator is valid to erase.
    auto oldest = std::min_element(reg.early_aborts.begin(), reg.early_aborts.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    reg.early_aborts.erase(oldest);
  }
}

ToolCallKey key_of(std::string_view session_id, std::string_view tool_call_id) {
  return {std::string(session_id), std::string(tool_call_id)};
}

}  // namespace

// Each signal that holds a cell counts as one receiver. A null cell is accepted and counts
// nowhere.
AbortSignal::AbortSignal(std::shared_ptr<detail::AbortCell> cell) : cell_(std::move(cell)) {
  if (cell_) {
    std::lock_guard lk(cell_->mu);
    ++cell_->receivers;
  }
}

// Delegates to the counting constructor, so a copy is a receiver of its own. The defaulted move
// instead leaves the source's pointer null, and the count travels with the cell.
AbortSignal::AbortSignal(const AbortSignal& other) : AbortSignal(other.cell_) {}

// The temporary adds the new receiver and the move assignment takes it over, so the temporary's
// destructor finds no cell and subtracts nothing.
AbortSignal& AbortSignal::operator=(const AbortSignal& other) {
  if (this != &other) {
    reset();
    *this = AbortSignal(other.cell_);
  }
  return *this;
}

AbortSignal& AbortSignal::operator=(AbortSignal&& other) noexcept {
  if (this != &other) {
    reset();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

AbortSignal::~AbortSignal() { reset(); }

// Gives back this end's count before letting go of the cell. The inner scope unlocks the mutex
// first, because dropping the last pointer destroys the mutex along with the cell.
void AbortSignal::reset() {
  if (!cell_) return;
  {
    std::lock_guard lk(cell_->mu);
    --cell_->receivers;
  }
  cell_.reset();
}

// The signal must hold a cell: this and the other queries, as well as wait_changed, dereference it
// without a check, so they may not be called after reset() or on a default-constructed signal.
bool AbortSignal::aborted() const {
  std::lock_guard lk(cell_->mu);
  return cell_->aborted;
}

std::uint64_t AbortSignal::version() const {
  std::lock_guard lk(cell_->mu);
  return cell_->version;
}

bool AbortSignal::closed() const {
  std::lock_guard lk(cell_->mu);
  return cell_->senders == 0;
}

// Pass the version last read as `seen`; an abort between that read and this call then returns at
// once instead of being missed.
AbortSignal::Wake AbortSignal::wait_changed(std::uint64_t seen, std::stop_token stop) const {
  std::unique_lock lk(cell_->mu);
  cell_->cv.wait(lk, stop, [&] { return cell_->version != seen || cell_->senders == 0; });
  // Tested before closing, so an abort followed directly by the sender's release, as in shutdown,
  // is reported as Changed and not as Closed.
  if (cell_->version != seen) return Wake::Changed;
  if (cell_->senders == 0) return Wake::Closed;
  return Wake::Stopped;
}

// Unlike the signal's constructor, this one needs a non-null cell.
AbortSender::AbortSender(std::shared_ptr<detail::AbortCell> cell) : cell_(std::move(cell)) {
  std::lock_guard lk(cell_->mu);
  ++cell_->senders;
}

AbortSender& AbortSender::operator=(AbortSender&& other) noexcept {
  if (this != &other) {
    release();
    cell_ = std::move(other.cell_);
  }
  return *this;
}

AbortSender::~AbortSender() { release(); }

// Runs on destruction and on move assignment, so erasing a registry entry is enough to close the
// slot. A moved-from sender has no cell and returns early, which keeps the count right.
void AbortSender::release() {
  if (!cell_) return;
  {
    std::lock_guard lk(cell_->mu);
    if (--cell_->senders == 0) cell_->cv.notify_all();  // closing wakes every waiter
  }
  cell_.reset();
}

bool AbortSender::has_receivers() const {
  std::lock_guard lk(cell_->mu);
  return cell_->receivers > 0;
}

// Each abort advances the version, even when the flag was already set, so a waiter that passes the
// current version wakes again.
void AbortSender::abort() {
  std::lock_guard lk(cell_->mu);
  cell_->aborted = true;
  ++cell_->version;
  cell_->cv.notify_all();
}

std::pair<AbortSender, AbortSignal> make_abort_slot(bool aborted) {
  auto cell = std::make_shared<detail::AbortCell>();
  // A slot that starts aborted still has version 0, so its receiver must look at aborted() first;
  // waiting for a change from version 0 would not report that early abort.
  cell->aborted = aborted;
  AbortSender sender(cell);
  AbortSignal signal(cell);
  return {std::move(sender), std::move(signal)};
}

std::expected<AbortSignal, std::string> register_tool_call(HostState& state, std::string_view session_id,
                                                           std::string_view tool_call_id) REQUIRES(host_state_lock) {
  if (state.shutting_down.load()) return std::unexpected(std::string("HOST_SHUTTING_DOWN"));
  auto& reg = state.tool_calls;
  expire_early_aborts(reg);
  ToolCallKey key = key_of(session_id, tool_call_id);
  // The busy test comes before the marker is erased, so a refused duplicate does not use up an
  // abort meant for a later registration.
  if (reg.in_flight.contains(key)) return std::unexpected(std::string("TOOL_BUSY"));
  // An abort that arrived first is used up here: the call starts already aborted.
  const bool aborted_early = reg.early_aborts.erase(key) > 0;
  auto [sender, signal] = make_abort_slot(aborted_early);
  reg.in_flight.emplace(std::move(key), std::move(sender));
  // A structured binding is not moved implicitly; without the move the signal would be copied and
  // counted twice for a moment.
  return std::move(signal);
}

AbortOutcome abort_tool_call(HostState& state, std::string_view session_id, std::string_view tool_call_id)
    REQUIRES(host_state_lock) {
  auto& reg = state.tool_calls;
  expire_early_aborts(reg);
  ToolCallKey key = key_of(session_id, tool_call_id);
  // A registered call whose receivers are all gone has nobody to signal, so its abort falls
  // through and is recorded as a marker.
  if (auto it = reg.in_flight.find(key); it != reg.in_flight.end() && it->second.has_receivers()) {
    it->second.abort();
    return {.signalled = true, .recorded = false};
  }
  // A repeated abort refreshes the time, so the marker's lifetime runs from the latest one.
  reg.early_aborts.insert_or_assign(std::move(key), reg.clock());
  return {.signalled = false, .recorded = true};
}

void complete_tool_call(HostState& state, std::string_view session_id, std::string_view tool_call_id)
    REQUIRES(host_state_lock) {
  auto& reg = state.tool_calls;
  ToolCallKey key = key_of(session_id, tool_call_id);
  // Erasing the sender closes the slot. The marker goes too, or a later call under the same key
  // would start aborted.
  reg.in_flight.erase(key);
  reg.early_aborts.erase(key);
}

void register_permission_request(HostState& state, std::string_view request_id, std::string_view session_id,
                                 std::string_view tool_call_id) REQUIRES(host_state_lock) {
  state.permission_index.insert_or_assign(std::string(request_id), key_of(session_id, tool_call_id));
}

void add_session_tool_grant(HostState& state, std::string_view session_id, std::string_view grant)
    REQUIRES(host_state_lock) {
  auto& grants = state.session_tool_grants[std::string(session_id)];
  if (std::find(grants.begin(), grants.end(), grant) == grants.end()) grants.emplace_back(grant);
}

// Sliding window per key. A refused call is not recorded and so does not prolong the wait: with
// limit 2 and calls at 0 s and 10 s, one at 30 s is refused and one at 60 s is admitted, the first
// having expired.
bool check_rate_limit(RateWindow& window, std::string_view key, std::size_t limit) {
  const Instant now = window.clock();
  auto& times = window.entries[std::string(key)];
  if (!times.empty()) {
    std::erase_if(times, [&](Instant t) { return stale(now, t, kRateWindow); });
    if (times.size() >= limit) return false;
  }
  times.push_back(now);
  return true;
}

void shutdown_tool_calls(HostState& state) REQUIRES(host_state_lock) {
  // Set first, so register_tool_call refuses new calls from here on.
  state.shutting_down.store(true);
  auto& reg = state.tool_calls;
  // Signal before clearing: a receiver then finds the abort flag set, where clearing alone would
  // merely show it a closed slot.
  for (auto& [_, sender] : reg.in_flight) {
    if (sender.has_receivers()) sender.abort();
  }
  reg.in_flight.clear();  // dropping the senders closes every slot
  // The index supplies the request ids, so the pending requests are dropped before it is cleared.
  for (const auto& [request_id, _] : state.permission_index)
    tools::drop_permission_request(state.pending_permissions, request_id);
  state.permission_index.clear();
  reg.early_aborts.clear();
  // Waiters on the shell wake empty and answer their time-out.
  for (auto& [_, reply] : state.pending_remote_tools) reply->close();
  state.pending_remote_tools.clear();
  // Waiters share ownership of their slot, so removing the map entry alone would leave them
  // blocked until their deadline or stop request.
  for (auto& [_, reply] : state.pending_plugin_executions) reply->close();
  state.pending_plugin_executions.clear();
  // Seam: the local terminals are closed when their subsystem lands.
}

std::expected<void, std::string> resolve_permission_request(HostState& state, const std::string& request_id,
                                                            tools::PermissionDecision decision)
    REQUIRES(host_state_lock) {
  const bool delivered = tools::deliver_permission_decision(state.pending_permissions, request_id, decision);
  state.permission_index.erase(request_id);
  if (!delivered) return std::unexpected(std::string("NOT_FOUND"));
  return {};
}

// The index is keyed by request id, so finding a call takes a linear search. The entry is removed
// before the drop and stays removed even when the drop answers false.
bool cancel_permission_request(HostState& state, std::string_view session_id, std::string_view tool_call_id)
    REQUIRES(host_state_lock) {
  const ToolCallKey key = key_of(session_id, tool_call_id);
  auto it = std::find_if(state.permission_index.begin(), state.permission_index.end(),
                         [&](const auto& e) { return e.second == key; });
  if (it == state.permission_index.end()) return false;
  state.permission_index.erase(it);
  return tools::drop_permission_request_of_call(state.pending_permissions, key.first, key.second);
}

void RemoteReply::send(nlohmann::json value) {
  {
    std::lock_guard lk(mu_);
    // A late or second reply is discarded without notice, as is one that arrives after close().
    if (value_ || closed_) return;
    value_ = std::move(value);
  }
  cv_.notify_all();
}

void RemoteReply::close() {
  {
    std::lock_guard lk(mu_);
    // A value that was already sent is kept, so a waiter still receives it after closing.
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<nlohmann::json> RemoteReply::wait(std::stop_token stop, Instant deadline) {
  std::unique_lock lk(mu_);
  cv_.wait_until(lk, stop, deadline, [&] { return value_.has_value() || closed_; });
  // Returns a copy taken under the lock. A value already present is returned even if a stop was
  // requested or the deadline has passed.
  return value_;
}

std::shared_ptr<RemoteReply> park_remote_tool_request(HostState& state, std::string_view request_id)
    REQUIRES(host_state_lock) {
  auto slot = std::make_shared<RemoteReply>();
  state.pending_remote_tools.insert_or_assign(std::string(request_id), slot);
  return slot;
}

std::shared_ptr<RemoteReply> park_plugin_execution(HostState& state, std::string_view execution_id)
    REQUIRES(host_state_lock) {
  auto slot = std::make_shared<RemoteReply>();
  state.pending_plugin_executions.insert_or_assign(std::string(execution_id), slot);
  return slot;
}

// Finding and removing happen under one hold of the lock, so a second completion for the same id
// gets null. Once taken, the slot is out of reach of shutdown_tool_calls, and the taker owes the
// waiter its reply.
std::shared_ptr<RemoteReply> take_plugin_execution(HostState& state, std::string_view execution_id)
    REQUIRES(host_state_lock) {
  auto it = state.pending_plugin_executions.find(std::string(execution_id));
  if (it == state.pending_plugin_executions.end()) return nullptr;
  auto slot = std::move(it->second);
  state.pending_plugin_executions.erase(it);
  return slot;
}

std::shared_ptr<RemoteReply> take_remote_tool_request(HostState& state, std::string_view request_id)
    REQUIRES(host_state_lock) {
  auto it = state.pending_remote_tools.find(std::string(request_id));
  if (it == state.pending_remote_tools.end()) return nullptr;
  auto slot = std::move(it->second);
  state.pending_remote_tools.erase(it);
  return slot;
}

}  // namespace host::state
