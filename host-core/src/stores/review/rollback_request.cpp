/*
 * Answers one rollback request by joining the file rollback to the session's other state. It turns
 * remote sessions away, finds the working folder, runs the rollback with conflict checks on, and
 * only then updates the viewed paths and the tool messages.
 */
#include "stores/review/rollback.hpp"

namespace host::review {

Result<nlohmann::json> rollback_request(const std::string& session_id, const std::string& snapshot_id,
                                        const RollbackRequestContext& ctx) {
  auto remote = ctx.is_remote_session(session_id);
  if (!remote) return std::unexpected(remote.error());
  if (*remote) {
    return std::unexpected(Error::capability_unavailable("remote workspace rollback is unavailable"));
  }
  auto workspace = ctx.working_dir(session_id);
  if (!workspace) return std::unexpected(workspace.error());

  auto entry = rollback_snapshot(ctx.data_dir, session_id, snapshot_id, *workspace, true, *ctx.fs);
  if (!entry) return std::unexpected(std::move(entry.error()).as_internal());
  // An earlier call may have restored the file and then failed to update the messages. Letting
  // already_rolled_back through means that repeating the request completes those steps.
  if (entry->status == RollbackStatus::rolled_back || entry->status == RollbackStatus::already_rolled_back) {
    if (*workspace) {
      std::string path = **workspace + "/" + entry->path;
      for (auto& c : path) {
        if (c == '\\') c = '/';
      }
      ctx.forget_viewed_path(session_id, path);
    }
    // Both accepted outcomes store the status rolled_back, so a repeated request does not put a
    // different word in the messages.
    auto updated = ctx.update_snapshot_tool_status(session_id, entry->message_id, snapshot_id,
                                                   std::string(to_text(RollbackStatus::rolled_back)));
    if (!updated) return std::unexpected(std::move(updated.error()).as_internal());
  }
  return serialize_rollback_entry(*entry);
}

}  // namespace host::review
