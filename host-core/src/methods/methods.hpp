#pragma once
// The host's whole method table. Each subsystem adds its exact names and prefix routes
// in build_method_table(); a name nobody registered answers "method not found".
#include "rpc/transport/dispatch.hpp"

namespace host::methods {

rpc::MethodTable build_method_table();

}  // namespace host::methods
