#pragma once
// The userMemory.* and memorySuggestions.* requests: parameters checked first, then the memory
// operations under one hold of the HostState lock.
#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"

namespace host::rpc::memory_rpc {

RpcResult handle_memory_request(const RequestContext& ctx, const std::string& method, const nlohmann::json& params);

void register_memory_methods(MethodTable& table);

}  // namespace host::rpc::memory_rpc
