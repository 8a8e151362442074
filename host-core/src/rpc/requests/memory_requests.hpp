#pragma once
// The userMemory.* and memorySuggestions.* requests: parameters checked first, then the memory
// operations under one hold of the HostState lock.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::memory_rpc {

void register_memory_methods(MethodTable& table);

}  // namespace host::rpc::memory_rpc
