/*
 * Runs the scheduled task store against a real SQLite file that is opened new for each test. A
 * task is usually made through create_task, pushed into an awkward state by plain SQL, then driven
 * through start_run and finish_run, plan_due_runs or update_task, and read back from the database.
 * Results often have two layers: the outer one tells whether the call worked, the inner one
 * whether there was anything to act on, so a busy task or an unknown id shows up as an empty or
 * false value inside a success.
 */
#include "domain/scheduled/store.hpp"

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "stores/db/database.hpp"
#include "domain/scheduled/automation.hpp"
#include "domain/scheduled/runs.hpp"
#include "domain/scheduled/update.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/db/steps.hpp"

namespace host::scheduled {
namespace {

class Tasks : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the connection goes before the directory that holds
  // its file. Keep tmp declared first.
  test::TempDir tmp;
  db::DbConnection db;

  void SetUp() override {
    auto opened = db::repositories::open_database(tmp / "kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(opened) << opened.error().chain();
    db = std::move(*opened);
  }
  // A refused input is recorded as a test failure, but the test goes on with a default record
  // whose id is empty.
  ScheduledTaskRecord make(const Json& input) {
    auto made = create_task(db, input);
    EXPECT_TRUE(made) << (made ? "" : made.error().message);
    return made ? *made : ScheduledTaskRecord{};
  }
  // Dereferences both the result and the optional without a check, so it is only for ids known to
  // exist. Tests that expect a task to be gone call get_task themselves.
  ScheduledTaskRecord get(const std::string& id) { return **get_task(db, id); }
  // StepSql::of lets the test pass SQL put together at run time. The result is dereferenced
  // unchecked, so the query has to yield a row; a COUNT does so even when nothing matches.
  std::int64_t number(const std::string& sql) {
    return *db.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.int64(0); });
  }
  std::string text(const std::string& sql) {
    return *db.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.text(0); });
  }
  // Writes columns directly, past the checks in update_task, which is how tests reach states such
  // as a slot in the past or an expiry already gone by. The ASSERT only leaves this helper, not
  // the calling test.
  void set(const std::string& id, const std::string& assignments) {
    ASSERT_TRUE(db.execute(host::db::migrations::StepSql::of("UPDATE scheduled_tasks SET " + assignments + " WHERE id = ?1"), id));
  }
  // Leaves the run open. Until finish_run or stop_running_run closes it, a further start_run for
  // the same task comes back empty and fails the expectation here.
  std::string start(const std::string& id, const std::string& trigger = "manual") {
    auto run = runs::start_run(db, {id, trigger, std::nullopt, "{}", 1, false, std::nullopt, false});
    EXPECT_TRUE(run && *run);
    return run && *run ? **run : "";
  }
};

// The schedule members are all zero because an hourly task counts from the moment it is planned,
// not from a wall clock time.
const Json kHourly = {{"prompt", "p"}, {"cadence", "hourly"}, {"schedule", {{"hour", 0}, {"minute", 0}, {"weekday", 0}}}};

TEST_F(Tasks, CreateDerivesTitleCadenceOutputAndExpiry) {
  // A blank title gives way to the prompt, and an empty prompt gives way to the fixed name; the
  // prompt of two blanks is taken as it stands. 100 characters are cut to 80. An expiry of 1.5 is
  // not a whole number and is dropped, while -5 is kept as five milliseconds before the epoch.
  const struct {
    Json input;
    std::string title, cadence, output;
    std::optional<std::string> expires;
  } cases[] = {
      {{{"title", "   "}, {"prompt", "Summarise the day"}}, "Summarise the day", "manual", "independent", {}},
      {{{"title", ""}, {"prompt", ""}}, "Scheduled task", "manual", "independent", {}},
      {{{"title", std::string(100, 't')}, {"prompt", "p"}}, std::string(80, 't'), "manual", "independent", {}},
      {{{"prompt", "  "}, {"cadence", "Daily"}}, "  ", "manual", "independent", {}},
      {{{"prompt", "p"}, {"sessionMode", "reuse"}}, "p", "manual", "merged", {}},
      {{{"prompt", "p"}, {"expiresAt", 1.5}}, "p", "manual", "independent", {}},
      {{{"prompt", "p"}, {"expiresAt", -5}}, "p", "manual", "independent", "1969-12-31T23:59:59.995Z"},
  };
  for (const auto& c : cases) {
    auto t = make(c.input);
    EXPECT_EQ(t.title, c.title) << c.input.dump();
    EXPECT_EQ(t.cadence, c.cadence) << c.input.dump();
    EXPECT_EQ(t.outputMode, c.output) << c.input.dump();
    EXPECT_EQ(t.expiresAt, c.expires) << c.input.dump();
    EXPECT_EQ(t.revision, 1);
  }
  auto hourly = make(kHourly);
  // The next run is stored twice, in its own column and inside config_json, and the two must
  // agree. Code that moves one has to move the other.
  const Json config = parse_config_text(text("SELECT config_json FROM scheduled_tasks WHERE id = '" + hourly.id + "'"));
  EXPECT_EQ(config["mode"], "agent");
  EXPECT_EQ(config["nextRunAt"], number("SELECT next_run_at FROM scheduled_tasks WHERE id = '" + hourly.id + "'"));
  EXPECT_EQ(make({{"prompt", "p"}, {"sessionMode", "reuse"}}).sessionMode, "reuse");
}

