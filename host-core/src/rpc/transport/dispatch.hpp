#pragma once
// The request dispatcher: the handshake and shutdown gate, the method table of exact
// names, and the prefix routes that hand whole families to their domain dispatchers.
// Each method is registered once with its params record, its budget rule and whether it
// runs under the HostState lock. It owns no state: handlers run on a request-pool worker,
// params are decoded before the lock is asked for, and a Lock::taken handler gets the
// locked HostState through Call::host(). A handler never takes the lock itself a second
// time, and every wait it makes gives up on RequestContext::stop.
#include <cassert>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/transport/budget.hpp"
#include "rpc/transport/channel.hpp"
#include "rpc/transport/errors.hpp"
#include "rpc/transport/method_doc.hpp"
#include "rpc/transport/params_record.hpp"
#include "services/state/host_state.hpp"

namespace host::rpc {

using RpcResult = std::expected<nlohmann::json, RpcError>;
// What a handler answers; the dispatcher maps a failure to its RpcError once.
using Reply = Result<nlohmann::json>;

inline constexpr std::int64_t kProtocolVersion = 11;
inline constexpr std::string_view kHostName = "yorl-work-host-core";
inline constexpr std::string_view kHostVersion = "0.29.0";

// What one dispatch works with. `stop` is requested when the request's budget runs out:
// every blocking wait of a handler takes it.
struct RequestContext {
  state::StateHandle state;
  OutboundLineSender outbound;
  std::stop_token stop;
  // False for a request run on the thread that read it: the lock is taken only when it is
  // free at once, and `would_wait` tells that it was not.
  bool may_wait = true;
  mutable bool would_wait = false;
  // The catalog entry of the tool the params name, when the budget found it.
  const tools::ToolEntry* tool = nullptr;

  // The entry the budget found; looked up by `name` only for a context built without a budget.
  const tools::ToolEntry& tool_named(std::string_view name) const;
  // Waits, without the lock, until start-up has seeded the market catalog; the error a
  // request answers when its budget ran out first.
  Status wait_market_seed() const;

  // The HostState lock, or the error a request answers when its budget ran out first.
  state::LockedState lock_state() const EXCLUDES(host_state_lock);
  // A read-only database connection, used without the lock, whose statements stop with this
  // request; or the error a request answers when its budget ran out first. Without may_wait
  // only an idle one is taken, and `would_wait` tells there was none.
  Result<db::ReadLease> read_db() const;
};

enum class Lock { taken, not_taken };

// The per-method entry besides the handler.
struct MethodRules {
  Lock lock = Lock::taken;
  BudgetRule budget = BudgetRule::standard;
  // Never blocks, waits or runs long besides the lock, and reads only small params: such a
  // request is answered on the thread that read it whenever the lock is free at once.
  bool cheap = false;
  // Its handler, run with may_wait false, answers only when the request is quick (bounded,
  // warm, nothing to wait for) and reports would_wait otherwise. Such a request runs on the
  // thread that read it once every line read before it is handled, so it never holds up
  // lines that came with it; else on a worker.
  bool quick_when_idle = false;
  // Reads or changes what start-up's market seed writes: waits for it before the lock.
  bool after_market_seed = false;
};

// One call of a handler: the method name as sent (routes see their whole family) and,
// for a method that takes the lock, the locked state.
struct Call {
  RequestContext& ctx;
  const std::string& method;
  state::HostState* locked = nullptr;

