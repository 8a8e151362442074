/*
 * Checks what opening a current database does to the state left behind by an earlier process: it
 * settles unfinished work, trims histories, and repairs indexes, columns and project paths. A test
 * writes its leftovers with seed, opens the file again and reads the stored result back through
 * SQL. Seeded timestamps are mostly tiny numbers such as 1 or 5, so a value above 1000 proves that
 * the real clock was written. JSON payloads are compared as exact text with their keys in
 * alphabetical order. The last test replaces one service with a failing one to see how an open
 * ends in that case.
 */
#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "stores/db/database.hpp"
#include "db_test_util.hpp"
#include "support/temp_dir.hpp"

namespace host::db {
namespace {

using host::test::TempDir;
using test::exec;
using test::open_ok;
using test::scalar;
using test::text;

// A current database with `seed` in it; each `reopen` runs the housekeeping once more.
class Housekeeping : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "kiv.sqlite"; }
  // The open inside creates the file and runs the housekeeping before the inserts, so the new rows
  // first meet it at the next open. The connection is closed on return.
  void seed(const std::string& sql) {
    auto db = open_ok(path_);
    exec(db, sql);
  }
  DbConnection reopen() { return open_ok(path_); }

  TempDir dir_;
  std::string path_;
};

TEST_F(Housekeeping, RunningTurnIsAbortedOnceWithItsAttentionItem) {
  seed(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 'Refactor', 1, 1);"
      "INSERT INTO turns (id, session_id, status, error_code, started_at) VALUES ('t1', 's1', 'running', 'E_OLD', 5);"
      "INSERT INTO turn_state_revisions VALUES ('t1', 1, 'running', NULL, 5);"
      "INSERT INTO turn_change_sets (turn_id, session_id, created_at) VALUES ('t1', 's1', 5);");
  // The second pass must find nothing left to do: still two revisions and one notification. The
  // connection of the first pass is closed at the end of the loop body, before the next open.
  for (int pass = 0; pass < 2; ++pass) {
    auto db = reopen();
    // An error code already on the turn is kept, while the new revision and the notification carry
    // TURN_ABORTED.
    EXPECT_EQ(text(db, "SELECT status || ',' || error_code FROM turns"), "aborted,E_OLD");
    EXPECT_EQ(scalar(db, "SELECT ended_at > 1000 FROM turns"), 1);
    // The new revision takes the number after the highest one stored, here 2 after the seeded 1,
    // and the earlier entry stays as it was.
    EXPECT_EQ(text(db, "SELECT group_concat(revision || ':' || status || ':' || ifnull(error_code, '-'), ' ') FROM "
                       "(SELECT * FROM turn_state_revisions ORDER BY revision)"),
              "1:running:- 2:aborted:TURN_ABORTED");
    EXPECT_EQ(scalar(db, "SELECT finalized_at IS NOT NULL FROM turn_change_sets"), 1);
    // The title is taken from the session. The payload is an empty object because no scheduled run
    // belongs to this session.
    EXPECT_EQ(text(db, "SELECT kind || ',' || error_code || ',' || blocking || ',' || state || ',' || session_title || "
                       "',' || payload_json FROM notifications"),
              "task.uncertain,TURN_ABORTED,1,open,Refactor,{}");
    EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM notifications"), 1);
  }
}

TEST_F(Housekeeping, AbortedTurnOfAScheduledRunNamesTheTask) {
  // The run does not mention turn t1; the two are linked only through session s1, and that is
  // enough for the notification to name the task. Run and turn are both aborted in the same open.
  seed(
      "INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('s1', 'Nightly', 1, 1);"
      "INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) VALUES ('task1', 'Nightly build', 'p', 1, 1);"
      "INSERT INTO task_runs (id, task_id, session_id, status, started_at) VALUES ('run1', 'task1', 's1', 'running', 7);"
      "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 's1', 'running', 5);");
  auto db = reopen();
  EXPECT_EQ(text(db, "SELECT payload_json FROM notifications"),
            "{\"scheduledTask\":{\"runId\":\"run1\",\"taskId\":\"task1\",\"title\":\"Nightly build\"}}");
  EXPECT_EQ(text(db, "SELECT status FROM task_runs"), "aborted");
}

