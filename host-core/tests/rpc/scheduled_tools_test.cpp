/*
 * Runs the scheduled task tools against a host state built in a temporary folder and checks the
 * code, message or content of the results. Calls go through `call`, which looks a tool up by name
 * and executes it as a chosen session; `outcome` flattens the result into one string to compare.
 * The answer depends on the calling session: its mode, its project, and whether a scheduled run is
 * driving it. For that last case a run is started and finished directly through scheduled_rpc.
 */
#include "rpc/requests/scheduled_tools.hpp"

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "rpc/requests/scheduled_requests.hpp"
#include "domain/sessions/create.hpp"
#include "support/temp_dir.hpp"

namespace host::rpc::scheduled_tools {
namespace {

using Json = nlohmann::json;

// gtest builds a new fixture for each test, so tasks made in one test cannot disturb the list
// sizes checked in another.
class ScheduledTools : public ::testing::Test {
 protected:
  // Declared before `host` so that it is destroyed after it: the folder outlives the state built
  // on it.
  test::TempDir tmp;
  std::unique_ptr<state::HostState> host;
  std::string agent, planner, elsewhere;

  void SetUp() override {
    auto built = state::build_host_state(tmp.path());
    // A fatal failure here also keeps the test body from running, so no test dereferences an unset
    // `host`.
    ASSERT_TRUE(built) << built.error().chain();
    host = std::move(*built);
    agent = session("agent", std::nullopt);
    planner = session("plan", std::nullopt);
    // The only session with a project path, so it stands for a caller outside the project of
    // `agent`.
    elsewhere = session("agent", tmp.path());
  }
  std::string session(const char* mode, const std::optional<std::string>& project) {
    sessions::CreateSessionInput in;
    in.mode = mode;
    in.projectPath = project;
    auto made = sessions::create_session(host->db, in);
    EXPECT_TRUE(made) << made.error().message;
    return made->id;
  }
  records::ToolCallResult call(const std::string& session_id, const std::string& tool, Json args) {
    records::ToolsExecuteParams p;
    p.sessionId = session_id;
    p.toolCallId = "call-1";
    p.toolName = tool;
    p.args = std::move(args);
    // The lookup result is handed on as it is, so an unknown name such as ScheduledTaskNuke still
    // reaches the executor and its refusal can be tested.
    return execute_scheduled_tool(*host, tools::find_tool(tool), p);
  }
  // The failed result's code and message, or "ok".
  std::string outcome(const records::ToolCallResult& r) {
    if (r.ok) return "ok";
    EXPECT_EQ(r.isError, true);
    // A failure carries its code twice, in errorCode and in the content, and the two must agree.
    EXPECT_EQ(r.errorCode, r.content["code"].get<std::string>());
    return r.content["code"].get<std::string>() + " " + r.content["error"].get<std::string>();
  }
  // Always calls as `agent`, so the tasks belong to that session's project.
  Json created(const Json& args) {
    auto r = call(agent, "ScheduledTaskCreate", args);
    EXPECT_TRUE(r.ok) << r.content.dump();
    return r.content["task"];
  }
};

TEST_F(ScheduledTools, GatesComeBeforeTheArguments) {
  // Some rows break two rules and so pin the order of the checks: the one with title 1 also lacks
  // a cadence, yet expects the message about strings.
  const struct {
    std::string session, tool;
    Json args;
    std::string outcome;
  } cases[] = {
      {"nobody", "ScheduledTaskList", Json::object(), "SESSION_NOT_FOUND session not found"},
      {"planner", "ScheduledTaskList", Json::object(), "TOOL_DISABLED_IN_PLAN scheduled tools require Agent mode"},
      {"agent", "ScheduledTaskList", Json::array(), "INVALID_PARAMS arguments must be an object"},
      {"agent", "ScheduledTaskNuke", Json::object(), "INVALID_PARAMS unknown scheduled tool"},
      {"agent", "ScheduledTaskList", {{"x", 1}}, "INVALID_PARAMS unsupported scheduled task field"},
      {"agent", "ScheduledTaskUpdate", {{"id", "t"}, {"expectedRevision", 1}}, "INVALID_PARAMS unsupported scheduled task field"},
      {"agent", "ScheduledTaskDelete", {{"id", 4}}, "INVALID_PARAMS id required"},
      {"agent", "ScheduledTaskRun", {{"id", "nothing"}}, "NOT_FOUND task not found in this project"},
      {"agent", "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}}, "INVALID_PARAMS cadence required"},
      {"agent", "ScheduledTaskCreate", {{"title", std::string(81, 't')}, {"prompt", "p"}, {"cadence", "manual"}},
       "INVALID_PARAMS invalid title or prompt length"},
      {"agent", "ScheduledTaskCreate", {{"title", "  "}, {"prompt", "p"}, {"cadence", "manual"}},
       "INVALID_PARAMS invalid title or prompt length"},
      {"agent", "ScheduledTaskCreate", {{"title", 1}, {"prompt", "p"}}, "INVALID_PARAMS title and prompt must be strings"},
      {"agent", "ScheduledTaskCreate", {{"prompt", "p"}}, "INVALID_PARAMS title and prompt required"},
      {"agent", "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "Daily"}}, "INVALID_PARAMS invalid cadence"},
      {"agent", "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "once"}},
       "INVALID_PARAMS a once schedule requires at"},
      {"agent", "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "daily"}},
       "INVALID_PARAMS a schedule is required for automatic execution"},
      {"agent", "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "daily"}, {"schedule", {{"hour", 25}, {"minute", 0}, {"weekday", 0}}}},
       "INVALID_PARAMS invalid schedule time or weekday"},
  };
  for (const auto& c : cases) {
    // "agent" and "planner" are labels for ids known only at run time; "nobody" is passed through
    // as an id that no session has.
    const std::string& id = c.session == "agent" ? agent : c.session == "planner" ? planner : c.session;
    auto r = call(id, c.tool, c.args);
    EXPECT_EQ(outcome(r), c.outcome) << c.tool << " " << c.args.dump();
    EXPECT_EQ(r.toolCallId, "call-1");
  }
}

TEST_F(ScheduledTools, TasksAreMadeAndSeenOnlyInTheCallersProject) {
  Json hourly = created({{"title", "t"}, {"prompt", "p"}, {"cadence", "hourly"}});
  // Hourly may omit the schedule and gets one of zeros, whereas daily without a schedule is
  // refused in the table above.
  EXPECT_EQ(hourly["schedule"], Json({{"hour", 0}, {"minute", 0}, {"weekday", 0}}));
  EXPECT_FALSE(hourly.contains("workspacePath"));
  Json manual = created({{"title", "m"}, {"prompt", "p"}, {"cadence", "manual"}, {"schedule", {{"hour", 1}, {"minute", 0}, {"weekday", 0}}}});
  // A manual task drops the schedule it was given.
  EXPECT_FALSE(manual.contains("schedule"));
  // One hour ahead (3,600,000 ms), so the time is still to come when the task is made.
  const std::string at = base::format_rfc3339_ms(base::now_ms() + 3600000);
  Json once = created({{"title", "o"}, {"prompt", "p"}, {"cadence", "once"}, {"at", at}, {"schedule", {{"hour", 5}}}});
  // For once, `at` moves into the schedule and the given hour 5 gives way to 0.
  EXPECT_EQ(once["schedule"], Json({{"at", at}, {"hour", 0}, {"minute", 0}, {"weekday", 0}}));

  auto listed = call(agent, "ScheduledTaskList", Json::object());
  EXPECT_EQ(listed.content["tasks"].size(), 3u);
  EXPECT_EQ(call(elsewhere, "ScheduledTaskList", Json::object()).content["tasks"].size(), 0u);
  // Another project's task gets the same answer as an id that does not exist.
  EXPECT_EQ(outcome(call(elsewhere, "ScheduledTaskDelete", {{"id", hourly["id"]}})),
            "NOT_FOUND task not found in this project");

  auto requested = call(agent, "ScheduledTaskRun", {{"id", hourly["id"]}});
  EXPECT_EQ(requested.content["requested"], true);
  // Disabling comes after the accepted run request, so the refusal below can only stem from the
  // changed state of the same task.
  EXPECT_EQ(outcome(call(agent, "ScheduledTaskSetEnabled", {{"id", hourly["id"]}, {"enabled", false}})), "ok");
  EXPECT_EQ(outcome(call(agent, "ScheduledTaskRun", {{"id", hourly["id"]}})),
            "SCHEDULE_NOT_RUNNABLE only an enabled task that is not paused can run now");
}

TEST_F(ScheduledTools, ARunningScheduledSessionCannotChangeTasks) {
  Json task = created({{"title", "t"}, {"prompt", "p"}, {"cadence", "manual"}});
  scheduled_rpc::RunParams start;
  start.id = task["id"];
  auto run = scheduled_rpc::start_scheduled_run(*host, start);
  ASSERT_TRUE(run) << run.error().message;
  // The run has a session of its own, and calls made as that session count as coming from inside
  // the run.
  const std::string driven = (*run)["sessionId"];
  // Reading stays allowed during the run; only creating, changing or running tasks is refused.
  EXPECT_EQ(outcome(call(driven, "ScheduledTaskList", Json::object())), "ok");
  const std::string refused = "SCHEDULE_RECURSION_FORBIDDEN a scheduled run cannot create or change scheduled tasks";
  EXPECT_EQ(outcome(call(driven, "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "hourly"}})), refused);
  EXPECT_EQ(outcome(call(driven, "ScheduledTaskRun", {{"id", task["id"]}})), refused);
  scheduled_rpc::FinishRunParams finish;
  finish.run_id = (*run)["runId"];
  ASSERT_TRUE(scheduled_rpc::finish_run(*host, finish));
  // The ban ends with the run: the same session may now delete the task, which also shows that it
  // shares the task's project, since a caller elsewhere would get NOT_FOUND.
  EXPECT_EQ(outcome(call(driven, "ScheduledTaskDelete", {{"id", task["id"]}})), "ok");
}

}  // namespace
}  // namespace host::rpc::scheduled_tools
