/*
 * Checks the scheduled.* requests of a real host: creating tasks, running due slots, pausing after
 * failures, recovering missed slots and listing the matching tools. Tests reach states that would
 * take hours by rewriting next_run_at in the SQLite file between two host runs. That gives a fixed
 * order: create through the host, call sql(), which stops it, then start() again before the next
 * request. Refusals are compared whole, with error_of() and refusal() building the same
 * three-field object.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "core/base/clock.hpp"
#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class ScheduledRequests : public HostFixture {
 protected:
  // The time zone reaches the host only through its TZ variable; the test process keeps its own.
  void start(const std::string& tz = "UTC") {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", tmp_.path()}, {"TZ", tz}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  // Runs SQL on the stopped host's database.
  std::string sql(const std::string& query) {
    // Dropping the host first means the sqlite3 tool never shares the database with it. Requests
    // need a new start() afterwards, while a second sql() in a row is fine, since resetting an
    // empty pointer does nothing.
    host_.reset();
    std::string out;
    // The query sits between double quotes in a shell command, so string literals inside it are
    // written with single quotes. The sqlite3 command-line tool must be on the PATH.
    FILE* p = ::popen(("sqlite3 '" + tmp_.path() + "/kiv.sqlite' \"" + query + "\"").c_str(), "r");
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    // The text keeps the newline that sqlite3 prints after each row, which is why expected values
    // look like "2\n".
    return out;
  }
  // Flattens the nested error so that one comparison covers code, errorCode and message. Absent
  // parts become 0 or an empty string, so a malformed answer shows up as a mismatch and not as an
  // exception.
  json error_of(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    json e = answer.value("error", json::object());
    return {{"code", e.value("code", 0)}, {"errorCode", e.value("data", json::object()).value("errorCode", "")},
            {"message", e.value("message", "")}};
  }
  std::string hourly() {
    return result("scheduled.create", {{"prompt", "p"}, {"cadence", "hourly"},
                                       {"schedule", {{"hour", 0}, {"minute", 0}, {"weekday", 0}}}})["task"]["id"];
  }
};

json refusal(int code, const char* error_code, const char* message) {
  return {{"code", code}, {"errorCode", error_code}, {"message", message}};
}

TEST_F(ScheduledRequests, CreateChecksTheScheduleAndPlacesCalendarSlotsInLocalTime) {
  // In a POSIX TZ string the offset is what is added to local time to get UTC, so -5:30 means a
  // zone east of UTC. The daily 09:30 slot is therefore 09:30 - 5:30 = 04:00 UTC, whatever the
  // date.
  start("<+0530>-5:30");
  const json schedule = {{"hour", 9}, {"minute", 30}, {"weekday", 0}};
  json task = result("scheduled.create", {{"prompt", "p"}, {"cadence", "daily"}, {"schedule", schedule}})["task"];
  EXPECT_EQ(task["schedule"], schedule);
  EXPECT_TRUE(task["nextRunAt"].get<std::string>().ends_with("T04:00:00.000Z")) << task["nextRunAt"];
  EXPECT_EQ(task["revision"], 1);
  EXPECT_EQ(task["sessionMode"], "perRun");
  EXPECT_EQ(task["outputMode"], "independent");

  // In the brace lists, pairs that start with a string become JSON objects and plain numbers
  // become arrays. So {1, 1} is a weekday list with a duplicate, and {9, 30, 0} is a schedule sent
  // as a three-element array, hence the length message.
  const struct {
    json params;
    json error;
  } cases[] = {
      {{{"prompt", "p"}, {"cadence", "daily"}, {"schedule", {{"hour", 24}, {"minute", 0}, {"weekday", 0}}}},
       refusal(1002, "INVALID_PARAMS", "invalid schedule time or weekday")},
      {{{"prompt", "p"}, {"cadence", "weekly"}, {"schedule", {{"hour", 1}, {"minute", 0}, {"weekday", 0}, {"weekdays", {1, 1}}}}},
       refusal(1002, "INVALID_PARAMS", "weekdays must contain unique days from 0 to 6")},
      {{{"prompt", "p"}, {"cadence", "daily"}, {"schedule", schedule}, {"deleteAfterRun", true}},
       refusal(1002, "INVALID_PARAMS", "deleteAfterRun is only available for a once schedule")},
      {{{"prompt", "   "}, {"cadence", "daily"}, {"schedule", schedule}}, refusal(1002, "INVALID_PARAMS", "prompt required")},
      {{{"prompt", "p"}, {"cadence", "daily"}, {"schedule", {9, 30, 0}}},
       refusal(1002, "INVALID_PARAMS", "invalid length 3, expected struct Schedule with 6 elements")},
      {{{"prompt", "p"}, {"workspacePath", 5}}, refusal(1000, "INTERNAL", "workspacePath must be a string or null")},
      {{{"prompt", "p"}, {"expiresAt", "tomorrow"}},
       refusal(1002, "INVALID_PARAMS",
               "expiresAt must be an RFC3339 timestamp with an offset, integer milliseconds, or null")},
      {{{"prompt", "p"}, {"providerId", "x"}},
       refusal(1002, "INVALID_PARAMS", "providerId and modelId must be nonempty strings together, or both null")},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("scheduled.create", c.params), c.error) << c.params.dump();
  // Method names are case-sensitive: "List" is not "list".
  EXPECT_EQ(error_of("scheduled.List", json::object()), refusal(1007, "NOT_FOUND", "unknown scheduled method"));
  EXPECT_EQ(error_of("scheduled.update", {{"prompt", "p"}}), refusal(1007, "NOT_FOUND", "task not found"));
  EXPECT_EQ(error_of("scheduled.delete", {{"id", 5}}), refusal(1002, "INVALID_PARAMS", "id required"));
  // Only the first, valid create left a task; none of the refused ones stored anything.
  EXPECT_EQ(result("scheduled.list")["tasks"].size(), 1u);
}

TEST_F(ScheduledRequests, ADueSlotRunsOnceAndThreeFailuresPauseTheTask) {
  start();
  const std::string id = hourly();
  // Thirty seconds late is enough to be due, yet still counts as an ordinary scheduled occurrence
  // with catchUp false.
  const std::int64_t slot = base::now_ms() - 30000;
  sql("UPDATE scheduled_tasks SET next_run_at = " + std::to_string(slot) + " WHERE id = '" + id + "'");
  start();
  const std::string slot_text = base::format_rfc3339_ms(slot);
  json due = result("scheduled.due");
  EXPECT_EQ(due, json({{"ids", {id}},
                       {"occurrences", {{{"catchUp", false}, {"id", id}, {"scheduledFor", slot_text}, {"trigger", "scheduled"}}}}}));
  json run = result("scheduled.run", {{"id", id}, {"automatic", true}});
  EXPECT_TRUE(run["sessionId"].is_string());
  EXPECT_EQ(run["scheduledFor"], slot_text);
  EXPECT_EQ(run["prompt"], "p");
  // The next slot is counted from the old slot and not from the moment of the run: 30 s ago plus
  // 3600 s is 59.5 minutes ahead, so running late does not shift the hourly rhythm.
  EXPECT_EQ(run["task"]["nextRunAt"], base::format_rfc3339_ms(slot + 3600000));
  // The slot has moved on, so only a run by hand gets as far as the running one.
  EXPECT_EQ(error_of("scheduled.run", {{"id", id}, {"automatic", true}}),
            refusal(1002, "SCHEDULE_NOT_DUE", "task is no longer due"));
  EXPECT_EQ(error_of("scheduled.run", {{"id", id}}), refusal(1002, "SCHEDULE_ALREADY_RUNNING", "task is already running"));
  EXPECT_EQ(error_of("scheduled.delete", {{"id", id}}), refusal(1000, "INTERNAL", "cannot delete a running task"));
  EXPECT_EQ(error_of("scheduled.run", {{"id", id}, {"automatic", nullptr}}),
            refusal(1002, "INVALID_PARAMS", "automatic must be a boolean"));

  std::string run_id = run["runId"];
  // The first round finishes the automatic run started above. Clearing run_id makes the later
  // rounds start their own run by hand, which works although the next slot is not due.
  // "result_unknown" counts as a failure too, so the three rounds reach the limit.
  for (const char* status : {"error", "result_unknown", "error"}) {
    if (run_id.empty()) run_id = result("scheduled.run", {{"id", id}})["runId"];
    EXPECT_EQ(result("scheduled.finishRun", {{"runId", run_id}, {"status", status}}), json({{"ok", true}}));
    run_id.clear();
  }
  json paused = result("scheduled.list")["tasks"][0];
  EXPECT_EQ(paused["enabled"], false);
  EXPECT_EQ(paused["pauseReason"], "failureCircuit");
  EXPECT_EQ(paused["consecutiveErrors"], 3);
  json resumed = result("scheduled.update", {{"id", id}, {"enabled", true}})["task"];
  // Create gave revision 1 and this update gives 2, so the runs, the failures and the automatic
  // pause in between did not raise it. A client's expectedRevision goes stale only through an
  // edit.
  EXPECT_EQ(resumed["revision"], 2);
  EXPECT_EQ(resumed["consecutiveErrors"], 0);
  EXPECT_EQ(error_of("scheduled.update", {{"id", id}, {"expectedRevision", 1}}),
            refusal(1008, "CONFLICT", "task revision is stale"));
  // Three finished runs and nothing more: the refused attempts above left no record.
  EXPECT_EQ(result("scheduled.listRuns", {{"taskId", id}})["runs"].size(), 3u);
  EXPECT_EQ(error_of("scheduled.listRuns", {{"taskId", id}, {"latestPerTask", true}}),
            refusal(1002, "INVALID_PARAMS", "latestPerTask cannot be scoped to a single task"));
  EXPECT_EQ(error_of("scheduled.listRuns", {{"status", "Error"}}), refusal(1002, "INVALID_PARAMS", "invalid run status"));
}

TEST_F(ScheduledRequests, MissedSlotsAtStartUpAreRecordedOnce) {
  start();
  const std::string caught = hourly(), lost = hourly();
  const std::int64_t now = base::now_ms();
  // One task is two hours late and the other seven. The first is still offered for recovery, while
  // the second has fallen out of the recovery window and is only recorded as missed.
  sql("UPDATE scheduled_tasks SET next_run_at = " + std::to_string(now - 2 * 3600000) + " WHERE id = '" + caught +
      "'; UPDATE scheduled_tasks SET next_run_at = " + std::to_string(now - 7 * 3600000) + " WHERE id = '" + lost + "'");
  start();
  json due = result("scheduled.due", {{"reason", "startup"}});
  ASSERT_EQ(due["occurrences"].size(), 1u);
  EXPECT_EQ(due["occurrences"][0]["id"], caught);
  EXPECT_EQ(due["occurrences"][0]["trigger"], "missed_recovery");
  EXPECT_EQ(due["occurrences"][0]["missedReason"], "SCHEDULE_MISSED_STARTUP");
  // Asking again offers the same occurrence, but the counts below stay at two, one per task, so
  // the repeat adds neither a run nor a notification.
  EXPECT_EQ(result("scheduled.due", {{"reason", "startup"}})["occurrences"].size(), 1u);
  EXPECT_EQ(result("scheduled.listRuns", {{"status", "missed"}})["runs"].size(), 2u);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM notifications WHERE kind = 'scheduled.missed'"), "2\n");
  EXPECT_EQ(sql("SELECT error_code FROM task_runs WHERE task_id = '" + lost + "'"), "SCHEDULE_MISSED_EXPIRED_WINDOW\n");
}

TEST_F(ScheduledRequests, ToolsListEndsWithTheSixScheduledTools) {
  start();
  json tools = result("tools.list")["tools"];
  // Has to be an ASSERT: with fewer than six tools the unsigned subtraction below would wrap round
  // to a huge index.
  ASSERT_GE(tools.size(), 6u);
  std::vector<std::pair<std::string, std::string>> tail;
  for (std::size_t i = tools.size() - 6; i < tools.size(); ++i) tail.emplace_back(tools[i]["name"], tools[i]["risk"]);
  EXPECT_EQ(tail, (std::vector<std::pair<std::string, std::string>>{{"ScheduledTaskList", "low"},
                                                                    {"ScheduledTaskCreate", "medium"},
                                                                    {"ScheduledTaskUpdate", "medium"},
                                                                    {"ScheduledTaskDelete", "medium"},
                                                                    {"ScheduledTaskRun", "medium"},
                                                                    {"ScheduledTaskSetEnabled", "medium"}}));
  // The first of the six is ScheduledTaskList. It takes no arguments, and its schema says so
  // explicitly with empty properties and no additional ones allowed.
  EXPECT_EQ(tools[tools.size() - 6]["parameters"],
            json({{"additionalProperties", false}, {"properties", json::object()}, {"required", json::array()}, {"type", "object"}}));
}

}  // namespace
}  // namespace host::test