TEST_F(Tasks, TheFiftiethActiveTaskIsTheLast) {
  // Rows go in directly, leaving unnamed columns to their defaults. 49 of these and the one made
  // below reach the limit of 50, so the next create fails; archiving t0 then frees one place.
  for (int i = 0; i < 49; ++i)
    ASSERT_TRUE(db.execute("INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) VALUES (?1, 't', 'p', 1, 1)",
                           "t" + std::to_string(i)));
  auto fiftieth = make({{"prompt", "p"}});
  auto over = create_task(db, Json{{"prompt", "p"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "SCHEDULE_TASK_LIMIT");
  set("t0", "archived = 1");
  EXPECT_TRUE(create_task(db, Json{{"prompt", "p"}}));
}

TEST_F(Tasks, StoredConfigReadsLeniently) {
  // Row a has wrongly typed or blank members, row b has older member names and a schedule with an
  // unexpected member, and row c is not JSON at all. Each must still load, with the bad parts
  // replaced by defaults or left out.
  ASSERT_TRUE(db.execute(
      "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, output_mode, created_at, updated_at) VALUES "
      "('a', 't', 'p', 'weekly', ?1, 'independent', 1, 1), ('b', 't', 'p', 'hourly', ?2, 'merged', 1, 1), "
      "('c', 't', 'p', 'manual', 'not json', 'independent', 1, 1)",
      R"({"mode":5,"operatingMode":"plan","providerId":"x","modelId":"  ","workspacePath":null,"permissionMode":"Ask","nextRunAt":1.5})",
      R"({"operatingMode":"chat","providerId":"x","modelId":"m","schedule":{"hour":1,"minute":2,"weekday":3,"extra":1},"nextRunAt":60000})"));
  auto a = get("a");
  // A mode that is present but not a string gives the default; operatingMode is not consulted in
  // its place, even though it holds a usable value.
  EXPECT_EQ(a.mode, "agent");
  // Provider and model count only as a pair: the blank modelId takes the valid providerId down
  // with it.
  EXPECT_FALSE(a.providerId);
  EXPECT_FALSE(a.modelId);
  EXPECT_FALSE(a.workspacePath);
  // An explicit null still counts as configured, so "set to no path" stays distinct from having no
  // path value to report.
  EXPECT_TRUE(a.workspacePathConfigured);
  EXPECT_TRUE(a.calendarConfigured);
  EXPECT_FALSE(a.permissionMode);
  // 1.5 is not a whole number of milliseconds, so it is ignored and not rounded.
  EXPECT_FALSE(a.nextRunAt);
  EXPECT_EQ(a.sessionMode, "perRun");
  auto b = get("b");
  // With no mode member the value comes from operatingMode, and "chat" is read as "plan". An
  // update that sends mode "chat" ends the same way.
  EXPECT_EQ(b.mode, "plan");
  EXPECT_EQ(b.providerId, "x");
  // One extra member rejects the whole schedule; the valid hour, minute and weekday are not kept.
  EXPECT_FALSE(b.schedule);
  EXPECT_EQ(b.nextRunAt, "1970-01-01T00:01:00.000Z");
  EXPECT_EQ(b.sessionMode, "reuse");
  EXPECT_FALSE(b.calendarConfigured);
  EXPECT_EQ(get("c").mode, "agent");
  // Members of the JSON form come out in name order.
  EXPECT_TRUE(serialize_task(b).dump().starts_with(R"({"archived":false,"cadence":"hourly","consecutiveErrors":0,)"));
}

TEST_F(Tasks, FailuresPauseATaskAndACompletedRunResetsTheCount) {
  auto t = make(kHourly);
  // The failure count carries over from row to row, so order matters. error and result_unknown add
  // one, canceled leaves the count alone, and completed sets it to zero. An unknown status also
  // resets it. The three errors at the end run 1, 2, 3, and the third disables the task.
  const struct {
    const char* status;
    std::int64_t errors;
    bool enabled;
  } endings[] = {{"error", 1, true},    {"result_unknown", 2, true}, {"canceled", 2, true},
                 {"completed", 0, true}, {"error", 1, true},          {"error", 2, true},
                 {"whatever", 0, true},  {"error", 1, true},          {"error", 2, true},
                 {"error", 3, false}};
  for (const auto& e : endings) {
    const std::string run = start(t.id);
    ASSERT_TRUE(*runs::finish_run(db, run, e.status, std::string("E1")));
    auto now = get(t.id);
    EXPECT_EQ(now.consecutiveErrors, e.errors) << e.status;
    EXPECT_EQ(now.enabled, e.enabled) << e.status;
  }
  auto paused = get(t.id);
  EXPECT_EQ(paused.pauseReason, "failureCircuit");
  EXPECT_FALSE(paused.nextRunAt);
  // Runs in this loop can start within the same millisecond, so rowid breaks the tie in favour of
  // the last one inserted.
  EXPECT_EQ(text("SELECT status FROM task_runs ORDER BY started_at DESC, rowid DESC LIMIT 1"), "error");
  // Two, not one: the run finished as "whatever" is stored as completed.
  EXPECT_EQ(number("SELECT COUNT(*) FROM task_runs WHERE status = 'completed'"), 2);
  // An unknown run id is a success holding false, not an error.
  EXPECT_FALSE(*runs::finish_run(db, "nothing", "completed", std::nullopt));
}

TEST_F(Tasks, AOnceTaskEndsWithItsRunUnlessTheRunNeverReachedASession) {
  // An hour ahead, since a once schedule whose time is not later than now is refused.
  const std::string at = base::format_rfc3339_ms(base::now_ms() + 3600000);
  const Json once = {{"prompt", "p"}, {"cadence", "once"}, {"schedule", {{"hour", 0}, {"minute", 0}, {"weekday", 0}, {"at", at}}}};
  auto kept = make(once);
  // The dispatch error code means no session was reached, so the single occurrence is not used up:
  // the task stays enabled and keeps its original time. The same status without that code, a few
  // lines down, ends the task.
  ASSERT_TRUE(*runs::finish_run(db, start(kept.id), "error", std::string("SCHEDULE_DISPATCH_FAILED")));
  EXPECT_TRUE(get(kept.id).enabled);
  EXPECT_EQ(get(kept.id).nextRunAt, base::format_rfc3339_ms(*base::try_parse_rfc3339_ms(at)));
  ASSERT_TRUE(*runs::finish_run(db, start(kept.id), "error", std::nullopt));
  EXPECT_FALSE(get(kept.id).enabled);
  EXPECT_FALSE(get(kept.id).nextRunAt);

  Json gone_input = once;
  gone_input["deleteAfterRun"] = true;
  auto gone = make(gone_input);
  // With deleteAfterRun, finishing the run removes the task and its run rows. The check calls
  // get_task directly because get would dereference an empty optional.
  ASSERT_TRUE(*runs::finish_run(db, start(gone.id), "completed", std::nullopt));
  EXPECT_FALSE(*get_task(db, gone.id));
  EXPECT_EQ(number("SELECT COUNT(*) FROM task_runs WHERE task_id = '" + gone.id + "'"), 0);
  EXPECT_EQ(create_task(db, Json{{"prompt", "p"}, {"cadence", "daily"}, {"deleteAfterRun", true}}).error().message,
            "deleteAfterRun is only available for a once schedule");
}

TEST_F(Tasks, RunsStartOnceStopAndDeleteWaitsForThem) {
  auto t = make(kHourly);
  const std::string run = start(t.id);
  // A second start while one run is open is no error: the call succeeds and hands back no run id.
  auto second = runs::start_run(db, {t.id, "manual", std::nullopt, "{}", 1, false, std::nullopt, false});
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  // Deleting is refused with an error while a run is open, and works once stop_running_run has
  // closed it.
  EXPECT_EQ(delete_task(db, t.id).error().message, "cannot delete a running task");
  auto stopped = runs::stop_running_run(db, t.id);
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ((*stopped)->run_id, run);
  EXPECT_EQ(get(t.id).lastError, "SCHEDULE_STOPPED");
  // The first stop closed the only run, so this one succeeds with nothing to report. The repeated
  // delete below follows the same pattern with false.
  EXPECT_FALSE(*runs::stop_running_run(db, t.id));
  EXPECT_TRUE(*delete_task(db, t.id));
  EXPECT_FALSE(*delete_task(db, t.id));
}

TEST_F(Tasks, RunListsClampTheirPageAndPickTheNewestPerTask) {
  auto a = make(kHourly), b = make(kHourly);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(*runs::finish_run(db, start(a.id), "completed", std::nullopt));
  // Gives every run the same start time, so the newest per task has to be settled by a tie-break,
  // which must pick the zz row added next.
  ASSERT_TRUE(db.execute("UPDATE task_runs SET started_at = 5"));
  ASSERT_TRUE(db.execute("INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('zz', ?1, 'aborted', 5)", a.id));
  // A limit of 0 is raised to 1. In the next call the offset of -3 becomes 0, so all four runs of
  // task a are listed.
  EXPECT_EQ(runs::list_runs(db, std::nullopt, std::nullopt, 0, 0)->size(), 1u);
  EXPECT_EQ(runs::list_runs(db, a.id, std::nullopt, 1000, -3)->size(), 4u);
  EXPECT_EQ(runs::list_runs(db, a.id, std::string("aborted"), 50, 0)->size(), 1u);
  auto latest = runs::latest_runs(db);
  // Task b has never run, so it adds no entry and only task a is represented.
  ASSERT_EQ(latest->size(), 1u);
  EXPECT_EQ((*latest)[0].id, "zz");
  // Compares the exact text: members come in name order and absent values are written as null, not
  // left out.
  EXPECT_EQ(runs::serialize_task_run((*latest)[0]).dump(),
            R"({"endedAt":null,"errorCode":null,"id":"zz","sessionId":null,"startedAt":"1970-01-01T00:00:00.005Z","status":"aborted","taskId":")" +
                a.id + R"("})");
  (void)b;
}

