#pragma once
// The task_runs table: starting, finishing, stopping and missing runs, with the effects a
// finished run has on its task (failure circuit, the end of a once task) and the next run time.
// Every call takes the read-write connection: the caller holds the HostState lock. It never
// starts the run itself; the shell does, after start_run says which one.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/scheduled/task.hpp"

namespace host::scheduled::runs {

inline constexpr int kFailureCircuit = 3;

struct StartRequest {
  std::string task_id;
  std::string trigger;
  std::optional<std::int64_t> scheduled_for;
  std::string snapshot_json;
  std::int64_t task_revision = 1;
  bool set_next_run = false;                // false: the next run time stays as it is
  std::optional<std::int64_t> next_run_at;  // with set_next_run: none records that no run follows
  bool clear_run_request = false;
};

struct MissedRequest {
  std::string task_id;
  std::int64_t scheduled_for = 0;
  std::string error_code;
  std::optional<std::int64_t> task_revision;
  bool catch_up = false;
};

struct StoppedRun {
  std::string run_id;
  std::optional<std::string> session_id;
};

// None when the task already has a running run (or no longer exists).
Result<std::optional<std::string>> start_run(db::DbConnection& db, const StartRequest& request);
// False when no running run has that id.
Result<bool> finish_run(db::DbConnection& db, std::string_view run_id, std::string_view status,
                        const std::optional<std::string>& error_code);
Result<std::optional<StoppedRun>> stop_running_run(db::DbConnection& db, std::string_view task_id);
// False when the task is unknown or the slot is already recorded as missed.
Result<bool> record_missed_run(db::DbConnection& db, const MissedRequest& request);
Status set_next_run_at(db::DbConnection& db, std::string_view task_id, std::optional<std::int64_t> next);
// The one update of a task's next run time (and its mirror); none also disables the task.
Status write_next_run_at(db::DbConnection& db, std::string_view task_id, std::optional<std::int64_t> next,
                         std::int64_t now);
// At start-up: the runs the previous process left running end "aborted" at `now`.
Status abort_running_runs(db::DbConnection& db, std::int64_t now);
// At start-up: each task keeps its newest 100 runs.
Status trim_runs(db::DbConnection& db);
Result<bool> bind_run_session(db::DbConnection& db, std::string_view run_id, std::string_view session_id);
// Whether the session is live and, when a project path is given, in that project.
Result<bool> session_in_project(db::DbConnection& db, std::string_view session_id,
                                const std::optional<std::string>& project_path);
Result<std::optional<std::string>> find_reusable_session(db::DbConnection& db, std::string_view task_id,
                                                         const std::optional<std::string>& project_path);
Result<std::vector<records::TaskRunRecord>> list_runs(db::DbConnection& db, const std::optional<std::string>& task_id,
                                                      const std::optional<std::string>& status, std::int64_t limit,
                                                      std::int64_t offset);
Result<std::vector<records::TaskRunRecord>> latest_runs(db::DbConnection& db);
Result<bool> has_running_run(db::DbConnection& db, std::string_view task_id);
Result<std::int64_t> query_consecutive_errors(db::DbConnection& db, std::string_view task_id);
// Whether the session drives a running scheduled run.
Result<bool> session_has_running_run(db::DbConnection& db, std::string_view session_id);

Json serialize_task_run(const records::TaskRunRecord& run);

}  // namespace host::scheduled::runs
