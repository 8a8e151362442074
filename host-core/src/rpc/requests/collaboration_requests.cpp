#include "rpc/requests/collaboration_requests.hpp"

#include "domain/session_collaboration/requests.hpp"

namespace host::rpc::collaboration_rpc {
namespace {

namespace collab = session_collaboration;

// Collaboration failures answer by the code before their first colon.
Reply answered(Result<nlohmann::json> answer) {
  if (!answer) return std::unexpected(permission_error_from_error(std::move(answer.error())));
  return answer;
}

template <typename P>
void add_operation(MethodTable& table, std::string name,
                   Result<nlohmann::json> (*operation)(db::DbConnection&, const P&)) {
  table.add<P>(std::move(name), {},
               [operation](Call& call, const P& p) -> Reply { return answered(operation(call.host().db, p)); });
}

}  // namespace

void register_collaboration_methods(MethodTable& table) {
  add_operation(table, "session.collaboration.send", collab::send);
  add_operation(table, "session.collaboration.spawn", collab::spawn);
  table.add<NoParams>("session.collaboration.list", {},
                      [](Call& call, const NoParams&) -> Reply { return answered(collab::list(call.host().db)); });
  add_operation(table, "session.collaboration.status", collab::status);
  add_operation(table, "session.collaboration.result", collab::result);
  add_operation(table, "session.collaboration.message", collab::message);
  add_operation(table, "session.collaboration.pending", collab::pending);
  add_operation(table, "session.collaboration.fail", collab::fail);
  add_operation(table, "session.collaboration.cancel", collab::cancel);
  add_operation(table, "session.collaboration.settle", collab::settle);
  // Any other name of the family.
  table.add_prefix("session.collaboration.", {}, [](Call&, const RawParams&) -> Reply {
    return answered(std::unexpected(Error::not_found("NOT_FOUND: unknown session collaboration operation")));
  });
}

}  // namespace host::rpc::collaboration_rpc