TEST_F(Tasks, DuePlanningSortsSlotsByLateness) {
  using automation::WakeReason;
  const std::int64_t now = base::now_ms();
  // Both limits are inclusive. Up to 90000 ms (90 seconds) late the slot is an ordinary run; from
  // one millisecond more it is a catch-up run with a missed row. That holds up to 21600000 ms (6
  // hours); beyond it only the missed row is written and nothing is planned.
  const struct {
    std::int64_t late;
    const char* trigger;  // none: no occurrence
    const char* missed;   // the missed row's code, none: no row
  } cases[] = {
      {90000, "scheduled", nullptr},
      {90001, "missed_recovery", "SCHEDULE_MISSED_STARTUP"},
      {21600000, "missed_recovery", "SCHEDULE_MISSED_STARTUP"},
      {21600001, nullptr, "SCHEDULE_MISSED_EXPIRED_WINDOW"},
  };
  for (const auto& c : cases) {
    auto t = make(kHourly);
    const std::int64_t slot = now - c.late;
    set(t.id, "next_run_at = " + std::to_string(slot));
    auto planned = automation::plan_due_runs(db, now, WakeReason::startup);
    ASSERT_TRUE(planned) << planned.error().message;
    if (c.trigger) {
      ASSERT_EQ(planned->size(), 1u) << c.late;
      EXPECT_EQ((*planned)[0].trigger, c.trigger);
      EXPECT_EQ((*planned)[0].scheduledFor, base::format_rfc3339_ms(slot));
      EXPECT_EQ((*planned)[0].catchUp, c.missed != nullptr);
    } else {
      // The slot is 6 hours and 1 ms old, so six hourly steps land 1 ms before now. The seventh is
      // the first one ahead, which gives slot plus 7 hours.
      EXPECT_TRUE(planned->empty()) << c.late;
      // Moved on along the old grid.
      EXPECT_EQ(get(t.id).nextRunAt, base::format_rfc3339_ms(slot + 7 * 3600000));
    }
    const std::string where = " FROM task_runs WHERE status = 'missed' AND task_id = '" + t.id + "'";
    EXPECT_EQ(number("SELECT COUNT(*)" + where), c.missed ? 1 : 0) << c.late;
    if (c.missed) {
      EXPECT_EQ(text("SELECT error_code" + where), c.missed);
    }
    // Asking again writes no second missed row or attention item.
    ASSERT_TRUE(automation::plan_due_runs(db, now, WakeReason::startup));
    EXPECT_EQ(number("SELECT COUNT(*)" + where), c.missed ? 1 : 0);
    // Removing the task keeps it from being planned along with the next case, where exactly one
    // planned run is expected.
    ASSERT_TRUE(*delete_task(db, t.id));
  }
  // Three of the four cases are missed slots. Each was planned twice but notified once, and the
  // notifications outlive the deleted tasks.
  EXPECT_EQ(number("SELECT COUNT(*) FROM notifications WHERE kind = 'scheduled.missed'"), 3);
}