TEST_F(Housekeeping, PendingApprovalWithQueuedExecutionIsInterruptedBothWays) {
  // One row has both an undecided approval and a queued execution, so both kinds of interruption
  // apply to it. The notification belongs to it through subject_id, which equals the request_id
  // 'p1'.
  seed(
      "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
      "updated_at, execution_id, execution_state) VALUES ('p1', 's1', 't1', 'c1', '{}', 'pending', 1, 1, 'x1', "
      "'queued');"
      "INSERT INTO notifications (id, kind, session_id, session_title, subject_id, blocking, created_at, updated_at) "
      "VALUES ('n1', 'plan.pending', 's1', 'x', 'p1', 1, 1, 1);");
  auto db = reopen();
  // Only one error code fits in the row, and the approval's code wins over the execution's. The
  // execution's own code appears in its audit entry.
  EXPECT_EQ(text(db, "SELECT status || ',' || execution_state || ',' || error_code || ',' || version FROM "
                     "plan_approvals"),
            "interrupted,interrupted,PLAN_APPROVAL_INTERRUPTED,2");
  // Both columns must get the same clock reading, not two taken moments apart.
  EXPECT_EQ(scalar(db, "SELECT resolved_at = updated_at AND updated_at > 1000 FROM plan_approvals"), 1);
  // Two audit entries are written for the one row, the approval first and then the execution;
  // ordering by id makes that sequence part of the check.
  EXPECT_EQ(text(db, "SELECT group_concat(kind || ' ' || session_id || ' ' || payload_json, '|') FROM "
                     "(SELECT * FROM audit_log ORDER BY id)"),
            "plan_approval_interrupted s1 {\"errorCode\":\"PLAN_APPROVAL_INTERRUPTED\",\"proposalId\":\"p1\","
            "\"reason\":\"host_restart\",\"sessionId\":\"s1\",\"status\":\"interrupted\",\"toolCallId\":\"c1\","
            "\"turnId\":\"t1\"}|"
            "plan_execution_interrupted s1 {\"errorCode\":\"PLAN_EXECUTION_INTERRUPTED\",\"executionId\":\"x1\","
            "\"proposalId\":\"p1\",\"reason\":\"host_restart\",\"sessionId\":\"s1\"}");
  EXPECT_EQ(text(db, "SELECT state || ' ' || resolution_json FROM notifications WHERE id = 'n1'"),
            "resolved {\"errorCode\":\"PLAN_APPROVAL_INTERRUPTED\",\"reason\":\"host_restart\",\"status\":"
            "\"interrupted\"}");
}

// The interrupted approval's audit row is redacted like every other: its ids come from the shell.
TEST_F(Housekeeping, InterruptedApprovalAuditRowIsRedacted) {
  // The tool call id is shaped like an access key, the kind of value the redaction replaces. The
  // stored entry must hold the placeholder, not the id.
  seed(
      "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
      "updated_at) VALUES ('p1', 's1', 't1', 'sk-live0123456789abcdef', '{}', 'pending', 1, 1);");
  auto db = reopen();
  EXPECT_EQ(text(db, "SELECT json_extract(payload_json, '$.toolCallId') FROM audit_log"), "***REDACTED***");
}

