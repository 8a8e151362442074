/*
 * Registers one handler for a whole method prefix, which passes the method name and raw params to
 * the domain and maps failures by code.
 */
#include "rpc/collaboration_rpc.hpp"

#include "session_collaboration/mod.hpp"

namespace host::rpc {

void register_collaboration_methods(MethodTable& table) {
  table.add_prefix("session.collaboration.", {}, [](Call& call, const RawParams& p) -> Reply {
    auto answer = session_collaboration::handle_collaboration_request(call.host().db, call.method, p.value);
    if (!answer) return std::unexpected(permission_error_from_error(std::move(answer.error())));
    return answer;
  });
}

}  // namespace host::rpc
