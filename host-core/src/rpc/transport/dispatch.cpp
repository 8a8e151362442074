/*
 * Routes a request by its method name to the registered handler, and provides the waits a handler
 * may need: the state lock, the market seed and a database reader. With may_wait these block until
 * they succeed or the stop token ends them. Without it they try once and set `would_wait`, which
 * tells a busy resource from an expired budget, as both answer the same error. Registration comes
 * before dispatch, and its first problem is kept in `status_` rather than thrown.
 */
#include "rpc/transport/dispatch.hpp"

#include <algorithm>

namespace host::rpc {

Error stopped() { return Error::rpc_timeout("request stopped while waiting for the host state"); }
RpcError stopped_error() { return to_rpc_error(stopped()); }

// Not analysed: clang 16 cannot follow a scoped capability returned from a function's body.
state::LockedState RequestContext::lock_state() const NO_THREAD_SAFETY_ANALYSIS {
  if (!may_wait) {
    auto free = state->try_lock();
    if (!free) {
      would_wait = true;
      return state::LockedState(stopped());
    }
    return state::LockedState(std::move(*free));
  }
  auto guard = state->lock(stop);
  if (!guard) return state::LockedState(stopped());
  return state::LockedState(std::move(*guard));
}

const tools::ToolEntry& RequestContext::tool_named(std::string_view name) const {
  // A tool found with the budget is returned without comparing it to `name`.
  return tool ? *tool : tools::find_tool(name);
}

Status RequestContext::wait_market_seed() const {
  base::Gate& seed = state->market_seed();
  // Only a closed gate is refused here; an open one goes on to the wait below even without
  // may_wait.
  if (!may_wait && !seed.is_open()) {
    would_wait = true;
    return std::unexpected(stopped());
  }
  if (!seed.wait(stop)) return std::unexpected(stopped());
  return {};
}

Result<db::ReadLease> RequestContext::read_db() const {
  const auto& pool = state->reads();
  if (!pool) return fail("database readers are unavailable");
  if (!may_wait) {
    auto idle = pool->try_lease(stop);
    if (!idle) {
      would_wait = true;
      return std::unexpected(stopped());
    }
    return std::move(*idle);
  }
  auto lease = pool->lease(stop);
  // A lease that fails once stop is requested is reported as the timeout; other failures keep
  // their own error.
  if (!lease && stop.stop_requested()) return std::unexpected(stopped());
  return lease;
}

void MethodTable::insert(std::string name, MethodRules rules, bool prefix, Handler handler,
                         DescribeParams params_doc, DescribeResult result_doc) {
  // Exact names and prefixes are checked separately, so the same text may be registered once as
  // each.
  auto taken = [&] {
    if (!prefix) return exact_.contains(name);
    for (const auto& [p, entry] : prefixes_)
      if (p == name) return true;
    return false;
  }();
  if (taken) {
    // Kept until start-up checks it: a second registration would silently hide the first.
    if (status_) status_ = fail("method registered twice: " + name);
    return;
  }
  MethodEntry entry{std::move(handler), rules, params_doc, result_doc, std::nullopt};
  if (prefix)
    prefixes_.emplace_back(std::move(name), std::move(entry));
  else
    exact_.emplace(std::move(name), std::move(entry));
}

RpcError answered_error(const AnsweredCode& answered) {
  if (answered.word.empty()) return to_rpc_error(Error(answered.code, ""));
  // The word-from-message families take their word from the message's head: the first word
  // (plan, goal) or what stands before the first colon (the others).
  const bool first_word = answered.code == ErrorCode::plan || answered.code == ErrorCode::goal;
  // For example, plan with PLAN_NOT_FOUND gives that word and a space, while a code outside these
  // two gives its word, a colon and a space.
  return to_rpc_error(Error(answered.code, std::string(answered.word) + (first_word ? " " : ": ")));
}

void MethodTable::answers(std::string_view name, std::initializer_list<AnsweredCode> codes) {
  MethodEntry* entry = nullptr;
  if (auto it = exact_.find(std::string(name)); it != exact_.end()) entry = &it->second;
  // The prefix has to equal `name` in full here, unlike in find(), and is used only when no exact
  // name matched.
  for (auto& [p, e] : prefixes_)
    if (!entry && p == name) entry = &e;
  if (!entry || entry->handler_codes) {
    if (status_) status_ = fail(std::string(entry ? "codes listed twice for " : "codes listed for an unregistered method: ") +
                                std::string(name));
    return;
  }
  // Set even for an empty list, so "answers none of its own" differs from "never listed" and a
  // second call is caught.
  entry->handler_codes.emplace();
  for (const AnsweredCode& c : codes)
    if (std::find(entry->handler_codes->begin(), entry->handler_codes->end(), c) == entry->handler_codes->end())
      entry->handler_codes->push_back(c);
}

std::vector<MethodListing> MethodTable::listing() const {
  std::vector<MethodListing> out;
  out.reserve(exact_.size() + prefixes_.size());
  // The listing holds views and pointers into the table, so it must not outlive the table or be
  // kept across further registrations.
  for (const auto& [name, entry] : exact_) out.push_back({name, false, &entry});
  for (const auto& [name, entry] : prefixes_) out.push_back({name, true, &entry});
  std::sort(out.begin(), out.end(), [](const MethodListing& a, const MethodListing& b) {
    // When a name is both, false sorts before true, so the exact entry comes ahead of the prefix.
    return a.name != b.name ? a.name < b.name : a.prefix < b.prefix;
  });
  return out;
}

const MethodEntry* MethodTable::find(std::string_view method) const {
  if (auto it = exact_.find(std::string(method)); it != exact_.end()) return &it->second;
  // Prefixes are tried in registration order, not by length: if "a." was added before "a.b.", then
  // "a.b.c" goes to "a.".
  for (const auto& [prefix, entry] : prefixes_) {
    if (method.starts_with(prefix)) return &entry;
  }
  return nullptr;
}

RequestBudget MethodTable::budget_ms(std::string_view method, const nlohmann::json& params) const {
  const MethodEntry* entry = find(method);
  return request_budget_ms(entry ? entry->rules.budget : BudgetRule::standard, params);
}

RpcResult dispatch_request(const MethodTable& table, RequestContext& ctx, const std::string& method,
                           nlohmann::json params) {
  // The handshake skips both checks, as it has to get through before handshake_done() is true.
  if (method != "app.handshake") {
    if (!ctx.state->handshake_done()) return std::unexpected(handshake_required());
    if (ctx.state->shutting_down()) return std::unexpected(shutting_down());
  }
  const MethodEntry* entry = table.find(method);
  if (!entry) return std::unexpected(method_not_found(method));
  Call call{ctx, method};
  return entry->handler(call, params);
}

}  // namespace host::rpc