TEST_F(Housekeeping, RunningExecutionLeavesGoalModeAndIsInterrupted) {
  // Only s1 has a running execution. It goes back to agent mode, while s2 stays in goal mode
  // because nothing there was interrupted.
  seed(
      "INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s1', 'goal', 1, 1), ('s2', 'goal', 1, 1);"
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
      "updated_at, execution_state) VALUES ('p1', 's1', 't1', 'c1', '{}', 'approved', 1, 1, 'running');");
  auto db = reopen();
  EXPECT_EQ(text(db, "SELECT group_concat(mode, ',') FROM (SELECT mode FROM sessions ORDER BY id)"), "agent,goal");
  // The approval was already decided, so its status stays approved and only the execution is
  // interrupted. With no approval to interrupt, the row takes the execution's error code.
  EXPECT_EQ(text(db, "SELECT status || ',' || execution_state || ',' || error_code FROM plan_approvals"),
            "approved,interrupted,PLAN_EXECUTION_INTERRUPTED");
  // No execution_id was seeded, so the entry holds a JSON null and the key is not left out. There
  // is just one entry, as the approval itself was not interrupted.
  EXPECT_EQ(text(db, "SELECT group_concat(kind || ' ' || payload_json, '|') FROM audit_log"),
            "plan_execution_interrupted {\"errorCode\":\"PLAN_EXECUTION_INTERRUPTED\",\"executionId\":null,"
            "\"proposalId\":\"p1\",\"reason\":\"host_restart\",\"sessionId\":\"s1\"}");
}

TEST_F(Housekeeping, LeftoversOfThePreviousProcessAreSettled) {
  // The rows come in pairs that differ in one detail, so each rule is shown both where it applies
  // and where it does not.
  seed(
      "INSERT INTO sessions (id, deleted_at, created_at, updated_at) VALUES ('live', NULL, 1, 1), ('gone', 5, 1, 1);"
      "INSERT INTO scheduled_tasks (id, title, prompt, merged_session_id, created_at, updated_at) VALUES "
      "('a', 'a', 'p', 'live', 1, 1), ('b', 'b', 'p', 'gone', 1, 1), ('c', 'c', 'p', 'never', 1, 1);"
      "INSERT INTO task_runs (id, task_id, status, error_code, started_at) VALUES ('r1', 'a', 'running', NULL, 1), "
      "('r2', 'b', 'running', 'OWN', 1);"
      "INSERT INTO notifications (id, kind, session_id, session_title, subject_id, state, created_at, updated_at) "
      "VALUES ('q', 'question.pending', 'live', 'x', 'q1', 'snoozed', 1, 1), "
      "('d', 'delivery.failed', 'live', 'x', 'd1', 'open', 1, 1);"
      "INSERT INTO session_collaboration_messages (id, plugin_id, source_session_id, source_title, "
      "target_session_id, target_title, kind, content, status, idempotency_key, remaining_hops, permission_ceiling, "
      "created_at, updated_at) VALUES "
      "('m1', 'p', 'x', 'x', 'live', 'x', 'task', 'c', 'running', 'k1', 1, 'ask', 1, 1), "
      "('m2', 'p', 'x', 'x', 'live', 'x', 'task', 'c', 'queued', 'k2', 1, 'ask', 1, 1), "
      "('m3', 'p', 'x', 'x', 'live', 'x', 'task', 'c', 'queued', 'k3', 1, 'ask', 1, 1);"
      "INSERT INTO turn_queue (id, session_id, principal, input_hash, content, permission_mode, position, "
      "session_message_id, created_at) VALUES ('q1', 'live', 'user', 'h', 'c', 'ask', 0, 'm3', 1);");
  auto db = reopen();
  // r1 has no error code and receives the interruption code, while r2 keeps its own.
  EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || status || ':' || error_code, ' ') FROM "
                     "(SELECT * FROM task_runs ORDER BY id)"),
            "r1:aborted:SCHEDULE_RUN_INTERRUPTED r2:aborted:OWN");
  // Task a points to a live session and keeps it. The session of b is marked deleted and the one
  // of c has no row, so both references are cleared.
  EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || ifnull(merged_session_id, '-'), ' ') FROM "
                     "(SELECT * FROM scheduled_tasks ORDER BY id)"),
            "a:live b:- c:-");
  // A pending question cannot be answered after a restart, so it is resolved and marked read even
  // though it was snoozed.
  EXPECT_EQ(text(db, "SELECT state || ' ' || resolution_json || ' ' || (read_at IS NOT NULL) FROM notifications "
                     "WHERE id = 'q'"),
            "resolved {\"reason\":\"HOST_RESTART\"} 1");
  // A failed delivery is still news after a restart, so this item stays open.
  EXPECT_EQ(text(db, "SELECT state FROM notifications WHERE id = 'd'"), "open");
  // m2 and m3 are both queued, but only m3 has a turn_queue row pointing to it through
  // session_message_id. That row can still carry it out, so m3 stays queued, while m2 is
  // interrupted along with the running m1.
  EXPECT_EQ(text(db, "SELECT group_concat(id || ':' || status, ' ') FROM "
                     "(SELECT * FROM session_collaboration_messages ORDER BY id)"),
            "m1:interrupted m2:interrupted m3:queued");
  EXPECT_EQ(text(db, "SELECT error FROM session_collaboration_messages WHERE id = 'm1'"),
            "Execution interrupted by application restart");
}

