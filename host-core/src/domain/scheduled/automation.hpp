#pragma once
// Task automation: the check and merge of a task's settings and schedule into its config
// document, the due planning that the shell drives, the start-up fill of next runs, and the
// project operations of project removal.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/scheduled/task.hpp"

namespace host::scheduled::automation {

inline constexpr std::int64_t kOnTimeMs = 90000;
inline constexpr std::int64_t kCatchUpMs = 21600000;
inline constexpr std::size_t kMaxModelIdChars = 256;

// Why the shell asks for due runs; each names the code a caught-up slot is recorded with.
enum class WakeReason { host_delay, startup, resume };
std::string_view missed_code(WakeReason reason);

// The failures are plain messages.
Status validate_config_input(const Json& patch);
void copy_config_settings(Json& config, const Json& patch);
Status apply_config_patch(Json& config, const Json& patch, std::string_view cadence, std::int64_t now);

Result<std::vector<records::TaskRunTrigger>> plan_due_runs(db::DbConnection& db, std::int64_t now, WakeReason reason);
Status advance_next_run(db::DbConnection& db, std::string_view task_id, std::int64_t now);
Status fill_missing_next_runs(db::DbConnection& db);

Result<std::vector<ScheduledTaskRecord>> tasks_in_project(db::DbConnection& db, std::string_view project_path);
Result<bool> project_has_running_task(db::DbConnection& db, std::string_view project_path);
Status disable_project_tasks(db::DbConnection& db, std::string_view project_path);

}  // namespace host::scheduled::automation
