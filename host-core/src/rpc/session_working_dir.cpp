#include "rpc/session_working_dir.hpp"

#include "fs/fs.hpp"
#include "scratch/scratch.hpp"
#include "sessions/execution.hpp"

namespace host::rpc {

std::expected<std::optional<std::string>, RpcError> resolve_session_working_dir(state::HostState& state,
                                                                                const std::string& session_id) {
  auto row = state.db.query_optional(
      "SELECT p.path FROM sessions s LEFT JOIN projects p ON p.id = s.project_id WHERE s.id = ?1",
      [](const db::Row& r) { return r.opt_text(0); }, session_id);
  if (!row) return std::unexpected(internal_error(row.error().message));
  if (!*row) return std::unexpected(build_error_from_str(1007, "session not found", "SESSION_NOT_FOUND"));
  if (**row && !(**row)->empty()) return std::optional<std::string>(***row);
  auto scratch = scratch::session_scratch_dir(state.data_dir, session_id);
  if (!scratch) return std::unexpected(internal_error("temporary session has an invalid id"));
  if (auto made = fs::create_dirs(fs::real(), *scratch); !made) return std::unexpected(internal_error(made.error().message));
  return std::optional<std::string>(*scratch);
}

std::expected<std::optional<records::SessionExecution>, RpcError> require_session_execution(
    state::HostState& state, const std::string& session_id) {
  auto exists = state.db.query_optional("SELECT 1 FROM sessions WHERE id = ?1",
                                        [](const db::Row&) { return true; }, session_id);
  if (!exists) return std::unexpected(internal_error(exists.error().message));
  if (!*exists) return std::unexpected(build_error_from_str(1007, "session not found", "SESSION_NOT_FOUND"));
  auto execution = sessions::load_session_execution(state.db, session_id);
  if (!execution) return std::unexpected(internal_error(execution.error().message));
  if (execution->kind != records::SessionExecution::Kind::host) return std::optional<records::SessionExecution>{};
  return std::optional<records::SessionExecution>(*execution);
}

}  // namespace host::rpc
