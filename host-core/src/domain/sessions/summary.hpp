#pragma once
// The session list row: the one select that feeds it, the row reader and its JSON form.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/sessions.hpp"

namespace host::sessions {

// Every live session, one row each; callers append " AND s.id = ?1" or an ORDER BY.
inline constexpr db::SqlPiece kSummarySelect =
    "SELECT s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode, s.thinking_level, "
    "s.permission_mode, s.updated_at, s.created_at, s.vode_mode, "
    "EXISTS (SELECT 1 FROM task_runs r WHERE r.session_id = s.id) AS scheduled_run, "
    "EXISTS (SELECT 1 FROM side_chats sc WHERE sc.side_chat_id = s.id) AS side_chat, "
    "s.project_group_id, s.execution_kind, s.execution_host_key, s.execution_working_dir "
    "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id WHERE s.deleted_at IS NULL";

// The texts of a row's two times and the milliseconds they stand for, kept from one read to
// the next: a row with the same milliseconds takes the texts instead of writing them again.
struct RowTimes {
  std::optional<std::int64_t> updated_ms, created_ms;
  std::string updated, created;
};

// A row of kSummarySelect; a column of another type than expected fails the read. `times`,
// when given, lends its texts and keeps those of this row.
Result<records::SessionSummary> read_summary_row(const db::Row& row, RowTimes* times = nullptr);

// The summary as the shell gets it: projectPath, modelId and providerId always (null when
// none); projectGroupId, execution and vodeMode only when set.
nlohmann::json serialize_session_summary(const records::SessionSummary& summary);

// The summary with "remoteWorkspace" {hostKey, path} added for a session bound to a host.
nlohmann::json session_value(const records::SessionSummary& summary);
void add_remote_workspace(nlohmann::json& session);

Result<records::SessionSummary> deserialize_session_summary(const nlohmann::json& value);

}  // namespace host::sessions
