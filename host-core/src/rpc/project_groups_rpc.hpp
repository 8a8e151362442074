#pragma once
// The project.group.* requests: each checks its parameters, runs one project-group store
// operation under the HostState lock and answers a one-member object. Every failure,
// the store's included, answers 1002 INVALID_PARAMS with the failure's own text.
#include "rpc/dispatch.hpp"

namespace host::rpc::project_groups_rpc {

RpcResult handle_project_group_request(RequestContext& ctx, const std::string& method, nlohmann::json params);

}  // namespace host::rpc::project_groups_rpc

namespace host::rpc {

// Routes every name beginning with "project.group." to the handler above.
void register_project_group_methods(MethodTable& table);

}  // namespace host::rpc
