/*
 * Drives the plan and goal functions against a fixture database and compares their refusals by
 * error text. Every test starts with session "s" and turn "t", calls into plans or goals, then
 * reads the outcome from the returned value or straight from the tables. Several tests write rows
 * or change the session mode with SQL, to reach a state without the calls that would normally lead
 * there. Statements within a test build on each other: a refused call is often followed by an
 * accepted one on the same data, which shows that the refusal changed nothing that matters.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/goals/goals.hpp"
#include "domain/plans/approval.hpp"
#include "domain/plans/execution.hpp"
#include "domain/plans/repository/repository.hpp"
#include "domain/turn_queue/db_fixture.hpp"
#include "stores/db/steps.hpp"

namespace host::test {
namespace {

class PlanCore : public DbFixture {
 protected:
  std::string ws = tmp / "ws";
  void SetUp() override {
    std::filesystem::create_directories(ws);
    add_session("s");
    add_turn("t", "s");
  }
  template <typename T>
  static std::string failure(const Result<T>& r) {
    // Success becomes "ok", so one EXPECT_EQ covers both outcomes and prints the actual error on a
    // mismatch.
    return r ? "ok" : r.error().message;
  }
  // The default tool call id serves one submission per test; a second one passes its own id, such
  // as "c2".
  plans::Submission submission(const std::string& kind = "plan", const std::string& tool = "c1") {
    return plans::Submission{ws, "s", "t", tool, kind, "Title", "Body", "Ok?"};
  }
  std::string mode() { return text("SELECT mode FROM sessions WHERE id = 's'"); }
  // A failed query comes back as its message in angle brackets, so it shows up in the failed
  // comparison instead of dereferencing an empty result.
  std::string text(const std::string& sql) {
    auto r = db.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& row) { return row.text(0); });
    return r ? *r : "<" + r.error().message + ">";
  }
  // Builds a resolution that is accepted as it stands. Tests copy it and spoil one field, so each
  // refusal has a single cause.
  plans::Resolution approve(const records::PlanApproval& a, const std::string& mode = "auto") {
    return plans::Resolution{std::nullopt, a.id, "s", "t", a.toolCallId, "approve", ws, mode, std::nullopt};
  }
};

TEST_F(PlanCore, EnterChecksItsArgumentsTheModeAndTheRunningTurn) {
  // Kinds are case-sensitive, so "Plan" is refused. A blank turn id is a bad argument, while the
  // well-formed but unknown "other" further down counts as stale.
  EXPECT_EQ(failure(plans::enter_plan_mode(db, "s", "t", "c", "Plan")), "PLAN_INVALID_ARGUMENT");
  EXPECT_EQ(failure(plans::enter_plan_mode(db, "s", " ", "c", "plan")), "PLAN_INVALID_ARGUMENT");
  EXPECT_EQ(failure(plans::enter_plan_mode(db, "nobody", "t", "c", "plan")), "PLAN_SESSION_NOT_FOUND");
  EXPECT_EQ(failure(plans::enter_plan_mode(db, "s", "other", "c", "plan")), "PLAN_APPROVAL_STALE");
  // An approved plan from another turn whose execution is still queued blocks entry, and the
  // session stays in agent mode. Setting that execution to completed is enough to lift the block.
  run("INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
      "updated_at, execution_id, execution_state) VALUES ('old', 's', 't0', 'c0', 'p', 'approved', 1, 1, 'e', 'queued')");
  EXPECT_EQ(failure(plans::enter_plan_mode(db, "s", "t", "c", "plan")), "PLAN_APPROVAL_STALE");
  EXPECT_EQ(mode(), "agent");
  run("UPDATE plan_approvals SET execution_state = 'completed'");
  EXPECT_EQ(failure(plans::enter_plan_mode(db, "s", "t", "c", "plan")), "ok");
  EXPECT_EQ(failure(plans::enter_plan_mode(db, "s", "t", "c", "plan")), "PLAN_ALREADY_ACTIVE");
  EXPECT_EQ(*plans::get_plan_state(db, "s"), "planning");
}

TEST_F(PlanCore, SubmitRefusalsComeBeforeAnyFile) {
  EXPECT_EQ(failure(plans::submit_plan(db, submission())), "PLAN_NOT_ACTIVE");
  ASSERT_TRUE(plans::enter_plan_mode(db, "s", "t", "c", "plan"));
  EXPECT_EQ(failure(plans::submit_plan(db, submission("goal"))), "PLAN_KIND_MISMATCH");
  auto blank_question = submission();
  blank_question.question = "   ";
  EXPECT_EQ(failure(plans::submit_plan(db, blank_question)), "PLAN_INVALID_ARGUMENT");
  auto full = submission();
  full.markdown = std::string(524288, 'x');  // passes alone, not with the heading in front
  EXPECT_EQ(failure(plans::submit_plan(db, full)), "PLAN_MARKDOWN_TOO_LARGE");
  // Must run before the accepted submission below, so that only refused ones lie behind it.
  EXPECT_FALSE(std::filesystem::exists(ws + "/.kiv"));

  auto first = plans::submit_plan(db, submission());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, "pending");
  EXPECT_FALSE(first->resolvedAt || first->action || first->expiresAt);
  // The new tool call id makes this a separate submission, refused because the first is still
  // pending.
  EXPECT_EQ(failure(plans::submit_plan(db, submission("plan", "c2"))), "PLAN_ALREADY_PENDING");
}

TEST_F(PlanCore, AGoalContractWithANulIsRefusedBeforeItIsStored) {
  // A goal submission needs a session in goal mode; otherwise the kind mismatch would be reported
  // before the NUL is tested.
  run("UPDATE sessions SET mode = 'goal' WHERE id = 's'");
  auto nul = submission("goal");
  // The explicit length keeps all three bytes; built from the bare literal, the string would end
  // at the NUL and hold just "a".
  nul.markdown = std::string("a\0b", 3);
  EXPECT_EQ(failure(plans::submit_plan(db, nul)), "PLAN_INVALID_ARGUMENT");
  EXPECT_FALSE(std::filesystem::exists(ws + "/.kiv"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_approvals"), 0);
}

TEST_F(PlanCore, ApprovingAGoalCreatesTheGoalAndFinishingReturnsToAgentMode) {
  run("UPDATE sessions SET mode = 'goal' WHERE id = 's'");
  auto a = plans::submit_plan(db, submission("goal"));
  ASSERT_TRUE(a) << a.error().message;
  // The three refusals that follow leave the approval open, since the untouched resolution is
  // accepted afterwards.
  auto wrong = approve(*a);
  wrong.target_mode = "goal";
  EXPECT_EQ(failure(plans::resolve_approval(db, wrong)), "PLAN_TARGET_MODE_INVALID");
  auto stale = approve(*a);
  // The approval reaches version 2 only by being resolved, so expecting 2 beforehand is stale.
  stale.expected_version = 2;
  EXPECT_EQ(failure(plans::resolve_approval(db, stale)), "PLAN_APPROVAL_STALE");
  auto inherit = approve(*a, "inherit");
  EXPECT_EQ(failure(plans::resolve_approval(db, inherit)), "PLAN_PERMISSION_MODE_INVALID");
  auto r = plans::resolve_approval(db, approve(*a));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->approval.version, 2);
  EXPECT_EQ(r->targetMode, "agent");
  EXPECT_EQ(mode(), "agent");
  EXPECT_EQ(text("SELECT permission_mode FROM sessions"), "auto");
  auto goal = goals::get_goal(db, "s");
  ASSERT_TRUE(goal && *goal);
  // The contract is the title as a heading, a blank line, then the submitted markdown.
  EXPECT_EQ((*goal)->contract, "# Title\n\nBody");

  // Finishing a goal-mode session's execution returns it to agent mode.
  run("UPDATE sessions SET mode = 'goal' WHERE id = 's'");
  // Approval had already put the session in agent mode, so goal mode was set again to make the
  // return visible. The "X" is an error code that a completed execution must not keep.
  auto done = plans::finish_execution(db, r->execution->id, "completed", "X");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(mode(), "agent");
  // COALESCE turns the NULL into "-", which tells a missing code from a stored one.
  EXPECT_EQ(text("SELECT COALESCE(error_code, '-') FROM plan_approvals"), "-");
  EXPECT_NE(text("SELECT payload_json FROM audit_log WHERE kind = 'plan_execution_finished'").find(
                "\"returnedToAgent\":true"),
            std::string::npos);
  // Finishing twice succeeds but writes no new version: approval made it 2, the first finish made
  // it 3, and it stays 3.
  auto again = plans::finish_execution(db, r->execution->id, "completed", std::nullopt);
  EXPECT_EQ(count("SELECT version FROM plan_approvals"), 3);
  EXPECT_TRUE(again);
}

TEST_F(PlanCore, HistoryMarksAnOlderApprovalOfTheSameKindSuperseded) {
  // All three rows share the same created_at, so the timestamp alone cannot tell which is older.
  // Only p1 has a later row of its own kind, p2; g1 is the sole goal and p2 the last plan.
  for (auto [id, kind] : {std::pair{"p1", "plan"}, {"g1", "goal"}, {"p2", "plan"}})
    run("INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, kind, plan_json, status, "
        "created_at, updated_at, artifact_relative_path, artifact_sha256, artifact_size_bytes) VALUES "
        "(?1, 's', 't', ?1, ?2, 'x', 'rejected', 1, 1, 'a', 'b', -5)",
        std::string(id), std::string(kind));
  auto history = plans::repository::load_plan_history(db, "s", {"p1", "g1", "p2"});
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  EXPECT_TRUE((*history)[0].superseded);
  EXPECT_FALSE((*history)[1].superseded);
  EXPECT_FALSE((*history)[2].superseded);
  // The stored size of -5 is reported as 0 rather than wrapping to a huge unsigned number.
  EXPECT_EQ((*history)[0].proposal.artifact->sizeBytes, 0u);
  auto json = plans::repository::serialize_plan_history_entry((*history)[1]);
  EXPECT_EQ(json["proposal"]["kind"], "goal");
  // The row has no execution id, and the key is then left out of the JSON.
  EXPECT_FALSE(json["proposal"].contains("executionId"));
}

TEST_F(PlanCore, GoalStateFollowsIntentAndTheAttachedTurn) {
  ASSERT_TRUE(goals::upsert_goal_from_plan(db, {"s", "p", "T", "Q", "contract", {"a", "b", 1}, 5}));
  // Reads the goal anew on each call, so a change to the turns table alone shows up in the state.
  // It dereferences the goal unchecked and cannot be used once the goal is terminated.
  auto state = [&] { return (*goals::get_goal(db, "s"))->state; };
  // A goal with no turn attached counts as interrupted.
  EXPECT_EQ(state(), "interrupted");
  ASSERT_TRUE(goals::attach_goal_turn(db, "s", "t"));
  EXPECT_EQ(state(), "running");
  run("UPDATE turns SET status = 'completed'");
  EXPECT_EQ(state(), "completed");
  run("UPDATE turns SET status = 'error'");
  EXPECT_EQ(state(), "interrupted");
  EXPECT_EQ((*goals::control_goal(db, "s", "pause"))->state, "paused");
  // Pausing a paused goal is accepted and keeps its turn.
  EXPECT_EQ((*goals::control_goal(db, "s", "pause"))->turnId, "t");
  auto resumed = goals::control_goal(db, "s", "resume");
  EXPECT_EQ((*resumed)->state, "interrupted");
  // Resuming drops the attached turn, so the state falls back to interrupted until another is
  // attached.
  EXPECT_FALSE((*resumed)->turnId);
  EXPECT_EQ(failure(goals::control_goal(db, "s", "Pause")), "GOAL_INVALID_ARGUMENT");
  EXPECT_EQ(failure(goals::update_goal(db, ws, "s", std::nullopt, "   ")), "GOAL_INVALID_ARGUMENT");
  // A contract of whitespace alone is refused, here with a PLAN code because the goal comes from a
  // plan.
  EXPECT_EQ(failure(goals::upsert_goal_from_plan(db, {"s", "p2", "T", "Q", " \n", {"a", "b", 1}, 5})),
            "PLAN_INVALID_ARGUMENT");
  // Terminating succeeds with an empty value. After that, control reports a missing goal as an
  // error, whereas attaching a turn succeeds with an empty value.
  EXPECT_EQ(*goals::control_goal(db, "s", "terminate"), std::nullopt);
  EXPECT_EQ(failure(goals::control_goal(db, "s", "pause")), "GOAL_NOT_FOUND");
  EXPECT_EQ(*goals::attach_goal_turn(db, "s", "t"), std::nullopt);
}

}  // namespace
}  // namespace host::test