TEST_F(Tasks, DuePlanningSweepsExpiryAndHandlesRequestsAndOverlaps) {
  using automation::WakeReason;
  const std::int64_t now = base::now_ms();
  // Three states in one pass: one task expires at exactly now, one has a pending run request as
  // well as a due slot, and one is due while its earlier run is still open.
  auto expired = make(kHourly), requested = make(kHourly), overlapping = make(kHourly);
  set(expired.id, "next_run_at = " + std::to_string(now) + ", expires_at = " + std::to_string(now));
  set(requested.id, "next_run_at = " + std::to_string(now - 1000));
  ASSERT_TRUE(*request_run(db, requested.id));
  set(overlapping.id, "next_run_at = " + std::to_string(now - 1000));
  start(overlapping.id);
  auto planned = automation::plan_due_runs(db, now, WakeReason::host_delay);
  ASSERT_TRUE(planned);
  // Only the requested task is planned, and its trigger is "agent", not "scheduled": the request
  // takes precedence over the slot that is also due.
  ASSERT_EQ(planned->size(), 1u);
  EXPECT_EQ((*planned)[0].id, requested.id);
  EXPECT_EQ((*planned)[0].trigger, "agent");
  // An expiry equal to now already counts as passed, so the task is paused and its due slot is not
  // run.
  EXPECT_EQ(get(expired.id).pauseReason, "expired");
  EXPECT_EQ(text("SELECT error_code FROM task_runs WHERE status = 'missed'"), "SCHEDULE_MISSED_OVERLAP");
  // The overlapped slot is recorded as missed and the task moves one hour along from the old slot,
  // not from now.
  EXPECT_EQ(get(overlapping.id).nextRunAt, base::format_rfc3339_ms(now - 1000 + 3600000));
  // The request stays until a run starts; the due slot stays behind it.
  EXPECT_EQ(automation::plan_due_runs(db, now, WakeReason::host_delay)->size(), 1u);
}

