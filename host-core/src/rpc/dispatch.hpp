#pragma once
// The request dispatcher: the handshake and shutdown gate, the method table of exact
// names, and the prefix routes that hand whole families to their domain dispatchers.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "rpc/channel.hpp"
#include "rpc/errors.hpp"
#include "state/host_state.hpp"

namespace host::rpc {

using RpcResult = std::expected<nlohmann::json, RpcError>;

inline constexpr std::int64_t kProtocolVersion = 11;
inline constexpr std::string_view kHostName = "yorl-work-host-core";
inline constexpr std::string_view kHostVersion = "0.29.0";

// What one dispatch works with. `stop` is requested when the request's budget runs out:
// every blocking wait of a handler takes it.
struct RequestContext {
  state::StateHandle state;
  OutboundLineSender outbound;
  std::stop_token stop;

  // The HostState lock, or the error a request answers when its budget ran out first.
  std::expected<state::StateGuard, RpcError> lock_state() const;
};

// A handler gets the method name as sent (routes see their whole family) and the params
// (an empty object when the request had none).
using Handler = std::function<RpcResult(RequestContext& ctx, const std::string& method, nlohmann::json params)>;

// A handler that runs with the HostState lock taken for it (the routes whose dispatchers
// work on the locked state); the lock is released before the answer is returned.
using LockedHandler = std::function<RpcResult(state::HostState& state, const std::string& method, nlohmann::json params)>;
Handler under_lock(LockedHandler handler);

class MethodTable {
 public:
  // An exact method name; it wins over a prefix route that also matches.
  void add(std::string name, Handler handler);
  // Every name that begins with `prefix`, the bare prefix included.
  void add_prefix(std::string prefix, Handler handler);
  const Handler* find(std::string_view method) const;

 private:
  std::unordered_map<std::string, Handler> exact_;
  std::vector<std::pair<std::string, Handler>> prefixes_;
};

// Gate, then route. The gate reads the two flags without waiting for the lock.
RpcResult dispatch_request(const MethodTable& table, RequestContext& ctx, const std::string& method,
                           nlohmann::json params);

// The error of a handler whose lock wait was given up; the request task answers it as a
// budget expiry.
RpcError stopped_error();

}  // namespace host::rpc
