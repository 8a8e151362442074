#pragma once
// Session rows: listing and reading summaries, renaming, moving to another project,
// deleting with the session's files, and the small reads the rest of the host uses.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "stores/db/connection.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "core/error/error.hpp"
#include "core/records/sessions.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/summary.hpp"

namespace host::sessions {

// Newest change first.
Result<std::vector<records::SessionSummary>> list_sessions(db::DbConnection& db);
// The {"sessions": [...]} answer of session.list, as encoded text (records::encoded_text),
// written row by row: neither the rows nor their values are ever all held at once. The
// sessions in `hidden` are left out.
Result<nlohmann::json> encode_session_list_answer(db::DbConnection& db, const std::set<std::string>& hidden);
// The ids list_sessions would give, without building a summary for each.
Result<std::vector<std::string>> list_live_session_ids(db::DbConnection& db);
// None for an unknown or deleted session.
Result<std::optional<records::SessionSummary>> get_session_summary(db::DbConnection& db, std::string_view id);
// The same, the row's times written through `times` (see read_summary_row).
Result<std::optional<records::SessionSummary>> get_session_summary(db::DbConnection& db, std::string_view id,
                                                                   RowTimes& times);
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

// The session's files: cache entry, transcript files, scratch folder and review snapshots.
// Fails when the transcript is still there afterwards.
Status remove_session_files_checked(StoreContext& ctx, const std::string& id);

// The same removal for many sessions, for the project-group store that deletes their rows:
// every session is tried, the first failure is the result.
class SessionFiles final : public db::project_groups::SessionFileRemoval {
 public:
  explicit SessionFiles(StoreContext& ctx) : ctx_(ctx) {}
  Status remove(const std::vector<std::string>& session_ids) override;

 private:
  StoreContext& ctx_;
};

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
