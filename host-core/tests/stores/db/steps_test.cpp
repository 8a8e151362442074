/*
 * Runs single migration steps on databases built at an older schema version and checks what each
 * leaves behind. A table of StepCase values drives one parameterised test: it builds a file at the
 * starting version, seeds it, runs one step and compares query results, or the error text where
 * the step must refuse. Two plain tests cover helpers beside the steps: one adds a column only
 * when it is missing, the other cuts column and index definitions out of the current schema text.
 */
#include <gtest/gtest.h>

#include "stores/db/migrations.hpp"
#include "stores/db/schema.hpp"
#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace host::db {
namespace {

using host::test::TempDir;

// The result is compared as text, so a number is expected as "1". Several rows are folded into one
// value, for example with group_concat.
struct Check {
  // Times taken from the clock can't be foreseen, so such a query compares them, as in updated_at
  // > 5, and expects "1".
  const char* sql;  // one value
  const char* expected;
};

struct StepCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // The step run is the one that starts at this version, and it may cover more than one: from 7 it
  // ends at 8, but from 8 it ends at 15.
  int from;
  // Besides adding rows, a seed may change the tables to show that the step copes: it adds a
  // turn_queue column beforehand, drops that table, or leaves a stray notifications_v28 where the
  // step might want the name.
  const char* seed;  // runs once the file is at `from`
  // Compared after the step, whether it succeeded or not. Many checks show that a value already
  // present wins over one the step would fill in: of two running turns, t1 gets TURN_ABORTED and a
  // new end time, while t2 keeps its code 'OLD' and its end at 77. A missing expiry is derived
  // instead: an approval created at 1000 expires at 1801000, which is 1800000 later.
  std::vector<Check> checks;
  const char* error = nullptr;  // the step fails with this text
};

// Holds no state, since the test body builds a separate file for each case.
class Step : public ::testing::TestWithParam<StepCase> {};

// Runs the one step from `from` (without the housekeeping of a full open, which would settle rows again).
TEST_P(Step, ChangesWhatItShould) {
  const auto& c = GetParam();
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  // The seed is tied to the version c.from, so its SQL can use only the tables and columns of that
  // version.
  test::make_database_at(path, c.from, {{c.from, c.seed}});
  auto db = test::raw(path);
  // SQLite keeps this setting per connection, so it is set on the one that runs the step. The
  // rebuild of sessions from 18 depends on it: with keys enforced, dropping a table first deletes
  // its rows, which can reach the messages and turns that refer to them. That case also checks
  // that enforcement is on again afterwards.
  test::exec(db, "PRAGMA foreign_keys = ON;");
  // The default shell in the settings is judged with this list: 'git-bash' is accepted, and
  // 'bash', which is not in it, is refused as unavailable. 'posix' gets another message, for an
  // unknown ID.
  HousekeepingHooks services;
  // The choices the command-shell discovery offers, installed or not.
  services.command_shell_ids = [] { return std::vector<std::string>{"windows-powershell", "windows-pwsh", "cmd", "git-bash"}; };
  // Takes the address of `services`, which must therefore outlive the step.
  migrations::StepContext ctx{path, &fs::real(), &services};
  auto st = migrations::run_step(db, c.from, ctx);
  if (c.error) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().chain(), c.error);
    // A refused step must leave the version where it was, or the file would claim a schema it did
    // not reach.
    EXPECT_EQ(test::scalar(db, "PRAGMA user_version"), c.from);
  } else {
    ASSERT_TRUE(st.has_value()) << st.error().chain();
  }
  // For example, the step from 27 gives every old turn revision 1, at its end time or, without
  // one, its start: t1 ended at 50 and t2 only started at 20, hence "t1:1:50 t2:1:20". The
  // resolved notification of the same case comes back open, with its updated_at set to its
  // creation time 40.
  for (const auto& check : c.checks) EXPECT_EQ(test::text(db, check.sql), check.expected) << check.sql;
}

