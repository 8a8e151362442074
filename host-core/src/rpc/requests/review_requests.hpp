#pragma once
// review.rollback: undo one file edit of the agent from its review snapshot.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::review_rpc {

void register_review_methods(MethodTable& table);

}  // namespace host::rpc::review_rpc
