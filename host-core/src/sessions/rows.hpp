#pragma once
// Session rows: listing and reading summaries, renaming, moving to another project,
// deleting with the session's files, and the small reads the rest of the host uses.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"
#include "error/error.hpp"
#include "records/sessions.hpp"
#include "sessions/message_index.hpp"

namespace host::sessions {

// Newest change first.
Result<std::vector<records::SessionSummary>> list_sessions(db::DbConnection& db);
// None for an unknown or deleted session.
Result<std::optional<records::SessionSummary>> get_session_summary(db::DbConnection& db, std::string_view id);
// Every row, deleted ones too.
Result<std::int64_t> count_sessions(db::DbConnection& db);

// Stores the checked title with source "manual"; false when no row has the id.
Result<bool> rename_session(db::DbConnection& db, std::string_view id, std::string_view title);

struct MoveOutcome {
  enum class Kind { moved, not_found, running };
  Kind kind = Kind::not_found;
  std::optional<records::SessionSummary> summary;  // moved only
};
Result<MoveOutcome> move_session_project(db::DbConnection& db, std::string_view id, const std::string& project_path);

// Removes what a session keeps on disk beyond its transcript files (scratch folder, review
// snapshots). The host installs it at start-up; the modules that own those folders sit
// above the session store.
using SessionFileCleanup = std::function<void(const std::string& data_dir, const std::string& session_id)>;
SessionFileCleanup& session_file_cleanup();

// The session's files: cache entry, transcript files, then the installed cleanup. Fails when
// the transcript is still there afterwards.
Status remove_session_files_checked(StoreContext& ctx, const std::string& id);

// Files first, then the row, so a failed removal never leaves files without a row that a
// later start-up would bring back as a session. False for an id without a row (no file
// is touched then).
Result<bool> delete_session(StoreContext& ctx, const std::string& id);

// The normalised mode; none without a row.
Result<std::optional<std::string>> get_session_mode(db::DbConnection& db, std::string_view id);
Result<bool> live_session_exists(db::DbConnection& db, std::string_view id);
// The stored permission mode of any row (deleted too); none without a row.
Result<std::optional<std::string>> get_permission_mode(db::DbConnection& db, std::string_view id);
Result<bool> has_running_turn(db::DbConnection& db, std::string_view id);

}  // namespace host::sessions
