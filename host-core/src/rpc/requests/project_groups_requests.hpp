#pragma once
// The project.group.* requests: each checks its parameters, runs one project-group store
// operation under the HostState lock and answers a one-member object. Every failure,
// the store's included, answers 1002 INVALID_PARAMS with the failure's own text.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::project_groups_rpc {

// The family's exact names, and the route that answers any other name beginning with
// "project.group.".
void register_project_group_methods(MethodTable& table);

}  // namespace host::rpc::project_groups_rpc
