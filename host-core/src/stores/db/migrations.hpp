#pragma once
// The migration ladder from schema 7 to 35, the verified backup before each step, the archive
// of files too old to migrate, and the start-up housekeeping.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/database.hpp"
#include "core/fs/fs.hpp"

namespace host::db::migrations {

// Everything a step needs besides the connection.
struct StepContext {
  std::string db_path;
  fs::Filesystem* fs = nullptr;
  const HousekeepingHooks* services = nullptr;
};

// "<path without extension>.sqlite.v<N>.bak"
std::string backup_path_for(const std::string& db_path, std::int64_t version);

// Checkpoints, copies the file to "<backup>.tmp", checks version and integrity of the copy, then
// installs it as the backup of `version`. Gives the backup's path.
Result<std::string> backup_before_migration(DbConnection& db, const std::string& db_path, std::int64_t version,
                                            fs::Filesystem& fs);

// Moves a file of version 1..6 aside as "<...>.sqlite.v6.bak". When the checkpoint before it did
// not merge the log, the -wal and -shm files move beside the archive instead of being deleted.
Status archive_pre_v7_database(const std::string& db_path, std::int64_t version, bool wal_merged,
                               fs::Filesystem& fs);

// Runs the steps from `version` (7..34) up to 35.
Status run_ladder(DbConnection& db, std::int64_t version, const StepContext& ctx);
// Runs the steps still due from the stored version (15..34) and repairs the skill-evolution tables.
Status walk(DbConnection& db, const StepContext& ctx);

// One step, from its from-version; fails for a version without a step.
Status run_step(DbConnection& db, std::int64_t from_version, const StepContext& ctx);

Status add_column_if_missing(DbConnection& db, std::string_view table, std::string_view column,
                             std::string_view definition);
Result<bool> column_exists(DbConnection& db, std::string_view table, std::string_view column);
Result<bool> table_exists(DbConnection& db, std::string_view table);

// Rewrites of retired values (old databases).
Status migrate_mode_field(nlohmann::json& doc, const std::string& member, const std::string& label);
Status migrate_app_settings(DbConnection& db, const std::vector<std::string>& shell_ids);
Status migrate_scheduled_task_modes(DbConnection& db);
Status check_session_modes(DbConnection& db);
Status backfill_next_run_at(DbConnection& db);

// Settles what the previous process left unfinished, trims the logs, repairs project paths.
Status run_startup_housekeeping(DbConnection& db, const HousekeepingHooks& services);
Status normalize_windows_project_paths(DbConnection& db, const HousekeepingHooks& services);

}  // namespace host::db::migrations