  // Held by the table around the handler of a method registered with Lock::taken.
  state::HostState& host() const ASSERT_CAPABILITY(host_state_lock) {
    assert(locked && "this method was registered without the HostState lock");
    return *locked;
  }
};

// Handlers answer a Reply; the table turns its failure into the RpcError here. The params
// are the handler's to consume: a big message is decoded out of them and the rest let go.
using Handler = std::function<RpcResult(Call& call, nlohmann::json& params)>;

inline RpcResult to_rpc_result(Reply reply) {
  if (!reply) return std::unexpected(to_rpc_error(reply.error()));
  return std::move(*reply);
}
inline RpcResult to_rpc_result(RpcResult result) { return result; }

// A code a handler answers, for the reference. The families whose word comes from the message
// (plan, goal, configuration sync, coded internal) name their word too: {ErrorCode::plan, "PLAN_NOT_FOUND"}.
struct AnsweredCode {
  AnsweredCode(ErrorCode c) : code(c) {}  // NOLINT: a plain code reads as one
  AnsweredCode(ErrorCode c, std::string_view w) : code(c), word(w) {}
  ErrorCode code;
  std::string_view word;
  bool operator==(const AnsweredCode&) const = default;
};

// The error a listed code stands for (its integer and errorCode; the message is a stand-in).
RpcError answered_error(const AnsweredCode& answered);

struct MethodEntry {
  Handler handler;
  MethodRules rules;
  // What the protocol reference says of the method, described only when asked for.
  DescribeParams params_doc = nullptr;
  DescribeResult result_doc = nullptr;
  // The codes the handler itself can answer, beyond the table's own steps; for the reference
  // only, and none listed until `answers` names them.
  std::optional<std::vector<AnsweredCode>> handler_codes;
};

// One registered name, as the protocol reference lists it.
struct MethodListing {
  std::string_view name;
  bool prefix = false;
  const MethodEntry* entry = nullptr;
};

class MethodTable {
 public:
  // An exact method name with its params record P, read leniently or strictly: the params
  // are decoded before the lock is taken, and a decoding failure is the answer.
  template <typename P, ParamsMode Mode = ParamsMode::lenient, typename F>
  void add(std::string name, MethodRules rules, F handler) {
    insert(std::move(name), rules, false, typed<P, Mode>(rules, std::move(handler)),
           &describe_params<P, Mode>, nullptr);
  }
  // The same, with the record R its answer is.
  template <typename P, typename R, ParamsMode Mode = ParamsMode::lenient, typename F>
  void add(std::string name, MethodRules rules, F handler) {
    insert(std::move(name), rules, false, typed<P, Mode>(rules, std::move(handler)),
           &describe_params<P, Mode>, &describe_result<R>);
  }
  // Every name that begins with `prefix`, the bare prefix included; the route reads its own
  // params. An exact name wins over a prefix that also matches.
  template <typename F>
  void add_prefix(std::string prefix, MethodRules rules, F handler) {
    insert(std::move(prefix), rules, true, typed<RawParams, ParamsMode::lenient>(rules, std::move(handler)),
           &describe_params<RawParams, ParamsMode::lenient>, nullptr);
  }

  // Names the codes the handler of `name` (an exact name or a prefix, already added) can
  // answer itself. An empty list says it answers none of its own.
  void answers(std::string_view name, std::initializer_list<AnsweredCode> codes);

  const MethodEntry* find(std::string_view method) const;
  // The budget of a request to `method`; a name nobody registered gets the standard one.
  RequestBudget budget_ms(std::string_view method, const nlohmann::json& params) const;
  // The first registration problem (a name registered twice), checked once at start-up.
  const Status& status() const { return status_; }
  // Every registered name and prefix, in name order.
  std::vector<MethodListing> listing() const;

 private:
  template <typename P, ParamsMode Mode, typename F>
  static Handler typed(MethodRules rules, F handler) {
    return [rules, handler = std::move(handler)](Call& call, nlohmann::json& raw) -> RpcResult {
      auto params = take_params<P, Mode>(raw);
      if (!params) return std::unexpected(to_rpc_error(params.error()));
      if (rules.after_market_seed) {
        if (auto seeded = call.ctx.wait_market_seed(); !seeded) return std::unexpected(to_rpc_error(seeded.error()));
      }
      if (rules.lock == Lock::not_taken) return to_rpc_result(handler(call, std::move(*params)));
      auto guard = call.ctx.lock_state();
      if (!guard) return std::unexpected(to_rpc_error(guard.error()));
      call.locked = &**guard;
      return to_rpc_result(handler(call, std::move(*params)));
    };
  }
  void insert(std::string name, MethodRules rules, bool prefix, Handler handler, DescribeParams params_doc,
              DescribeResult result_doc);

  std::unordered_map<std::string, MethodEntry> exact_;
  std::vector<std::pair<std::string, MethodEntry>> prefixes_;
  Status status_;
};

// Gate, then route. The gate reads the two flags without waiting for the lock.
RpcResult dispatch_request(const MethodTable& table, RequestContext& ctx, const std::string& method,
                           nlohmann::json params);

// The failure of a handler whose lock wait was given up; the request task answers it as a
// budget expiry.
Error stopped();
RpcError stopped_error();

}  // namespace host::rpc