TEST_F(Tasks, UpdateGuardsTheRevisionAndMovesThePauseState) {
  auto t = make(kHourly);
  // A new task has revision 1, so expecting 0 is stale and the update is refused as a conflict.
  auto stale = update::update_task(db, Json{{"id", t.id}, {"expectedRevision", 0}});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "CONFLICT");
  // An update that names no change still raises the revision, from 1 to 2.
  auto bare = update::update_task(db, Json{{"id", t.id}, {"expectedRevision", 1}});
  ASSERT_TRUE(bare && *bare);
  EXPECT_EQ((*bare)->revision, 2);
  // An id of the wrong type and an unknown id both succeed with no task, so callers have to look
  // at the inner value.
  EXPECT_FALSE(*update::update_task(db, Json{{"id", 5}}));
  EXPECT_FALSE(*update::update_task(db, Json{{"id", "nobody"}}));

  auto off = *update::update_task(db, Json{{"id", t.id}, {"enabled", false}});
  EXPECT_EQ(off->pauseReason, "manual");
  EXPECT_FALSE(off->nextRunAt);
  set(t.id, "pause_reason = 'failureCircuit', consecutive_errors = 3");
  // Disabling a task that is already paused keeps the recorded reason; "manual" does not overwrite
  // "failureCircuit".
  EXPECT_EQ((*update::update_task(db, Json{{"id", t.id}, {"enabled", false}}))->pauseReason, "failureCircuit");
  // Enabling clears the pause reason and the failure count and plans a new next run. If the count
  // of 3 stayed, the task would start out at its failure limit.
  auto on = *update::update_task(db, Json{{"id", t.id}, {"enabled", true}});
  EXPECT_TRUE(on->enabled);
  EXPECT_FALSE(on->pauseReason);
  EXPECT_EQ(on->consecutiveErrors, 0);
  EXPECT_TRUE(on->nextRunAt);

  set(t.id, "enabled = 0, expires_at = " + std::to_string(base::now_ms() - 60000));
  EXPECT_EQ(update::update_task(db, Json{{"id", t.id}, {"enabled", true}}).error().message,
            "a schedule past its expiresAt cannot be enabled; set a future expiry or clear it");
  // Clearing the expiry in the same update makes enabling possible, so the check has to look at
  // the values after the change, not the stored ones.
  EXPECT_TRUE((*update::update_task(db, Json{{"id", t.id}, {"enabled", true}, {"expiresAt", nullptr}}))->enabled);
  auto moded = *update::update_task(db, Json{{"id", t.id}, {"mode", "chat"}, {"configJson", "[1]"}, {"cadence", "Hourly"}});
  EXPECT_EQ(moded->mode, "plan");
  EXPECT_EQ(moded->cadence, "manual");
}

