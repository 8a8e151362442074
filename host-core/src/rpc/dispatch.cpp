/*
 * Checks whether a request may run at all, then finds its handler and calls it. Exact names are
 * looked up first and prefix routes second. A handler made by under_lock also waits for the host
 * state, and a wait that is stopped answers the timeout error from stopped_error.
 */
#include "rpc/dispatch.hpp"

namespace host::rpc {

RpcError stopped_error() {
  return build_error_from_str(kRpcTimeout, "request stopped while waiting for the host state", "HOST_RPC_TIMEOUT");
}

std::expected<state::StateGuard, RpcError> RequestContext::lock_state() const {
  auto guard = state->lock(stop);
  if (!guard) return std::unexpected(stopped_error());
  return std::move(*guard);
}

Handler under_lock(LockedHandler handler) {
  return [handler = std::move(handler)](RequestContext& ctx, const std::string& method,
                                        nlohmann::json params) -> RpcResult {
    auto guard = ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    return handler(**guard, method, std::move(params));
  };
}

// Adding the same name again replaces the earlier handler.
void MethodTable::add(std::string name, Handler handler) { exact_.insert_or_assign(std::move(name), std::move(handler)); }

void MethodTable::add_prefix(std::string prefix, Handler handler) {
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

const Handler* MethodTable::find(std::string_view method) const {
  if (auto it = exact_.find(std::string(method)); it != exact_.end()) return &it->second;
  // Prefixes are tried in the order they were added and the first match wins, so a narrow prefix
  // must be added before a wider one.
  for (const auto& [prefix, handler] : prefixes_) {
    if (method.starts_with(prefix)) return &handler;
  }
  return nullptr;
}

RpcResult dispatch_request(const MethodTable& table, RequestContext& ctx, const std::string& method,
                           nlohmann::json params) {
  // The handshake itself skips both checks, since no request could pass the first one otherwise.
  if (method != "app.handshake") {
    if (!ctx.state->handshake_done()) return std::unexpected(handshake_required());
    if (ctx.state->shutting_down()) return std::unexpected(shutting_down());
  }
  const Handler* handler = table.find(method);
  if (!handler) return std::unexpected(method_not_found(method));
  return (*handler)(ctx, method, std::move(params));
}

}  // namespace host::rpc
