#pragma once
// The protocol reference (docs/protocol.md), rendered from the method table itself: each
// name with its params, its result record where the table names one, its lock and budget
// rule, and the codes the table's own steps can answer.
#include <string>

#include "rpc/transport/dispatch.hpp"

namespace host::methods {

std::string render_protocol_doc(const rpc::MethodTable& table);

}  // namespace host::methods
