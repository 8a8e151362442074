#pragma once
// The one writer of the sessions table: every row the host adds, changes or removes goes through
// these, whichever module decides it, so what a row can become is read in one file. They run on
// the caller's connection, inside its transaction when it holds one. A count is the number of
// rows the statement changed; callers that refuse on a stale or missing row decide by it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stores/db/connection.hpp"

namespace host::db::sessions_table {

// ---- new rows

// A session the shell or a scheduled run starts, with every setting it was given.
struct NewSession {
  std::string id, title;
  std::optional<std::int64_t> project_id;
  std::optional<std::string> project_group_id, provider_id, model_id;
  std::string mode, thinking_level, permission_mode;
  std::optional<std::string> vode_mode;
  std::string title_source;
  std::int64_t created_at = 0;
  std::string execution_kind;
  std::optional<std::string> execution_host_key, execution_working_dir;
};
Status insert_new(DbConnection& db, const NewSession& row);

// A session imported with its messages already counted.
struct ImportedSession {
  std::string id, title;
  std::optional<std::int64_t> project_id;
  std::optional<std::string> provider_id, model_id;
  std::string mode;
  std::optional<std::string> thinking_level, source, vode_mode;
  std::int64_t last_seq = 0, created_at = 0, updated_at = 0;
};
Status insert_imported(DbConnection& db, const ImportedSession& row);
// A plugin's imported session: agent mode, thinking off, permission inherited, no model.
Status insert_plugin_import(DbConnection& db, const std::string& id, const std::string& title,
                            std::optional<std::int64_t> project_id, const std::string& source, std::int64_t last_seq,
                            std::int64_t created_at, std::int64_t updated_at);
// A row rebuilt from a transcript that outlived it.
Status insert_recovered(DbConnection& db, const std::string& id, const std::string& title, std::int64_t last_seq,
                        std::int64_t created_at, std::int64_t updated_at);
// The bare row a message index needs when a message arrives for a session that has none.
Status insert_placeholder(DbConnection& db, const std::string& id, std::int64_t now);
// A branch: the source's settings under a new id and title, without its source mark or pin.
// Counts 0 when the source row is missing.
Result<std::int64_t> insert_branch(DbConnection& db, const std::string& id, const std::string& title,
                                   std::int64_t last_seq, std::int64_t created_at, const std::string& source_id);

// ---- the message sequence

// The sequence number the next message takes (last_seq after the step), and updated_at moved
// to `now`; none when the row is missing.
Result<std::optional<std::int64_t>> bump_last_seq(DbConnection& db, std::string_view id, std::int64_t now);
// After the message index was rebuilt with `last_seq` rows.
Result<std::int64_t> set_last_seq(DbConnection& db, std::string_view id, std::int64_t last_seq, std::int64_t now);

// ---- titles

// The user's own title, live or trashed.
Result<std::int64_t> set_manual_title(DbConnection& db, std::string_view id, std::string_view title);
// A live session's title, its source left as it is.
Result<std::int64_t> set_live_title(DbConnection& db, std::string_view id, std::string_view title);
// A generated title over a default one, only while the title is still `expected`.
Result<std::int64_t> set_generated_title(DbConnection& db, std::string_view id, std::string_view expected,
                                         std::string_view title);
// A default title refreshed over `old_title`, only while it is still that default.
Result<std::int64_t> refresh_default_title(DbConnection& db, std::string_view id, std::string_view old_title,
                                           std::string_view title);

// ---- the project

Result<std::int64_t> set_project(DbConnection& db, std::string_view id, std::int64_t project_id, std::int64_t now);
// Every session of project `from` moves to project `to` (two rows of one folder merged).
Status repoint_project(DbConnection& db, std::int64_t from, std::int64_t to);

// ---- mode and settings

// The settings session.configure changes; a none keeps the stored value. vode_mode is set only
// while the session has no message yet, and a live row with messages is then left unchanged.
struct Configuration {
  std::string mode;
  std::optional<std::string> provider_id, model_id, thinking_level, permission_mode, vode_mode;
};
Result<std::int64_t> configure(DbConnection& db, std::string_view id, const Configuration& settings, std::int64_t now);
// Agent mode becomes `kind` (plan or goal), only while turn `turn_id` of the session runs and no
// plan execution of it is queued or running.
Result<std::int64_t> enter_plan_mode(DbConnection& db, const std::string& id, const std::string& turn_id,
                                     const std::string& kind, std::int64_t now);
// Mode `kind` becomes agent with the approved permission mode.
Result<std::int64_t> leave_plan_mode(DbConnection& db, const std::string& id, const std::string& kind,
                                     const std::string& permission_mode, std::int64_t now);
// Goal mode becomes agent once the session's plan execution has finished.
Result<std::int64_t> end_goal_mode(DbConnection& db, const std::string& id, std::int64_t now);
// At start-up: goal mode becomes agent for every session whose plan execution the restart cut off.
Status end_interrupted_goal_modes(DbConnection& db, std::int64_t now);

// ---- the to-do list

// The to-do list's revision after one step; fails when the row is missing.
Result<std::int64_t> bump_todo_revision(DbConnection& db, const std::string& id, std::int64_t now);

// ---- removal

// Only a session of that plugin's imports.
Result<std::int64_t> trash_plugin_import(DbConnection& db, std::string_view id, std::string_view plugin_id,
                                         std::int64_t now);
Result<std::int64_t> delete_plugin_import(DbConnection& db, std::string_view id, std::string_view plugin_id);
// The foreign keys take every row that hangs on the session.
Result<std::int64_t> delete_row(DbConnection& db, std::string_view id);
Status delete_of_group(DbConnection& db, const std::string& group_id);
Status delete_of_folder(DbConnection& db, const std::string& path);

}  // namespace host::db::sessions_table
