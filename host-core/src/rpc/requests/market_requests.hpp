#pragma once
// The market.* requests: browse and refresh the plug-in catalog, install from it with
// progress and cancel, and check and apply updates.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::market_rpc {

void register_market_methods(MethodTable& table);

}  // namespace host::rpc::market_rpc
