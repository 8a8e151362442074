/*
 * Opens database files in various states and checks what the open makes of them: a complete schema
 * for a new file, no change for a current one, and a refusal for files it can't place. Most tests
 * prepare a file through raw, open it with open_ok or repositories::open_database, and look at it
 * again on a separate plain connection. Blocks close one connection before the next opens the same
 * file. The two name sets below are compared whole, so a schema change that adds or drops a table
 * or index must be repeated in them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "stores/db/database.hpp"
#include "db_test_util.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::db {
namespace {

using host::test::read_all;
using host::test::TempDir;
using test::names;
using test::open_ok;
using test::raw;
using test::scalar;

// An FTS5 table that stored its own text would bring a messages_fts_content table as well; its
// absence from this list is part of what is checked.
const std::set<std::string> kTables = {
    "kv", "projects", "providers", "models", "sessions", "session_todo", "session_import_origins", "turns",
    "turn_queue", "messages", "artifacts", "message_revisions", "scheduled_tasks", "task_runs", "secrets_meta",
    "audit_log", "import_jobs", "import_job_items", "import_object_origins", "plan_approvals",
    "rc_ingress_environments", "rc_ingress_bindings", "rc_ingress_inbox", "rc_ingress_deliveries",
    "rc_ingress_environment_inbox", "rc_ingress_timeline", "rc_ingress_management", "chat_session_input_receipts",
    "session_collaboration_links", "session_collaboration_messages", "side_chats", "skill_evolution_attempts",
    "skill_evolution_suggestions", "notifications", "turn_state_revisions", "turn_change_sets",
    "turn_change_set_files", "session_goal",
    // the full-text table and the shadow tables FTS5 keeps for it
    "messages_fts", "messages_fts_data", "messages_fts_idx", "messages_fts_docsize", "messages_fts_config"};

// Holds the named indexes; those SQLite makes by itself for UNIQUE and PRIMARY KEY constraints are
// not listed.
const std::set<std::string> kIndexes = {
    "idx_providers_owner", "idx_sessions_updated_id", "idx_sessions_project", "idx_sessions_vode_mode",
    "idx_sessions_deleted", "idx_sessions_execution_host", "idx_session_todo_active",
    "idx_session_import_origins_plugin", "idx_turns_session", "idx_turns_ended_at", "idx_turns_one_running_session",
    "idx_turn_queue_session", "idx_turn_queue_idempotency", "idx_messages_created", "idx_messages_session_created",
    "idx_artifacts_time", "idx_message_revisions_root", "idx_task_runs", "idx_task_runs_status",
    "idx_task_runs_one_running", "idx_task_runs_missed", "idx_scheduled_tasks_due", "idx_scheduled_tasks_requested",
    "idx_scheduled_tasks_merged_session", "idx_audit_ts", "idx_audit_session", "idx_import_jobs_request",
    "idx_import_jobs_source_created", "idx_import_jobs_active", "idx_import_job_items_status",
    "idx_import_origins_target", "idx_import_origins_job", "idx_plan_approvals_session", "idx_plan_approvals_pending",
    "idx_plan_approvals_one_pending_session", "idx_plan_approvals_execution_queue", "idx_plan_approvals_execution_id",
    "idx_rc_ingress_bindings_remote", "idx_rc_ingress_timeline_position", "idx_rc_ingress_timeline_turn",
    "idx_session_collaboration_creator", "idx_session_collaboration_target", "idx_session_collaboration_source",
    "idx_session_collaboration_turn", "idx_session_collaboration_receipt", "idx_side_chats_owner",
    "idx_side_chats_open", "skill_evolution_active_target_idx", "skill_evolution_source_idx",
    "skill_evolution_restore_idx", "skill_evolution_visible_idx", "skill_evolution_expiry_idx",
    "skill_evolution_cleanup_idx", "skill_evolution_attempt_reference_idx", "idx_notifications_turn",
    "idx_notifications_subject", "idx_notifications_created", "idx_notifications_unread", "idx_notifications_state",
    "idx_turn_state_revisions_turn", "idx_turn_change_sets_session", "idx_session_goal_turn",
    // added by the start-up housekeeping
    "idx_task_runs_session"};

TEST(OpenDatabase, FreshFileGetsTheWholeSchemaAtVersion35) {
  TempDir dir;
  // The data folder does not exist yet, so the open has to create it.
  const auto path = dir / "data/kiv.sqlite";
  {
    auto db = open_ok(path);
    EXPECT_EQ(db.folder(), dir / "data");
  }
  auto db = raw(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 35);
  // 2 is incremental auto-vacuum. Like the WAL mode below, it is stored in the file, so a plain
  // connection can see it.
  EXPECT_EQ(scalar(db, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(test::text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(names(db, "table"), kTables);
  // A name listed twice would vanish silently in the set; the count catches that and has to be
  // raised along with each new index.
  EXPECT_EQ(kIndexes.size(), 63u);
  EXPECT_EQ(names(db, "index"), kIndexes);
  EXPECT_EQ(names(db, "trigger"), (std::set<std::string>{"messages_ai", "messages_ad", "messages_au"}));
  EXPECT_NE(test::text(db, "SELECT sql FROM sqlite_master WHERE name = 'messages_fts'").find("fts5"),
            std::string::npos);
  // A new file has nothing to preserve, so no backup may appear beside it.
  for (auto& e : std::filesystem::directory_iterator(dir / "data")) {
    EXPECT_EQ(e.path().string().find(".bak"), std::string::npos) << e.path();
  }
}

TEST(OpenDatabase, ConnectionSettingsAreApplied) {
  TempDir dir;
  // These settings belong mostly to a connection and not to the file, so they are read on the
  // opened connection itself; a second one from raw would show its own values.
  auto db = open_ok(dir / "kiv.sqlite");
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  // In milliseconds, so a locked database is waited on for five seconds.
  EXPECT_EQ(scalar(db, "PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(scalar(db, "PRAGMA synchronous"), 1);
  EXPECT_EQ(scalar(db, "PRAGMA temp_store"), 2);
  // A negative size counts KiB instead of pages: 16000 KiB, whatever the page size.
  EXPECT_EQ(scalar(db, "PRAGMA cache_size"), -16000);
  EXPECT_EQ(scalar(db, "PRAGMA trusted_schema"), 1);
}

TEST(OpenDatabase, ReopeningACurrentFileChangesNothing) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  { open_ok(path); }
  // Declared outside the block so that the text outlives the connection it was read from.
  std::string before;
  {
    auto db = raw(path);
    // Entries without SQL text, such as automatic indexes, turn the whole concatenation into NULL,
    // which group_concat skips.
    before = test::text(db, "SELECT group_concat(name || ':' || sql, '|') FROM sqlite_master ORDER BY name");
  }
  { open_ok(path); }
  auto db = raw(path);
  EXPECT_EQ(test::text(db, "SELECT group_concat(name || ':' || sql, '|') FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 35);
}

TEST(OpenDatabase, PathWithoutFolderOpensInTheWorkingFolder) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  // The working folder belongs to the whole process, so the old one is kept and restored below;
  // otherwise later tests would run in this temporary folder.
  std::filesystem::current_path(dir.path());
  {
    auto db = open_ok("kiv.sqlite");
    // A bare file name has no folder part, and the connection reports "." rather than an empty
    // string.
    EXPECT_EQ(db.folder(), ".");
  }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir / "kiv.sqlite"));
}

// Read as a URI, "file:data/kiv.sqlite" would lead to data/kiv.sqlite. The name must instead be
// taken literally, with "file:data" as the folder.
TEST(OpenDatabase, FolderNamedLikeAUriIsAPlainFolder) {
  TempDir dir;
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  { open_ok("file:data/kiv.sqlite"); }
  // Migration backups are opened by name too.
  {
    auto db = raw("file:data/kiv.sqlite");
    // Takes the file back to version 34 by removing the column the last step adds, so that the
    // next open has to migrate and write a backup.
    test::exec(db, "ALTER TABLE plan_approvals DROP COLUMN target_mode; PRAGMA user_version = 34;");
  }
  { open_ok("file:data/kiv.sqlite"); }
  std::filesystem::current_path(old);
  EXPECT_TRUE(std::filesystem::exists(dir / "file:data/kiv.sqlite"));
  EXPECT_TRUE(std::filesystem::exists(dir / "file:data/kiv.sqlite.v34.bak"));
}

TEST(OpenDatabase, RefusesTablesWithoutVersionAndLeavesTheFileAlone) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  {
    auto db = raw(path);
    test::exec(db, "CREATE TABLE mine (x); INSERT INTO mine VALUES (42);");
  }
  // Taken after the connection has closed, so that its own writes are finished before the bytes
  // are compared.
  const auto bytes = read_all(path);
  auto db = repositories::open_database(path, startup_services::owner_open_options());
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().chain(), "database " + path + " has tables but no schema version; refusing to touch it");
  // Comparing inside EXPECT_TRUE keeps the binary content of both files out of the failure output,
  // which EXPECT_EQ would print.
  EXPECT_TRUE(read_all(path) == bytes) << "the refused file was modified";
  auto check = raw(path);
  EXPECT_EQ(scalar(check, "SELECT x FROM mine"), 42);
}

TEST(OpenDatabase, RefusesVersionsItDoesNotKnow) {
  // 36 is the first version above the supported one, 1000 lies far beyond it, and -1 receives the
  // same message.
  for (std::int64_t v : {36, 1000, -1}) {
    TempDir dir;
    const auto path = dir / "kiv.sqlite";
    {
      auto db = raw(path);
      test::exec(db, "CREATE TABLE mine (x); PRAGMA user_version = " + std::to_string(v) + ";");
    }
    auto db = repositories::open_database(path, startup_services::owner_open_options());
    ASSERT_FALSE(db.has_value()) << v;
    EXPECT_EQ(db.error().chain(), "database schema version " + std::to_string(v) + " is newer than supported 35");
  }
}

TEST(OpenDatabase, FailedFreshSchemaLeavesAFileTheNextOpenTreatsAsNew) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  {
    // A view is no table, so the file counts as new, but it takes the name the first table needs.
    auto db = raw(path);
    test::exec(db, "CREATE VIEW kv AS SELECT 1 AS x;");
  }
  auto failed = repositories::open_database(path, startup_services::owner_open_options());
  ASSERT_FALSE(failed.has_value());
  {
    auto db = raw(path);
    // Version 0 with no tables is what counts as new. Had some tables stayed behind at version 0,
    // the next open would refuse the file, as in RefusesTablesWithoutVersionAndLeavesTheFileAlone.
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 0);
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'"), 0);
    test::exec(db, "DROP VIEW kv;");
  }
  auto db = open_ok(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 35);
}

TEST(OpenDatabase, DroppedSkillEvolutionTablesComeBackWithoutBackup) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  {
    auto db = open_ok(path);
    // Dropping the tables takes their indexes along, while the version stays at 35, so no
    // migration step runs on the next open.
    test::exec(db, "DROP TABLE skill_evolution_suggestions; DROP TABLE skill_evolution_attempts;");
  }
  auto db = open_ok(path);
  // Nine entries are the two tables and their seven named indexes.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'skill_evolution%'"), 9);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 35);
  EXPECT_FALSE(std::filesystem::exists(dir / "kiv.sqlite.v35.bak"));
}

TEST(OpenDatabase, FoldersThatCannotBeMadeFailTheOpen) {
  TempDir dir;
  host::test::write_all(dir / "blocker", "a file where a folder should be");
  // The parent "blocker" is a regular file, so the folder "sub" can't be created below it and the
  // open must return an error.
  auto db = repositories::open_database(dir / "blocker/sub/kiv.sqlite", startup_services::owner_open_options());
  EXPECT_FALSE(db.has_value());
}

}  // namespace
}  // namespace host::db
