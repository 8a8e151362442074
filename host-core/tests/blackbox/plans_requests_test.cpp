/*
 * Drives the plans.* and goals.* requests through a host process and checks four things: the
 * answer, the notifications read before it, the artifact file in the workspace, and the rows in
 * the database. A plan goes from enter through submit to resolve; approval queues an execution,
 * which is claimed and then finished. An approved goal is steered through goals.* instead. The
 * notes list is emptied by each request, so it must be checked before the next one is sent.
 * Queries through sql do not touch it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "blackbox/plan_host.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// Reads in binary mode so that the comparison is byte for byte; a file that cannot be opened gives
// an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PlansRequests : public PlanHost {
 protected:
  // The four ids together are what plans.resolve is sent; approval keeps the whole proposal, from
  // which tests take the artifact path.
  struct Submitted {
    std::string session, turn, tool, proposal;
    json approval;
  };
  // A session in plan (or goal) mode with one pending submission.
  Submitted submit(const std::string& kind = "plan", const std::string& title = "  Fix login  ",
                   const std::string& markdown = "Step one") {
    // Each call opens its own session and turn, so one test can hold several submissions side by
    // side.
    Submitted s;
    s.session = create_session();
    s.turn = begin_turn(s.session);
    // Numbered per test, starting at call-1, so that submissions do not share a tool call id.
    s.tool = "call-" + std::to_string(++submissions_);
    result("plans.enter", {{"sessionId", s.session}, {"turnId", s.turn}, {"toolCallId", "enter-1"}, {"kind", kind}});
    s.approval = result("plans.submit", {{"sessionId", s.session}, {"turnId", s.turn}, {"toolCallId", s.tool},
                                         {"kind", kind}, {"title", title}, {"markdown", markdown},
                                         {"question", "Go ahead?"}})["proposal"];
    s.proposal = s.approval["id"];
    return s;
  }
  int submissions_ = 0;

  // Returns the whole answer and not its result, so that callers can look at either outcome. The
  // fields in extra are merged over the ids.
  json resolve(const Submitted& s, const json& extra) {
    json p = {{"proposalId", s.proposal}, {"sessionId", s.session}, {"turnId", s.turn}, {"toolCallId", s.tool}};
    p.update(extra);
    return call("plans.resolve", p);
  }
};

TEST_F(PlansRequests, EnterAndSubmitAnnounceTheirStateAndWriteTheArtifact) {
  const std::string session = create_session();
  const std::string turn = begin_turn(session);
  // No kind is given, and the answer shows that it falls back to "plan".
  json entered = result("plans.enter", {{"sessionId", session}, {"turnId", turn}, {"toolCallId", "t1"}});
  EXPECT_EQ(entered, (json{{"ok", true}, {"state", "planning"}, {"kind", "plan"}}));
  // Exactly one notification belongs to this request; the assert also guards the index below.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["method"], "plans.changed");
  EXPECT_EQ(notes[0]["params"],
            (json{{"kind", "plan"}, {"sessionId", session}, {"sessionMode", "plan"}, {"state", "planning"}}));

  json submitted = result("plans.submit", {{"sessionId", session}, {"turnId", turn}, {"toolCallId", "t2"},
                                           {"title", "  Fix login  "}, {"markdown", "Step one"}, {"question", "Ok?"}});
  EXPECT_EQ(submitted["status"], "pending");
  const json& p = submitted["proposal"];
  EXPECT_EQ(p["version"], 1);
  // The title is trimmed and, as the markdown has no heading of its own, is put in front as one.
  EXPECT_EQ(p["plan"], "# Fix login\n\nStep one");
  EXPECT_EQ(p["markdown"], p["plan"]);
  EXPECT_EQ(p["title"], "Fix login");
  EXPECT_FALSE(p.contains("resolvedAt"));
  const std::string rel = p["artifact"]["relativePath"];
  // The name is built from the title, "Fix login" to fix-login, followed by groups of eight and
  // four digits.
  EXPECT_TRUE(std::regex_match(rel, std::regex(R"(\.kiv/plan/fix-login-\d{8}-\d{4}\.md)"))) << rel;
  EXPECT_EQ(read_file(workspace() + "/" + rel), "# Fix login\n\nStep one");
  // "# Fix login" is 11 bytes, the blank line adds 2 newlines and "Step one" 8, which makes 21.
  EXPECT_EQ(p["artifact"]["sizeBytes"], 21);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["params"]["state"], "awaiting_approval");
  EXPECT_EQ(notes[0]["params"]["proposalId"], p["id"]);

  // The blocking attention item and the audit trail, as stored.
  EXPECT_EQ(sql("SELECT kind, blocking, state, subject_id FROM notifications"),
            "plan.pending|1|open|" + p["id"].get<std::string>());
  EXPECT_EQ(sql("SELECT kind FROM audit_log ORDER BY id"), "plan_entered\nplan_submitted");
  EXPECT_EQ(result("plans.pending", {{"sessionId", session}})["state"], "awaiting_approval");
}

TEST_F(PlansRequests, ApprovalQueuesAnExecutionThatIsClaimedOnceAndFinished) {
  Submitted s = submit();
  // Approving needs a target permission mode. The refusal must leave the proposal pending, because
  // the same one is approved next.
  EXPECT_EQ(error("plans.resolve", {{"proposalId", s.proposal}, {"sessionId", s.session}, {"turnId", s.turn},
                                    {"toolCallId", s.tool}, {"action", "approve"}}),
            err(1015, "PLAN_PERMISSION_MODE_REQUIRED", "PLAN_PERMISSION_MODE_REQUIRED"));
  json approved = resolve(s, {{"action", "approve"}, {"targetPermissionMode", "auto"}})["result"];
  EXPECT_EQ(approved["state"], "inactive");
  EXPECT_EQ(approved["execution"]["state"], "queued");
  // The version was 1 on submission and goes up with each change of the stored row.
  EXPECT_EQ(approved["proposal"]["version"], 2);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["params"]["sessionMode"], "agent");
  EXPECT_EQ(sql("SELECT state FROM notifications WHERE kind = 'plan.pending'"), "resolved");
  // A repeat of the same decision answers from the stored row.
  EXPECT_EQ(resolve(s, {{"action", "approve"}, {"targetPermissionMode", "auto"}})["result"]["execution"],
            approved["execution"]);
  // Repeating a decision is harmless, but a different one on a settled proposal is a conflict.
  EXPECT_EQ(error("plans.resolve", {{"proposalId", s.proposal}, {"sessionId", s.session}, {"turnId", s.turn},
                                    {"toolCallId", s.tool}, {"action", "reject"}})["errorCode"],
            "PLAN_APPROVAL_CONFLICT");

  const std::string execution = approved["execution"]["id"];
  EXPECT_EQ(result("plans.queuedExecutions")["executions"].size(), 1u);
  EXPECT_EQ(result("plans.claimExecution", {{"executionId", execution}})["execution"]["state"], "running");
  // Only a queued execution can be claimed, so the second claim fails and the same work is not
  // started twice.
  EXPECT_EQ(error("plans.claimExecution", {{"executionId", execution}}),
            err(1015, "PLAN_EXECUTION_STALE", "PLAN_EXECUTION_STALE"));
  EXPECT_EQ(result("plans.queuedExecutions")["executions"], json::array());
  json finished = result("plans.finishExecution", {{"executionId", execution}, {"status", "interrupted"}});
  EXPECT_EQ(finished["execution"]["state"], "interrupted");
  // Version 4 is submission at 1, then approval, claim and finish. The repeated approval and the
  // refused claim added nothing.
  EXPECT_EQ(sql("SELECT error_code, version FROM plan_approvals"), "PLAN_EXECUTION_INTERRUPTED|4");
  // An ended execution keeps its state; a later "completed" cannot replace "interrupted".
  EXPECT_EQ(error("plans.finishExecution", {{"executionId", execution}, {"status", "completed"}})["errorCode"],
            "PLAN_EXECUTION_CONFLICT");
}

TEST_F(PlansRequests, AnEditedArtifactKeepsTheApprovalPending) {
  Submitted s = submit();
  {
    // One appended byte is enough to change the hash. The inner block closes the stream, so the
    // byte is in the file before the approval is sent.
    std::ofstream out(workspace() + "/" + s.approval["artifact"]["relativePath"].get<std::string>(), std::ios::app);
    out << "x";
  }
  EXPECT_EQ(resolve(s, {{"action", "approve"}, {"targetPermissionMode", "ask"}})["error"]["data"]["errorCode"],
            "PLAN_ARTIFACT_HASH_MISMATCH");
  // A refused approval writes nothing: the version is still 1, and the proposal can still be
  // decided.
  EXPECT_EQ(sql("SELECT status, version FROM plan_approvals"), "pending|1");
  EXPECT_TRUE(notes.empty());
}

TEST_F(PlansRequests, ParametersAreReadInOrderBeforeTheCore) {
  // Rows with ids such as "s" and "e" that belong to nothing still get errors about parameters, so
  // form is checked before any lookup. Order matters too: the submit row with title 3 also lacks
  // turnId and toolCallId, but title is reported. Kinds and statuses are case-sensitive, hence
  // "Goal" and "Completed".
  struct Case {
    std::string method;
    json params;
    json expected;
  } cases[] = {
      {"plans.enter", json::array(), err(1002, "INVALID_PARAMS", "sessionId required")},
      {"plans.enter", {{"sessionId", "  "}}, err(1002, "INVALID_PARAMS", "sessionId required")},
      {"plans.enter", {{"sessionId", "s"}, {"turnId", "t"}, {"toolCallId", "c"}, {"kind", "Goal"}},
       err(1002, "INVALID_PARAMS", "kind must be 'plan' or 'goal'")},
      {"plans.submit", {{"turnId", "t"}}, err(1002, "INVALID_PARAMS", "sessionId required")},
      {"plans.submit", {{"sessionId", "s"}, {"title", 3}}, err(1002, "INVALID_PARAMS", "title required")},
      {"plans.resolve", {{"sessionId", "s"}}, err(1002, "INVALID_PARAMS", "proposalId required")},
      {"plans.finishExecution", {{"executionId", "e"}}, err(1002, "INVALID_PARAMS", "status required")},
      {"plans.finishExecution", {{"executionId", "e"}, {"status", "Completed"}},
       err(1015, "PLAN_EXECUTION_STATUS_INVALID", "PLAN_EXECUTION_STATUS_INVALID")},
      {"plans.claimExecution", {{"executionId", "nope"}},
       err(1015, "PLAN_EXECUTION_NOT_FOUND", "PLAN_EXECUTION_NOT_FOUND")},
      {"plans.pending", {{"sessionId", "nobody"}}, err(1015, "PLAN_SESSION_NOT_FOUND", "PLAN_SESSION_NOT_FOUND")},
      {"plans.submit",
       {{"sessionId", "nobody"}, {"title", "t"}, {"markdown", "m"}, {"question", "q"}, {"turnId", "t"},
        {"toolCallId", "c"}},
       err(1015, "PLAN_SESSION_NOT_FOUND", "PLAN_SESSION_NOT_FOUND")},
      {"plans.list", json::object(), err(-32601, "NOT_FOUND", "method not found: plans.list")},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.method, c.params), c.expected) << c.method << " " << c.params.dump();
  EXPECT_TRUE(notes.empty());
}

TEST_F(PlansRequests, RejectAndAbortLeaveTheSessionPlanning) {
  Submitted s = submit();
  // A target mode is sent along with the rejection, and the checks below require it to be dropped.
  json rejected = resolve(s, {{"action", "reject"}, {"targetPermissionMode", "auto"}})["result"];
  EXPECT_EQ(rejected["state"], "planning");
  EXPECT_EQ(rejected["execution"], nullptr);
  EXPECT_EQ(rejected["targetMode"], nullptr);
  EXPECT_FALSE(rejected["proposal"].contains("targetPermissionMode"));

  // The rejected proposal is no longer pending, so there is nothing to abort: ok is true, changed
  // is false, and nobody is notified.
  EXPECT_EQ(result("plans.abort", {{"sessionId", s.session}}), (json{{"ok", true}, {"changed", false}}));
  EXPECT_TRUE(notes.empty());
  result("plans.submit", {{"sessionId", s.session}, {"turnId", s.turn}, {"toolCallId", "call-2"}, {"title", "Again"},
                          {"markdown", "# Mine\nbody"}, {"question", "Now?"}});
  EXPECT_EQ(result("plans.abort", {{"sessionId", s.session}}), (json{{"ok", true}, {"changed", true}}));
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["params"]["state"], "planning");
  EXPECT_EQ(notes[0]["params"]["kind"], "plan");
  // The markdown already starts with a heading, so it is stored as given, without "Again" on top.
  // The row is picked by call-2 because submit() used call-1.
  EXPECT_EQ(sql("SELECT status, error_code, plan_json FROM plan_approvals WHERE tool_call_id = 'call-2'"),
            "interrupted|PLAN_APPROVAL_INTERRUPTED|# Mine\nbody");
}

TEST_F(PlansRequests, AnApprovedGoalIsSteeredThroughTheGoalsRequests) {
  Submitted s = submit("goal", "Ship it", "Reach green CI");
  resolve(s, {{"action", "approve"}, {"targetPermissionMode", "accept-edits"}});
  // Ending the turn leaves the goal interrupted and without a turnId, even though the turn itself
  // completed.
  result("session.endTurn", {{"turnId", s.turn}, {"status", "completed"}});
  json goal = result("goals.get", {{"sessionId", s.session}})["goal"];
  EXPECT_EQ(goal["revision"], 1);
  EXPECT_EQ(goal["state"], "interrupted");
  EXPECT_FALSE(goal.contains("turnId"));
  EXPECT_EQ(goal["contract"], "# Ship it\n\nReach green CI");

  // A new turn has to be attached to set the goal running again.
  const std::string turn = begin_turn(s.session);
  EXPECT_EQ(result("goals.attachTurn", {{"sessionId", s.session}, {"turnId", turn}})["goal"]["state"], "running");
  EXPECT_EQ(notes.size(), 1u);
  // A running goal cannot be resumed; the conflict changes nothing and sends no notification.
  EXPECT_EQ(error("goals.control", {{"sessionId", s.session}, {"action", "resume"}}),
            err(1025, "GOAL_STATE_CONFLICT", "GOAL_STATE_CONFLICT"));
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(result("goals.control", {{"sessionId", s.session}, {"action", "pause"}})["goal"]["state"], "paused");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["params"]["action"], "pause");

  // The title is not a string and is ignored, so the old one stays. The contract is trimmed, and
  // the revision goes from 1 to 2.
  json edited = result("goals.edit", {{"sessionId", s.session}, {"contract", "  New contract  "}, {"title", 7}});
  EXPECT_EQ(edited["goal"]["revision"], 2);
  EXPECT_EQ(edited["goal"]["title"], "Ship it");
  EXPECT_EQ(edited["goal"]["contract"], "New contract");
  // An edited contract is written as it is, with no title heading, unlike the text made on
  // submission.
  EXPECT_EQ(read_file(workspace() + "/" + edited["goal"]["artifact"]["relativePath"].get<std::string>()),
            "New contract");

  // Terminating removes the goal, so both the answer and the notification carry null.
  EXPECT_EQ(result("goals.control", {{"sessionId", s.session}, {"action", "terminate"}}), (json{{"goal", nullptr}}));
  EXPECT_EQ(notes[0]["params"], (json{{"action", "terminate"}, {"goal", nullptr}, {"sessionId", s.session}}));
}

TEST_F(PlansRequests, GoalRequestsRefuseBadInputBeforeTheLock) {
  const std::string session = create_session();
  // The session exists but has no goal. The edit row with a 201-character title still reports the
  // title, so that check comes before the goal is looked up; the valid "pause" gets as far as
  // GOAL_NOT_FOUND.
  struct Case {
    std::string method;
    json params;
    json expected;
  } cases[] = {
      {"goals.list", {{"sessionId", session}}, err(-32601, "NOT_FOUND", "method not found: goals.list")},
      {"goals.get", {{"sessionId", " "}}, err(1002, "INVALID_PARAMS", "sessionId required")},
      {"goals.get", {{"sessionId", "native-kiv:x"}},
       err(1002, "INVALID_PARAMS", "native Kiv sessions keep no Desktop goal run")},
      {"goals.control", {{"sessionId", session}, {"action", 5}}, err(1002, "INVALID_PARAMS", "action required")},
      {"goals.control", {{"sessionId", session}, {"action", "Pause"}},
       err(1002, "INVALID_PARAMS", "action must be pause, resume, or terminate")},
      {"goals.control", {{"sessionId", session}, {"action", "pause"}}, err(1025, "GOAL_NOT_FOUND", "GOAL_NOT_FOUND")},
      {"goals.attachTurn", {{"sessionId", session}, {"turnId", "  "}}, err(1002, "INVALID_PARAMS", "turnId required")},
      {"goals.edit", {{"sessionId", session}}, err(1002, "INVALID_PARAMS", "contract required")},
      {"goals.edit", {{"sessionId", session}, {"contract", "c"}, {"title", std::string(201, 'x')}},
       err(1002, "INVALID_PARAMS", "title too long")},
  };
  for (const auto& c : cases) EXPECT_EQ(error(c.method, c.params), c.expected) << c.method << " " << c.params.dump();
  // Having no goal is an ordinary answer for get and attachTurn, even with a turn id that was
  // never begun.
  EXPECT_EQ(result("goals.get", {{"sessionId", session}}), (json{{"goal", nullptr}}));
  EXPECT_EQ(result("goals.attachTurn", {{"sessionId", session}, {"turnId", "t"}}), (json{{"goal", nullptr}}));
  EXPECT_TRUE(notes.empty());
}

TEST_F(PlansRequests, GoalEditsWriteOnlyIntoTheSessionsOwnWorkspaces) {
  Submitted s = submit("goal", "Ship it", "Reach green CI");
  resolve(s, {{"action", "approve"}, {"targetPermissionMode", "ask"}});
  const std::string elsewhere = tmp_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  // This folder exists but is not the session's, while the missing one below gets a different
  // error code.
  EXPECT_EQ(error("goals.edit", {{"sessionId", s.session}, {"contract", "c"}, {"workspaceRoot", elsewhere}}),
            err(1025, "GOAL_WORKSPACE_REQUIRED", "workspaceRoot is not a workspace of this session"));
  // The refusal has to come before any write, so not even the artifact folder may appear.
  EXPECT_FALSE(std::filesystem::exists(elsewhere + "/.kiv"));
  EXPECT_EQ(error("goals.edit", {{"sessionId", s.session}, {"contract", "c"}, {"workspaceRoot", tmp_ / "missing"}}),
            err(1025, "PLAN_WORKSPACE_REQUIRED", "PLAN_WORKSPACE_REQUIRED"));
  // The project folder, named through a link, is the session's own.
  std::filesystem::create_directory_symlink(workspace(), tmp_ / "alias");
  json edited = result("goals.edit", {{"sessionId", s.session}, {"contract", "c"}, {"workspaceRoot", tmp_ / "alias"}});
  // Revision 2 also shows that the two refused edits were not counted.
  EXPECT_EQ(edited["goal"]["revision"], 2);

  // create_session fills in the workspace only when the key is absent. An explicit null counts as
  // present, so this session gets no project folder.
  const std::string bare = create_session({{"projectPath", nullptr}});
  EXPECT_EQ(error("goals.edit", {{"sessionId", bare}, {"contract", "c"}}),
            err(1025, "GOAL_WORKSPACE_REQUIRED", "session has no project workspace"));
}

TEST_F(PlansRequests, ARestartInterruptsWhatWasPendingOrQueued) {
  // Two sessions, one left undecided and one approved but not claimed, so the restart meets both
  // states.
  Submitted pending = submit();
  Submitted queued = submit();
  resolve(queued, {{"action", "approve"}, {"targetPermissionMode", "auto"}});
  restart();
  // Sorting by rowid puts the undecided one first, and COALESCE shows its missing execution as
  // '-'. The approved plan stays approved; only its execution is interrupted. The query is passed
  // inside double quotes on a shell command line, so its literals need single quotes.
  EXPECT_EQ(sql("SELECT status || ',' || COALESCE(execution_state, '-') FROM plan_approvals ORDER BY rowid"),
            "interrupted,-\napproved,interrupted");
  // Without a sessionId the answer is a list of plans, unlike the single state returned for one
  // session.
  EXPECT_EQ(result("plans.pending")["plans"], json::array());
  (void)pending;
}

}  // namespace
}  // namespace host::test