TEST_F(Housekeeping, HistoriesAreTrimmedToTheirLimits) {
  const auto now = base::now_ms();
  // 90 days of 86,400,000 milliseconds each, which is too large for a 32-bit integer.
  const std::int64_t ninety_days = 7776000000;
  std::string sql =
      "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
      "INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) VALUES ('a', 'a', 'p', 1, 1), "
      "('b', 'b', 'p', 1, 1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150) "
      "INSERT INTO task_runs (id, task_id, status, started_at) SELECT 'r' || i, 'a', 'done', i FROM n;"
      "INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('only', 'b', 'done', 1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO notifications (id, kind, session_id, session_title, subject_id, blocking, created_at, updated_at) "
      "SELECT printf('n%03d', i), 'delivery.failed', 's1', 'x', 'd' || i, 0, i, i FROM n;"
      "INSERT INTO notifications (id, kind, session_id, session_title, subject_id, blocking, created_at, updated_at) "
      "VALUES ('blocking-old', 'delivery.failed', 's1', 'x', 'b', 1, 0, 0);";
  // The open reads the clock later than this test does, so the recent row gets a minute of slack
  // before it would fall out of the window. The old row is already one millisecond past the limit
  // and can only get older.
  sql += "INSERT INTO audit_log (ts, kind) VALUES (" + std::to_string(now - ninety_days + 60000) + ", 'recent'), (" +
         std::to_string(now - ninety_days - 1) + ", 'old');";
  seed(sql);
  auto db = reopen();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM task_runs WHERE task_id = 'a'"), 100);
  // Runs 1 to 150 start at times equal to their numbers, so keeping the newest 100 leaves 51 to
  // 150.
  EXPECT_EQ(scalar(db, "SELECT MIN(started_at) FROM task_runs WHERE task_id = 'a'"), 51);
  // The limit counts per task: the single run of b survives although it is as old as the first run
  // of a.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM task_runs WHERE task_id = 'b'"), 1);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM notifications WHERE blocking = 0"), 200);
  // Of 250 items the newest 200 stay, n051 to n250. The ids are padded to three digits so that the
  // smallest text is also the oldest item.
  EXPECT_EQ(text(db, "SELECT MIN(id) FROM notifications WHERE blocking = 0"), "n051");
  // The blocking item is older than all the others and still stays, because it is unresolved and
  // does not count towards the 200.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM notifications WHERE blocking = 1"), 1);
  EXPECT_EQ(text(db, "SELECT group_concat(kind) FROM audit_log"), "recent");
}

