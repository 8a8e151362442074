#pragma once
// The app.* requests: handshake, health, version and the first-run checklist.
#include "rpc/dispatch.hpp"

namespace host::rpc {

inline constexpr std::int64_t kToolBudgetCapacity = 16;

void register_app_methods(MethodTable& table);

RpcResult app_handshake(RequestContext& ctx, const nlohmann::json& params);
RpcResult app_health(RequestContext& ctx);
RpcResult app_get_version();
RpcResult app_get_onboarding(RequestContext& ctx);

}  // namespace host::rpc