// The case from 30 shows how conflicts are settled. Three runs of task a are marked running: r3,
// started last, stays, r1 is aborted with SCHEDULE_RUN_INTERRUPTED, and r2 is aborted but keeps
// its own code and end time. Tasks a and b share merged session m; b keeps it, while a loses it
// and gets a new updated_at. A nextRunAt is copied to its column only if it is a number: 12345 is,
// "soon" is not, and a config that is no JSON leaves the column null without failing the step.
INSTANTIATE_TEST_SUITE_P(
    Cases, Step,
    ::testing::Values(
        StepCase{"ChatSessionsAndSettingsBecomePlan", 7,
                 "INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s1', 'chat', 1, 1), "
                 "('s2', 'goal', 1, 1);"
                 "INSERT INTO kv VALUES ('app', 'app', '{\"defaultMode\":\"chat\",\"planApprovalPermissionMode\":\"ask\","
                 "\"defaultCommandShell\":\"git-bash\",\"theme\":\"dark\"}', 5);"
                 "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES "
                 "('t1', 'a', 'p', '{\"mode\":\"chat\",\"x\":1}', 1, 1), ('t2', 'b', 'p', '{\"x\":2}', 1, 1);",
                 {{"PRAGMA user_version", "8"},
                  {"SELECT group_concat(mode, ',') FROM (SELECT mode FROM sessions ORDER BY id)", "plan,goal"},
                  {"SELECT value_json FROM kv WHERE ns = 'app'",
                   "{\"defaultCommandShell\":\"git-bash\",\"defaultMode\":\"plan\",\"theme\":\"dark\"}"},
                  {"SELECT updated_at > 5 FROM kv WHERE ns = 'app'", "1"},
                  {"SELECT config_json FROM scheduled_tasks WHERE id = 't1'", "{\"mode\":\"plan\",\"x\":1}"},
                  {"SELECT updated_at FROM scheduled_tasks WHERE id = 't2'", "1"},
                  {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'plan_approvals'", "1"}}},
        StepCase{"SettingsAlreadyCurrentAreNotWritten", 7,
                 "INSERT INTO kv VALUES ('app', 'app', '{\"defaultMode\":\"agent\",\"defaultCommandShell\":\"git-bash\"}', 5);",
                 {{"SELECT updated_at FROM kv WHERE ns = 'app'", "5"}}},
        StepCase{"SessionModeOutsideTheSetStops", 7,
                 "INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s1', 'edit', 1, 1);",
                 {},
                 "session 's1' has invalid mode 'edit'; expected 'agent', 'plan' or 'goal'"},
        StepCase{"NullShellStops", 7, "INSERT INTO kv VALUES ('app', 'app', '{\"defaultCommandShell\":null}', 5);", {},
                 "app settings defaultCommandShell must be a string"},
        StepCase{"UnknownShellStops", 7, "INSERT INTO kv VALUES ('app', 'app', '{\"defaultCommandShell\":\"posix\"}', 5);",
                 {}, "app settings defaultCommandShell has unknown shell ID 'posix'"},
        StepCase{"ShellThatIsNoChoiceStops", 7,
                 "INSERT INTO kv VALUES ('app', 'app', '{\"defaultCommandShell\":\"bash\"}', 5);", {},
                 "app settings defaultCommandShell 'bash' is unavailable on this platform"},
        StepCase{"NonStringModeStops", 7, "INSERT INTO kv VALUES ('app', 'app', '{\"defaultMode\":3}', 5);", {},
                 "app settings.defaultMode must be the string 'agent', 'plan' or 'goal'"},
        StepCase{"MalformedSettingsStop", 7, "INSERT INTO kv VALUES ('app', 'app', '{oops', 5);", {},
                 "app settings JSON is malformed during migration: key must be a string at line 1 column 2"},
        StepCase{"TaskConfigThatIsNoObjectStops", 7,
                 "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES "
                 "('t9', 'a', 'p', '[]', 1, 1);",
                 {}, "scheduled task 't9' config_json must be an object"},
        StepCase{"TaskModeOutsideTheSetStops", 7,
                 "INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at) VALUES "
                 "('t1', 'a', 'p', '{\"mode\":\"x\"}', 1, 1);",
                 {}, "scheduled task 't1' config_json.mode has invalid mode 'x'; expected 'agent', 'plan' or 'goal'"},
        StepCase{"PendingApprovalsOfV8AreInterrupted", 8,
                 "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
                 "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, "
                 "created_at, resolved_at) VALUES ('p1', 's1', 't', 'c1', '{}', 'pending', 100, NULL), "
                 "('p2', 's1', 't', 'c2', '{}', 'approved', 200, NULL), ('p3', 's1', 't', 'c3', '{}', 'rejected', 300, 350);",
                 {{"PRAGMA user_version", "15"},
                  {"SELECT status || ',' || version || ',' || error_code || ',' || kind || ',[' || title || question || ']' "
                   "FROM plan_approvals WHERE request_id = 'p1'",
                   "interrupted,2,PLAN_APPROVAL_INTERRUPTED,plan,[]"},
                  {"SELECT updated_at = resolved_at AND updated_at > 1000 FROM plan_approvals WHERE request_id = 'p1'",
                   "1"},
                  {"SELECT status || ',' || version || ',' || updated_at FROM plan_approvals WHERE request_id = 'p2'",
                   "approved,1,200"},
                  {"SELECT updated_at FROM plan_approvals WHERE request_id = 'p3'", "350"},
                  {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'plan_approvals_v8'", "0"}}},
        StepCase{"RunningTurnsOfV9AreAborted", 9,
                 "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
                 "INSERT INTO turns (id, session_id, status, error_code, started_at, ended_at) VALUES "
                 "('t1', 's1', 'running', NULL, 10, NULL), ('t2', 's1', 'running', 'OLD', 10, 77);"
                 "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, "
                 "created_at, updated_at, expires_at) VALUES ('p1', 's1', 't', 'c1', '{}', 'pending', 1000, 1, NULL);",
                 {{"SELECT group_concat(status || ',' || error_code, ';') FROM turns ORDER BY id",
                   "aborted,TURN_ABORTED;aborted,OLD"},
                  {"SELECT ended_at > 1000 FROM turns WHERE id = 't1'", "1"},
                  {"SELECT ended_at FROM turns WHERE id = 't2'", "77"},
                  {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_turns_one_running_session'", "1"},
                  {"SELECT expires_at FROM plan_approvals", "1801000"},
                  {"SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'a2a_%'", "0"},
                  {"SELECT COUNT(*) FROM pragma_table_info('turn_queue')", "10"}}},
        StepCase{"QueueWithItsColumnGainsNoSecond", 15,
                 "ALTER TABLE turn_queue ADD COLUMN session_message_id TEXT;",
                 {{"PRAGMA user_version", "16"},
                  {"SELECT COUNT(*) FROM pragma_table_info('turn_queue') WHERE name = 'session_message_id'", "1"}}},
        StepCase{"NoQueueNoPriority", 17, "DROP TABLE turn_queue;", {{"PRAGMA user_version", "18"}}},
        StepCase{"SessionsRebuildKeepsEverythingThatRefersToThem", 18,
                 "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 'x', 1, 1);"
                 "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 's1', 'done', 1);"
                 "INSERT INTO messages (id, session_id, turn_id, seq, role, text, created_at) VALUES "
                 "('m1', 's1', 't1', 1, 'user', 'hello', 1);",
                 {{"SELECT COUNT(*) FROM messages WHERE session_id = 's1'", "1"},
                  {"SELECT COUNT(*) FROM turns WHERE session_id = 's1'", "1"},
                  {"PRAGMA foreign_keys", "1"},
                  {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'sessions_v19'", "0"}}},
        StepCase{"HalfTodoColumnsAreLeftAlone", 20, "ALTER TABLE sessions ADD COLUMN todo_revision INTEGER;",
                 {{"SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'todo_updated_at'", "0"},
                  {"SELECT COUNT(*) FROM sqlite_master WHERE name = 'session_todo'", "1"}}},
        StepCase{"TitlesAreClassified", 22,
                 "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('a', 'New chat', 1, 1), "
                 "('b', '\xe6\x96\xb0\xe5\xaf\xb9\xe8\xaf\x9d', 1, 1), ('c', '', 1, 1), ('d', 'Fix the build', 1, 1), "
                 "('e', 'Tarefa sem t\xc3\xadtulo', 1, 1);",
                 {{"SELECT group_concat(title_source, ',') FROM (SELECT title_source FROM sessions ORDER BY id)",
                   "default,default,default,manual,default"}}},
        StepCase{"NotificationsBecomeOpenItemsAndTurnsGetRevisionOne", 27,
                 "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
                 "INSERT INTO notifications (id, kind, session_id, session_title, state, blocking, payload_json, "
                 "created_at, updated_at) VALUES ('n1', 'task.failed', 's1', 'x', 'resolved', 1, '{\"a\":1}', 40, 90);"
                 "INSERT INTO turns (id, session_id, status, started_at, ended_at) VALUES ('t1', 's1', 'done', 10, 50), "
                 "('t2', 's1', 'failed', 20, NULL);"
                 "CREATE TABLE notifications_v28 (leftover);",
                 {{"SELECT state || ',' || blocking || ',' || payload_json || ',' || updated_at FROM notifications",
                   "open,0,{},40"},
                  {"SELECT group_concat(turn_id || ':' || revision || ':' || at, ' ') FROM "
                   "(SELECT * FROM turn_state_revisions ORDER BY turn_id)",
                   "t1:1:50 t2:1:20"},
                  {"SELECT COUNT(*) FROM pragma_table_info('scheduled_tasks')", "20"}}},
        StepCase{"SchedulesAreBackfilledAndDuplicatesSettled", 30,
                 "INSERT INTO scheduled_tasks (id, title, prompt, config_json, merged_session_id, created_at, "
                 "updated_at) VALUES ('a', 'a', 'p', '{\"nextRunAt\":12345}', 'm', 1, 10), "
                 "('b', 'b', 'p', '{\"nextRunAt\":\"soon\"}', 'm', 1, 10), ('c', 'c', 'p', 'not json', NULL, 1, 10);"
                 "INSERT INTO task_runs (id, task_id, status, error_code, started_at, ended_at) VALUES "
                 "('r1', 'a', 'running', NULL, 100, NULL), ('r2', 'a', 'running', 'OLD', 100, 5), "
                 "('r3', 'a', 'running', NULL, 300, NULL);",
                 {{"SELECT group_concat(ifnull(next_run_at, '-'), ',') FROM (SELECT next_run_at FROM scheduled_tasks "
                   "ORDER BY id)",
                   "12345,-,-"},
                  {"SELECT group_concat(id || ':' || status || ':' || ifnull(error_code, '-'), ' ') FROM "
                   "(SELECT * FROM task_runs ORDER BY id)",
                   "r1:aborted:SCHEDULE_RUN_INTERRUPTED r2:aborted:OLD r3:running:-"},
                  {"SELECT ended_at > 1000 FROM task_runs WHERE id = 'r1'", "1"},
                  {"SELECT ended_at FROM task_runs WHERE id = 'r2'", "5"},
                  {"SELECT group_concat(id || ':' || ifnull(merged_session_id, '-'), ' ') FROM "
                   "(SELECT * FROM scheduled_tasks ORDER BY id)",
                   "a:- b:m c:-"},
                  {"SELECT updated_at > 1000 FROM scheduled_tasks WHERE id = 'a'", "1"},
                  {"SELECT COUNT(*) FROM pragma_table_info('notifications') WHERE name = 'session_id' AND \"notnull\" = 0",
                   "1"}}},
        StepCase{"ExistingSessionsRunLocally", 32,
                 "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);",
                 {{"SELECT execution_kind || ',' || ifnull(execution_host_key, '-') FROM sessions", "local,-"}}},
        StepCase{"ApprovalsGainATargetMode", 34,
                 "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
                 "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, "
                 "created_at, updated_at) VALUES ('p1', 's1', 't', 'c1', '{}', 'approved', 1, 1);",
                 {{"SELECT ifnull(target_mode, '-') FROM plan_approvals", "-"}, {"PRAGMA user_version", "35"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AddColumnIfMissing, AddsOnceAndLeavesAnExistingColumn) {
  TempDir dir;
  auto db = test::raw(dir / "x.sqlite");
  test::exec(db, "CREATE TABLE t (a TEXT);");
  ASSERT_TRUE(migrations::add_column_if_missing(db, "t", "b", "b INTEGER NOT NULL DEFAULT 7"));
  // SQLite itself refuses a second column of the same name, so the helper has to look first; that
  // makes a repeated call succeed.
  ASSERT_TRUE(migrations::add_column_if_missing(db, "t", "b", "b INTEGER NOT NULL DEFAULT 7"));
  // Only the name decides: column a exists as TEXT, and asking for it as INTEGER still succeeds
  // without adding one. The count below is therefore 2, a and b.
  ASSERT_TRUE(migrations::add_column_if_missing(db, "t", "a", "a INTEGER"));
  EXPECT_EQ(test::scalar(db, "SELECT COUNT(*) FROM pragma_table_info('t')"), 2);
  // A missing table is an error, not a column that is quietly skipped.
  EXPECT_FALSE(migrations::add_column_if_missing(db, "missing", "b", "b INTEGER").has_value());
}

// Steps read their columns and indexes from the fresh schema; a name is matched whole, never as
// the prefix of a longer one.
TEST(FreshSchemaPieces, AreFoundByWholeName) {
  struct Case {
    const char* table;
    const char* column;
    const char* definition;  // null: not found
  };
  // The definition of target_mode has a comma inside its brackets, so it can't be cut at the first
  // comma. "execution" is the start of a real column name and "session" of a real table name; both
  // must come back as not found.
  for (const auto& c : {Case{"plan_approvals", "target_mode", "target_mode TEXT CHECK (target_mode IN ('agent', 'goal'))"},
                        Case{"task_runs", "trigger", "trigger TEXT"},
                        Case{"sessions", "execution_host_key", "execution_host_key TEXT"},
                        Case{"sessions", "execution", nullptr}, Case{"session", "id", nullptr}}) {
    auto got = schema::column_definition(c.table, c.column);
    if (c.definition) {
      EXPECT_EQ(got.value_or("<none>"), c.definition) << c.column;
    } else {
      EXPECT_FALSE(got.has_value()) << c.column;
    }
  }
  // Statements come back in the order asked for, not sorted by name. idx_task_runs is also the
  // start of idx_task_runs_status, yet each name yields its own statement.
  EXPECT_EQ(schema::index_statements({"idx_task_runs_status", "idx_task_runs"}).value_or("<none>"),
            "CREATE INDEX IF NOT EXISTS idx_task_runs_status ON task_runs(status, started_at DESC);\n"
            "CREATE INDEX IF NOT EXISTS idx_task_runs ON task_runs(task_id, started_at DESC);\n");
  // Both indexes above begin with this name, but neither may stand in for it. The error names the
  // index that was asked for.
  auto missing = schema::index_statements({"idx_task"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "schema has no index idx_task");
}

}  // namespace
}  // namespace host::db
