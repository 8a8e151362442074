#pragma once
// The goals.* requests: read and steer a session's goal, and tell the shell of every change
// with goals.changed before the answer.
#include "rpc/transport/dispatch.hpp"

namespace host::rpc::goals_rpc {

void register_goals_methods(MethodTable& table);

// More than 200 characters (counted on the untrimmed text).
bool is_title_too_long(const std::optional<std::string>& title);

}  // namespace host::rpc::goals_rpc