TEST_F(Tasks, AFinishedOnceTaskComesBackWithANewTime) {
  auto at = [](std::int64_t from_now) { return base::format_rfc3339_ms(base::now_ms() + from_now); };
  auto t = make({{"prompt", "p"}, {"cadence", "once"}, {"schedule", {{"hour", 0}, {"minute", 0}, {"weekday", 0}, {"at", at(60000)}}}});
  ASSERT_TRUE(*runs::finish_run(db, start(t.id), "completed", std::nullopt));
  set(t.id, "expires_at = 1");
  // Sends back the schedule exactly as stored. An unchanged schedule must not revive a finished
  // task; only the new time two hours ahead does, and that also drops the expiry that has passed.
  const Json same = get(t.id).schedule ? serialize_schedule(*get(t.id).schedule) : Json();
  EXPECT_FALSE((*update::update_task(db, Json{{"id", t.id}, {"schedule", same}}))->enabled);
  auto back = *update::update_task(
      db, Json{{"id", t.id}, {"schedule", {{"hour", 0}, {"minute", 0}, {"weekday", 0}, {"at", at(7200000)}}}});
  EXPECT_TRUE(back->enabled);
  EXPECT_FALSE(back->expiresAt);
  EXPECT_TRUE(back->nextRunAt);
}

TEST_F(Tasks, StartUpFillsMissingNextRuns) {
  auto hourly = make(kHourly);
  ASSERT_TRUE(db.execute(
      "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, created_at, updated_at) VALUES "
      "('m', 't', 'p', 'manual', '{\"schedule\":{\"hour\":1,\"minute\":0,\"weekday\":0}}', 1, 1)"));
  set(hourly.id, "next_run_at = NULL, config_json = json_remove(config_json, '$.nextRunAt')");
  // Hourly runs are counted from the current millisecond, so the filled time must lie between this
  // reading plus an hour and a later reading plus an hour. Reading the clock only once would make
  // the check depend on speed.
  const std::int64_t before = base::now_ms();
  ASSERT_TRUE(automation::fill_missing_next_runs(db));
  const std::int64_t next = *base::try_parse_rfc3339_ms(*get(hourly.id).nextRunAt);
  EXPECT_GE(next, before + 3600000);
  EXPECT_LE(next, base::now_ms() + 3600000);
  EXPECT_FALSE(get("m").enabled);
}

TEST_F(Tasks, ImportKeepsExistingRowsAndSkipsIncompleteItems) {
  // Only i1 is complete. i2 has no prompt and a title that is not text, and the last item is not
  // an object; both are skipped without failing the import.
  const std::vector<Json> items = {
      {{"id", "i1"}, {"prompt", "p"}, {"createdAt", "2026-01-01T00:00:00Z"}, {"thinkingLevel", "bogus"}},
      {{"id", "i2"}, {"title", 7}},
      Json(3),
  };
  // The result counts rows added. The second pass finds i1 already there and adds none.
  EXPECT_EQ(*import_tasks(db, items), 1);
  EXPECT_EQ(*import_tasks(db, items), 0);
  auto t = get("i1");
  // i1 has no title, so it gets the default name even though it has a prompt. Its updatedAt is
  // taken from createdAt.
  EXPECT_EQ(t.title, "Scheduled task");
  EXPECT_EQ(t.updatedAt, "2026-01-01T00:00:00.000Z");
  EXPECT_FALSE(t.thinkingLevel);
}

}  // namespace
}  // namespace host::scheduled
