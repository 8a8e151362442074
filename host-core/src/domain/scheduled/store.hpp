#pragma once
// The scheduled_tasks table: list, read, create, import, delete, run requests, pauses and
// the queries of the due planning. Every call runs under the HostState lock.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/scheduled/task.hpp"

namespace host::scheduled {

Result<std::vector<ScheduledTaskRecord>> list_tasks(db::DbConnection& db);
// list_tasks without the times that stay on this device (task_definition_from_row).
Result<std::vector<ScheduledTaskRecord>> list_task_definitions(db::DbConnection& db);
Result<std::optional<ScheduledTaskRecord>> get_task(db::DbConnection& db, std::string_view id);
// Fails "SCHEDULE_TASK_LIMIT" at 50 tasks that are not archived, or with the config check's message.
Result<ScheduledTaskRecord> create_task(db::DbConnection& db, const Json& input);
// Items without a text id and prompt are skipped; an id already stored is left alone.
Result<std::int64_t> import_tasks(db::DbConnection& db, const std::vector<Json>& items);
// Fails "cannot delete a running task"; false for an unknown id.
Result<bool> delete_task(db::DbConnection& db, std::string_view id);
// None when the task is unknown, disabled, archived or paused.
Result<std::optional<ScheduledTaskRecord>> request_run(db::DbConnection& db, std::string_view id);
// True when the task was enabled and is now paused with `reason`.
Result<bool> pause_task(db::DbConnection& db, std::string_view id, std::string_view reason);
// The session a merged task's runs write to. Fails when another task holds that session.
Status set_merged_session(db::DbConnection& db, std::string_view id, std::string_view session_id);
Result<std::vector<ScheduledTaskRecord>> list_due_tasks(db::DbConnection& db, std::int64_t now);
// Task id and request time, oldest request first.
Result<std::vector<std::pair<std::string, std::int64_t>>> list_requested_runs(db::DbConnection& db);
Result<std::int64_t> query_active_task_count(db::DbConnection& db);
// At start-up: a merged session that is gone or trashed is no longer the task's.
Status clear_stale_merged_sessions(db::DbConnection& db);
// The project-path repair merged project `from` into `to`.
Status move_tasks_to_project(db::DbConnection& db, std::int64_t from, std::int64_t to);
// Every task whose config is `old_json` takes `new_json`: the data folder's relocation.
Status relocate_task_config(db::DbConnection& db, const std::string& old_json, const std::string& new_json);

}  // namespace host::scheduled