TEST_F(Housekeeping, ResolvedItemsBeyondTheNewest200Go) {
  // These items are blocking too, but dismissed, so blocking no longer protects them. Of 210, the
  // oldest ten go and n011 becomes the first.
  seed(
      "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 210) "
      "INSERT INTO notifications (id, kind, session_id, session_title, subject_id, blocking, state, created_at, "
      "updated_at) SELECT printf('n%03d', i), 'delivery.failed', 's1', 'x', 'd' || i, 1, 'dismissed', i, i FROM n;");
  auto db = reopen();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM notifications"), 200);
  EXPECT_EQ(text(db, "SELECT MIN(id) FROM notifications"), "n011");
}

TEST_F(Housekeeping, MissingRepairsAreMade) {
  // The file keeps its current version stamp, so no migration step would bring these back. The
  // open has to notice the missing indexes and the missing column by itself.
  seed("DROP INDEX idx_turns_ended_at; DROP INDEX idx_task_runs_session; DROP INDEX idx_messages_created;"
       "DROP INDEX idx_messages_session_created; ALTER TABLE messages DROP COLUMN streaming;");
  auto db = reopen();
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('idx_turns_ended_at', "
                       "'idx_task_runs_session', 'idx_messages_created', 'idx_messages_session_created')"),
            4);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('messages') WHERE name = 'streaming'"), 1);
}

TEST_F(Housekeeping, OutdatedProjectPathsAreRenamedOrMerged) {
  // Path 1 shortens to C:/a, which project 2 already holds, so the two are merged. Path 3 loses
  // its prefix and its trailing slash. Path 4 uses backslashes and is left alone. Path 5 is a
  // network share, which keeps its prefix and loses only the slash.
  seed(
      "INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (1, '//?/C:/a', 'a', 1, 1), "
      "(2, 'C:/a', 'a', 1, 1), (3, '//?/C:/b/', 'b', 1, 1), (4, '\\\\?\\C:\\c', 'c', 1, 1), "
      "(5, '//?/UNC/srv/share/', 'share', 1, 1);"
      "INSERT INTO sessions (id, project_id, created_at, updated_at) VALUES ('s1', 1, 1, 1);"
      "INSERT INTO scheduled_tasks (id, title, prompt, project_id, created_at, updated_at) VALUES "
      "('t1', 't', 'p', 1, 1, 1);");
  auto db = reopen();
  EXPECT_EQ(text(db, "SELECT group_concat(id || '=' || path, ' ') FROM (SELECT * FROM projects ORDER BY id)"),
            "2=C:/a 3=C:/b 4=\\\\?\\C:\\c 5=//?/UNC/srv/share");
  // The session and the task of the removed project 1 now point to project 2, so the merge loses
  // no reference.
  EXPECT_EQ(scalar(db, "SELECT project_id FROM sessions"), 2);
  EXPECT_EQ(scalar(db, "SELECT project_id FROM scheduled_tasks"), 2);
}

TEST_F(Housekeeping, FailureWhileSettlingRollsBackAndStopsTheOpen) {
  seed(
      "INSERT INTO sessions (id, created_at, updated_at) VALUES ('s1', 1, 1);"
      "INSERT INTO turns (id, session_id, status, started_at) VALUES ('t1', 's1', 'running', 5);"
      "DROP INDEX idx_turns_ended_at;");
  // Starts from the host's usual services and replaces just one, so the rest of the open runs as
  // normal up to the failure.
  OpenOptions options = startup_services::owner_open_options();
  options.services.record_turn_outcome = [](auto&&...) -> Status { return fail("notification store unavailable"); };
  auto failed = repositories::open_database(path_, options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().chain(), "notification store unavailable");
  // Opened raw, because open_ok would run the housekeeping again, this time with a working
  // service, and settle the turn before it could be checked.
  auto db = test::raw(path_);
  // The turn is still running and no revision was left behind, so the changes made before the
  // service failed were undone with it.
  EXPECT_EQ(text(db, "SELECT status FROM turns"), "running");
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM turn_state_revisions"), 0);
  // The index is back despite the failure, so its repair is not part of the work that was rolled
  // back.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_turns_ended_at'"), 1);
}

}  // namespace
}  // namespace host::db
