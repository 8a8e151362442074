#pragma once
// The turn queue, change-set and turn-state requests (session.queue*, session.changeSet*,
// session.turnStates).
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::turn_side_rpc {

void register_turn_side_methods(MethodTable& table);

}  // namespace host::rpc::turn_side_rpc
