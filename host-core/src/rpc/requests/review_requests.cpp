/*
 * Registers review.rollback and connects the review store's rollback to the rest of the host. The
 * handler fills a context with the data folder and four callbacks, through which rollback_request
 * asks about the session, finds its working folder, drops an edit view and updates the stored tool
 * status. The callbacks use HostState directly and rely on the lock that the handler's caller
 * holds.
 */
#include "rpc/requests/review_requests.hpp"

#include "core/records/review.hpp"
#include "stores/review/rollback.hpp"
#include "rpc/pipeline/session_lookups.hpp"
#include "domain/sessions/message_page.hpp"
#include "tools/hashline/view_state.hpp"
#include "stores/transcripts/session_id.hpp"

namespace host::rpc::review_rpc {
namespace {

struct RollbackParams {
  std::string session_id;
  std::string snapshot_id;
};

}  // namespace
}  // namespace host::rpc::review_rpc

namespace host::records {

template <>
struct RecordTraits<rpc::review_rpc::RollbackParams> {
  using R = rpc::review_rpc::RollbackParams;
  static constexpr std::string_view name = "RollbackParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("snapshotId", &R::snapshot_id),
  };
};

}  // namespace host::records

namespace host::rpc::review_rpc {
namespace {

// The whole rollback runs under one hold of the lock, so the file, the edit views and the
// stored messages change together.
Reply review_rollback(state::HostState& host, const RollbackParams& p) REQUIRES(host_state_lock) {
  // The callbacks capture host by reference and run during the call at the end of this function;
  // the context must not be kept beyond it.
  review::RollbackRequestContext rc;
  rc.data_dir = host.data_dir;
  // The callbacks run inside rollback_request, under this hold of the lock.
  rc.is_remote_session = [&host](const std::string& id) REQUIRES(host_state_lock) -> Result<bool> {
    // A malformed id is refused here, but an empty one is let through to the session lookup, whose
    // error then becomes the answer.
    if (auto ok = transcripts::check_session_id(id); !ok && !id.empty()) return std::unexpected(ok.error());
    auto binding = require_session_execution(host, id);
    if (!binding) return std::unexpected(binding.error());
    // Asks the optional inside the result, not the result itself: a session without a binding
    // gives false. Writing binding.has_value() would be true here for every session.
    return binding->has_value();
  };
  rc.working_dir = [&host](const std::string& id) REQUIRES(host_state_lock) {
    return resolve_session_working_dir(host, id);
  };
  rc.forget_viewed_path = [&host](const std::string& id, const std::string& path) {
    // Without an edit view state there is nothing to forget, and the rollback goes on.
    if (host.edit_view_state) tools::hashline::forget_viewed_path(*host.edit_view_state, id, path);
  };
  rc.update_snapshot_tool_status = [&host](const std::string& id, const std::string& message_id,
                                           const std::string& snapshot_id, const std::string& status)
                                           REQUIRES(host_state_lock) -> Status {
    sessions::StoreContext store{host.db, host.data_dir};
    auto updated = sessions::update_snapshot_tool_status(store, id, message_id, snapshot_id, status);
    // Only a failure is passed back; the value of a successful update is dropped.
    if (!updated) return std::unexpected(updated.error());
    return {};
  };
  return review::rollback_request(p.session_id, p.snapshot_id, rc);
}

}  // namespace

// The default options matter: review_rollback requires the HostState lock and does not take it
// itself.
void register_review_methods(MethodTable& table) {
  table.add<RollbackParams, records::RollbackResult>(
      "review.rollback", {}, [](Call& call, const RollbackParams& p) { return review_rollback(call.host(), p); });
  // An unknown or unusable snapshot id fails the rollback itself, answered as INTERNAL.
  table.answers("review.rollback", {ErrorCode::invalid_params, ErrorCode::session_not_found,
                                    ErrorCode::capability_unavailable, ErrorCode::internal});
}

}  // namespace host::rpc::review_rpc
