/*
 * Finds the folder a session works in and whether the session is bound to a host. Both functions
 * report an unknown session as an error, so an empty host binding means a local session.
 */
#include "rpc/session_working_dir.hpp"

#include "fs/fs.hpp"
#include "scratch/scratch.hpp"
#include "sessions/execution.hpp"

namespace host::rpc {

Result<std::optional<std::string>> resolve_session_working_dir(state::HostState& state, const std::string& session_id) {
  // The LEFT JOIN keeps a session without a project as a row with a null path, which tells it
  // apart from no row at all.
  auto row = state.db.query_optional(
      "SELECT p.path FROM sessions s LEFT JOIN projects p ON p.id = s.project_id WHERE s.id = ?1",
      [](const db::Row& r) { return r.opt_text(0); }, session_id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(Error::session_not_found("session not found"));
  // An empty path counts as no project and falls through to the scratch folder.
  if (**row && !(**row)->empty()) return std::optional<std::string>(***row);
  auto scratch = scratch::session_scratch_dir(state.data_dir, session_id);
  if (!scratch) return std::unexpected(Error::internal("temporary session has an invalid id"));
  // The folder is made before its path is returned, so callers can use it at once.
  if (auto made = fs::create_dirs(fs::real(), *scratch); !made) return std::unexpected(Error::internal(made.error().message));
  return std::optional<std::string>(*scratch);
}

Result<std::optional<records::SessionExecution>> require_session_execution(state::HostState& state,
                                                                          const std::string& session_id) {
  auto exists = state.db.query_optional("SELECT 1 FROM sessions WHERE id = ?1",
                                        [](const db::Row&) { return true; }, session_id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return std::unexpected(Error::session_not_found("session not found"));
  auto execution = sessions::load_session_execution(state.db, session_id);
  if (!execution) return std::unexpected(execution.error());
  // Other kinds become an empty optional, so callers need only test for presence.
  if (execution->kind != records::SessionExecution::Kind::host) return std::optional<records::SessionExecution>{};
  return std::optional<records::SessionExecution>(*execution);
}

}  // namespace host::rpc
