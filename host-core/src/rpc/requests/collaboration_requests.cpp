/*
 * Exposes the session collaboration operations as session.collaboration.* methods. Each operation
 * works on the host's database and returns JSON or an error; `answered` passes the JSON through
 * and converts the error for the reply. Most methods are added by one helper, which takes the
 * parameter type from the operation's signature and the answer type from the caller. A handler for
 * the bare prefix answers the remaining names of the family.
 */
#include "rpc/requests/collaboration_requests.hpp"

#include "core/records/collaboration_views.hpp"
#include "core/records/ok_answer.hpp"
#include "domain/session_collaboration/requests.hpp"

namespace host::rpc::collaboration_rpc {
namespace {

namespace collab = session_collaboration;

// Collaboration failures answer by the code before their first colon.
Reply answered(Result<nlohmann::json> answer) {
  // Only the failure is rewritten; a successful answer is returned as the operation built it.
  if (!answer) return std::unexpected(permission_error_from_error(std::move(answer.error())));
  return answer;
}

// R is the record the operation's answer is.
template <typename R, typename P>
void add_operation(MethodTable& table, std::string name,
                   Result<nlohmann::json> (*operation)(db::DbConnection&, const P&)) {
  // P is deduced from the operation's second parameter, so a call names only R. The operation
  // already returns JSON, so R must be kept in step with it by hand: the compiler does not compare
  // the two. The function pointer is captured by value and stays valid after registration.
  table.add<P, R>(std::move(name), {},
                  [operation](Call& call, const P& p) -> Reply { return answered(operation(call.host().db, p)); });
}

}  // namespace

void register_collaboration_methods(MethodTable& table) {
  // Every operation that reads an id or a text first refuses a blank one (INVALID_ARGUMENT)
  // and a long one (LIMIT_EXCEEDED).
  constexpr ErrorCode blank = ErrorCode::invalid_argument;
  // Named once because the two codes recur in most of the lists below.
  constexpr ErrorCode too_long = ErrorCode::limit_exceeded;
  add_operation<records::CollaborationMessageAnswer>(table, "session.collaboration.send", collab::send);
  table.answers("session.collaboration.send", {blank, too_long, ErrorCode::permission_denied, ErrorCode::not_found,
                                               ErrorCode::idempotency_conflict, ErrorCode::agent_busy});
  add_operation<records::CollaborationSpawnAnswer>(table, "session.collaboration.spawn", collab::spawn);
  table.answers("session.collaboration.spawn", {blank, too_long, ErrorCode::permission_denied, ErrorCode::not_found,
                                                ErrorCode::idempotency_conflict, ErrorCode::agent_busy});
  // Written out because `list` takes only the database and so does not fit the helper's
  // two-parameter function pointer.
  table.add<NoParams, records::PeerSessionList>("session.collaboration.list", {}, [](Call& call, const NoParams&) -> Reply {
    return answered(collab::list(call.host().db));
  });
  table.answers("session.collaboration.list", {});
  add_operation<records::CollaborationStatus>(table, "session.collaboration.status", collab::status);
  table.answers("session.collaboration.status", {blank, too_long, ErrorCode::not_found});
  add_operation<records::CollaborationResultAnswer>(table, "session.collaboration.result", collab::result);
  table.answers("session.collaboration.result", {blank, too_long, ErrorCode::not_found});
  add_operation<records::CollaborationLookupAnswer>(table, "session.collaboration.message", collab::message);
  table.answers("session.collaboration.message", {blank, too_long});
  add_operation<records::CollaborationPendingAnswer>(table, "session.collaboration.pending", collab::pending);
  // Declares neither of the two text codes, unlike the other operations added through the helper.
  table.answers("session.collaboration.pending", {});
  add_operation<records::OkAnswer>(table, "session.collaboration.fail", collab::fail);
  table.answers("session.collaboration.fail", {blank, too_long});
  add_operation<records::CollaborationCancelAnswer>(table, "session.collaboration.cancel", collab::cancel);
  table.answers("session.collaboration.cancel", {blank, too_long, ErrorCode::not_found, ErrorCode::permission_denied});
  add_operation<records::CollaborationSettleAnswer>(table, "session.collaboration.settle", collab::settle);
  table.answers("session.collaboration.settle", {blank, too_long, ErrorCode::not_found});
  // Any other name of the family.
  table.add_prefix("session.collaboration.", {}, [](Call&, const RawParams&) -> Reply {
    // The failure goes through `answered` like the others: the part before the first colon,
    // NOT_FOUND, selects the not_found code declared below.
    return answered(std::unexpected(Error::not_found("NOT_FOUND: unknown session collaboration operation")));
  });
  // The codes are declared under the prefix itself, with its trailing dot, the same key that
  // add_prefix was given.
  table.answers("session.collaboration.", {ErrorCode::not_found});
}

}  // namespace host::rpc::collaboration_rpc
