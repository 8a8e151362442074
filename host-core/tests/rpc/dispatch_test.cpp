#include "rpc/transport/dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "stores/db/kv.hpp"
#include "stores/db/projects.hpp"
#include "methods/methods.hpp"
#include "core/records/json_writer.hpp"
#include "rpc/requests/app_requests.hpp"
#include "rpc/transport/params.hpp"
#include "rpc/transport/request_params.hpp"
#include "rpc/transport/request_task.hpp"
#include "rpc/transport/results.hpp"
#include "support/temp_dir.hpp"
#include "stores/transcripts/write_scope.hpp"

namespace host::rpc {
namespace {

using namespace std::chrono_literals;

state::StateHandle fresh_state(const std::string& data_dir) {
  auto built = state::build_host_state(data_dir);
  EXPECT_TRUE(built) << built.error().message;
  return std::make_shared<state::SharedState>(std::move(*built));
}

RpcResult as_value(RpcResult result) {
  if (result && records::is_encoded_text(*result)) *result = nlohmann::json::parse(records::to_json_text(*result));
  return result;
}

// Handlers that answer with their own tag and the method name they were given.
auto tag(const char* name) {
  return [name](Call& call, const RawParams&) -> Reply { return nlohmann::json{{"by", name}, {"method", call.method}}; };
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    app_rpc::register_app_methods(table);
    const MethodRules unlocked{.lock = Lock::not_taken};
    table.add<RawParams>("userMemory.import", unlocked, tag("import-arm"));
    table.add<RawParams>("project.groups.list", unlocked, tag("groups-arm"));
    table.add_prefix("userMemory.", unlocked, tag("memory-route"));
    table.add_prefix("goals.", unlocked, tag("goals-route"));
    table.add_prefix("project.group.", unlocked, tag("group-route"));
  }
  // An answer written as text is read back as the shell reads it.
  RpcResult call(const std::string& method, nlohmann::json params = nlohmann::json::object()) {
    RequestContext ctx{state, {}, {}};
    return as_value(dispatch_request(table, ctx, method, std::move(params)));
  }
  void handshake() { ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}})); }

  test::TempDir dir;
  MethodTable table;
  state::StateHandle state = fresh_state(dir.path());
};

TEST_F(Dispatch, EverythingButTheHandshakeIsRefusedBeforeIt) {
  for (const char* method : {"app.health", "no.such", "App.handshake", "goals.get"}) {
    auto r = call(method);
    ASSERT_FALSE(r) << method;
    EXPECT_EQ(r.error().code, 1001) << method;
    EXPECT_EQ(r.error().error_code(), "UNAUTHORIZED") << method;
    EXPECT_EQ(r.error().message, "handshake required") << method;
  }
}

TEST_F(Dispatch, HandshakeChecksTheVersionBeforeUnlocking) {
  struct Case {
    nlohmann::json params;
    const char* message;
  };
  for (const auto& c : {Case{nlohmann::json::object(), "protocol mismatch: client=0 host=11"},
                        Case{{{"protocolVersion", 10}}, "protocol mismatch: client=10 host=11"},
                        Case{{{"protocolVersion", -11}}, "protocol mismatch: client=0 host=11"},
                        Case{{{"protocolVersion", 11.0}}, "protocol mismatch: client=0 host=11"},
                        Case{{{"protocolVersion", "11"}}, "protocol mismatch: client=0 host=11"}}) {
    auto r = call("app.handshake", c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, 1011);
    EXPECT_EQ(r.error().error_code(), "PROTOCOL_MISMATCH");
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_FALSE(state->handshake_done());
  auto ok = call("app.handshake", {{"protocolVersion", 11}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)["protocolVersion"], 11);
  EXPECT_EQ((*ok)["version"], "0.29.0");
  EXPECT_EQ((*ok)["capabilities"].size(), 13u);
  EXPECT_TRUE(state->handshake_done());
  // A later mismatch does not lock the door again.
  ASSERT_FALSE(call("app.handshake", {{"protocolVersion", 10}}));
  EXPECT_TRUE(call("app.getVersion"));
}

TEST_F(Dispatch, RoutesExactNamesBeforePrefixes) {
  handshake();
  struct Case {
    const char* method;
    const char* by;
  };
  for (const auto& c : {Case{"userMemory.import", "import-arm"}, Case{"userMemory.importUndoX", "memory-route"},
                        Case{"userMemory.read", "memory-route"}, Case{"goals.", "goals-route"},
                        Case{"project.groups.list", "groups-arm"}, Case{"project.group.rename", "group-route"}}) {
    auto r = call(c.method);
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ((*r)["by"], c.by) << c.method;
    EXPECT_EQ((*r)["method"], c.method) << c.method;  // routes get the whole name
  }
}

TEST_F(Dispatch, LockedRouteRunsUnderTheLockAndReleasesIt) {
  handshake();
  table.add_prefix("scheduled.", {}, [](Call& call, const RawParams&) -> Reply {
    call.host().session_tool_grants["seen"].push_back(call.method);
    return nlohmann::json(true);
  });
  ASSERT_TRUE(call("scheduled.list"));
  auto guard = state->lock();  // free again
  EXPECT_EQ((*guard)->session_tool_grants["seen"], std::vector<std::string>{"scheduled.list"});
}

TEST_F(Dispatch, ANameRegisteredTwiceIsAStartUpErrorAndTheFirstStays) {
  handshake();
  EXPECT_TRUE(table.status());
  table.add<RawParams>("userMemory.import", {.lock = Lock::not_taken}, tag("second-arm"));
  table.add_prefix("goals.", {.lock = Lock::not_taken}, tag("second-route"));
  ASSERT_FALSE(table.status());
  EXPECT_EQ(table.status().error().message, "method registered twice: userMemory.import");
  EXPECT_EQ((*call("userMemory.import"))["by"], "import-arm");
  EXPECT_EQ((*call("goals.x"))["by"], "goals-route");
}

TEST_F(Dispatch, CodesListedForAnUnknownNameOrTwiceAreAStartUpError) {
  table.answers("userMemory.import", {ErrorCode::not_found, ErrorCode::not_found});
  EXPECT_TRUE(table.status());
  EXPECT_EQ(table.find("userMemory.import")->handler_codes->size(), 1u);
  table.answers("userMemory.import", {});
  ASSERT_FALSE(table.status());
  EXPECT_EQ(table.status().error().message, "codes listed twice for userMemory.import");
  MethodTable other;
  other.answers("nobody.registered", {});
  ASSERT_FALSE(other.status());
  EXPECT_EQ(other.status().error().message, "codes listed for an unregistered method: nobody.registered");
}

TEST(MethodTable, TheHostsOwnTableRegistersEachNameOnce) {
  auto table = methods::build_method_table();
  EXPECT_TRUE(table.status()) << table.status().error().message;
}

TEST_F(Dispatch, UnknownNamesAreNotFoundAsSent) {
  handshake();
  for (const char* method : {"no.such", "goals", "App.health", " app.health", ""}) {
    auto r = call(method);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, -32601);
    EXPECT_EQ(r.error().error_code(), "NOT_FOUND");
    EXPECT_EQ(r.error().message, std::string("method not found: ") + method);
  }
}

TEST_F(Dispatch, AfterShutdownOnlyTheHandshakeIsAnswered) {
  handshake();
  state::shutdown_tool_calls(**state->lock());
  auto health = call("app.health");
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().error_code(), "HOST_SHUTTING_DOWN");
  EXPECT_EQ(health.error().message, "host is shutting down");
  EXPECT_TRUE(call("app.handshake", {{"protocolVersion", 11}}));
}

TEST_F(Dispatch, GateDoesNotWaitForAHeldLock) {
  handshake();
  auto held = state->lock();
  ASSERT_TRUE(held);
  EXPECT_TRUE(call("app.getVersion"));  // an arm that never locks runs beside the holder
}

TEST_F(Dispatch, HealthAndOnboardingOnAFreshHost) {
  handshake();
  auto health = call("app.health");
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["ok"], true);
  EXPECT_EQ((*health)["toolBudget"]["active"], 0);
  EXPECT_EQ((*health)["toolBudget"]["queued"], 0);
  EXPECT_EQ((*health)["toolBudget"]["total"], 16);
  EXPECT_TRUE((*health)["uptimeMs"].is_number_integer());
  auto onboarding = call("app.getOnboarding");
  ASSERT_TRUE(onboarding);
  EXPECT_EQ((*onboarding)["showChecklist"], true);
  ASSERT_EQ((*onboarding)["steps"].size(), 5u);
  for (const auto& step : (*onboarding)["steps"]) EXPECT_EQ(step["done"], false);
  EXPECT_EQ((*onboarding)["steps"][2]["id"], "project");
  (*state->lock())->current_workspace = state::CurrentWorkspace{"/w", "w", std::nullopt, std::nullopt};
  EXPECT_EQ((*call("app.getOnboarding"))["steps"][2]["done"], true);
}

TEST_F(Dispatch, OnboardingDismissedInSettingsHidesTheChecklist) {
  handshake();
  ASSERT_TRUE(db::repositories::put_app_document((*state->lock())->db, "app", {{"onboardingDismissed", true}}));
  EXPECT_EQ((*call("app.getOnboarding"))["showChecklist"], false);
  ASSERT_TRUE(db::repositories::put_app_document((*state->lock())->db, "app", {{"onboardingDismissed", "yes"}}));
  EXPECT_EQ((*call("app.getOnboarding"))["showChecklist"], true);
}

TEST_F(Dispatch, HandshakeRestoresTheLastOpenProject) {
  test::TempDir folder;
  std::filesystem::create_directories(folder / "proj");
  std::int64_t id = 0;
  {
    auto guard = state->lock();
    auto made = db::repositories::create_project((*guard)->db, folder / "proj", true);
    ASSERT_TRUE(made) << made.error().message;
    id = *made;
  }
  struct Case {
    const char* name;
    nlohmann::json stored;
    bool restored;
  };
  for (const auto& c : {Case{"integer", id, true}, Case{"digits", std::to_string(id), true},
                        Case{"signed digits", "+" + std::to_string(id), true}, Case{"deleted", id + 100, false},
                        Case{"fraction", 1.5, false}, Case{"word", "one", false}}) {
    {
      auto guard = state->lock();
      (*guard)->current_workspace.reset();
      ASSERT_TRUE(db::repositories::kv_put((*guard)->db, "app", "currentProjectId", c.stored));
    }
    handshake();
    auto guard = state->lock();
    auto workspace = clone_current_workspace((*guard)->current_workspace);
    ASSERT_EQ(workspace.has_value(), c.restored) << c.name;
    if (c.restored) {
      EXPECT_EQ(*workspace->path, std::filesystem::canonical(folder / "proj").string()) << c.name;
      EXPECT_EQ(*workspace->name, "proj") << c.name;
      EXPECT_FALSE(workspace->project_group_id) << c.name;
    }
  }
}

TEST_F(Dispatch, PermissionModeFromTheSettingsDocument) {
  auto guard = state->lock();
  auto& db = (*guard)->db;
  EXPECT_FALSE(default_permission_mode_from_settings(db));  // no document
  struct Case {
    nlohmann::json stored;
    std::optional<std::string> mode;
  };
  for (const auto& c : {Case{"auto", "auto"}, Case{"accept-edits", "accept-edits"}, Case{"inherit", std::nullopt},
                        Case{"Auto", std::nullopt}, Case{3, std::nullopt}}) {
    ASSERT_TRUE(db::repositories::put_app_document(db, "app", {{"defaultPermissionMode", c.stored}}));
    EXPECT_EQ(default_permission_mode_from_settings(db), c.mode) << c.stored.dump();
  }
  // A given "inherit" falls back to the stored mode, then to "ask".
  EXPECT_EQ(permission_mode_or_ask(drop_inherit_permission_mode("inherit")), "ask");
  EXPECT_EQ(permission_mode_or_ask(drop_inherit_permission_mode("auto")), "auto");
}

TEST(CurrentWorkspace, CloneNeedsPathAndNameAndResetKeepsTheCategory) {
  std::optional<state::CurrentWorkspace> ws = state::CurrentWorkspace{"/p", std::nullopt, "g", "remote"};
  EXPECT_FALSE(clone_current_workspace(ws));
  ws->name = "p";
  auto copy = clone_current_workspace(ws);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->project_group_id, "g");
  EXPECT_EQ(copy->category, "remote");
  reset_current_workspace(ws);
  EXPECT_FALSE(ws->path);
  EXPECT_FALSE(ws->name);
  EXPECT_FALSE(ws->project_group_id);
  EXPECT_EQ(ws->category, "remote");
  EXPECT_FALSE(clone_current_workspace(ws));
}

TEST(SessionListRow, EncodesTheSummaryWithItsDefaults) {
  records::SessionSummary summary;
  summary.id = "s1";
  summary.title = "T";
  summary.mode = "agent";
  summary.updatedAt = "2026-01-01T00:00:00Z";
  summary.createdAt = "2026-01-01T00:00:00Z";
  auto row = session_list_row_to_json(summary);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["id"], "s1");
  EXPECT_EQ((*row)["thinkingLevel"], "off");
  EXPECT_TRUE((*row)["projectPath"].is_null());
  EXPECT_FALSE(row->contains("remoteWorkspace"));
  summary.execution = records::SessionExecution::host("box", "/srv/proj");
  EXPECT_EQ((*session_list_row_to_json(summary))["remoteWorkspace"],
            (nlohmann::json{{"hostKey", "box"}, {"path", "/srv/proj"}}));
}

TEST(Params, ReadersTolerateAbsenceAndWrongTypes) {
  const nlohmann::json params{{"n", 5}, {"big", 18446744073709551615ULL}, {"f", 1.5}, {"s", "x"}, {"no", false},
                              {"yes", true}, {"list", {"a", "b"}}, {"mixed", {"a", 1}}};
  EXPECT_EQ(json_as_i64(params, "n", 7), 5);
  EXPECT_EQ(json_as_i64(params, "big", 7), 7);
  EXPECT_EQ(json_as_i64(params, "f", 7), 7);
  EXPECT_EQ(json_as_i64(params, "s", 7), 7);
  EXPECT_EQ(json_as_i64(nlohmann::json::array(), "n", 7), 7);
  EXPECT_EQ(required_text(params, "s").value(), "x");
  EXPECT_EQ(required_text(params, "n").error().message, "n required");
  EXPECT_TRUE(flag_unless_false(params, "missing"));
  EXPECT_FALSE(flag_unless_false(params, "no"));
  EXPECT_FALSE(flag_only_true(params, "s"));
  EXPECT_TRUE(flag_only_true(params, "yes"));
  EXPECT_EQ(string_list_param(member(params, "list")).value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(string_list_param(member(params, "missing")).value());
  EXPECT_FALSE(string_list_param(member(params, "mixed")));
  EXPECT_FALSE(string_list_param(member(params, "s")));
  EXPECT_EQ(parse_plan_goal_kind("plan"), ApprovalKind::plan);
  for (const char* no : {"Plan", "plans", "goal ", ""}) EXPECT_FALSE(parse_plan_goal_kind(no)) << no;
}

class RequestTask : public Dispatch {};

TEST_F(RequestTask, BudgetExpiryWhileWaitingForTheLockAnswersTimeoutAndStillCommits) {
  handshake();
  bool committed = false;
  table.add<NoParams>("slow.op", {.lock = Lock::not_taken}, [&](Call& call, const NoParams&) -> Reply {
    transcripts::current_transcript_scope()->stage([&] {
      committed = true;
      return Status{};
    });
    auto guard = call.ctx.lock_state();
    if (!guard) return std::unexpected(guard.error());
    return nlohmann::json("late");
  });
  auto holder = state->lock();
  auto run = run_with_budget(table, state, {}, "slow.op", nlohmann::json::object(), {30});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().code, -32030);
  EXPECT_EQ(run.result.error().message, "host rpc budget of 30ms exceeded");
  EXPECT_EQ(run.result.error().error_code(), "HOST_RPC_TIMEOUT");
  EXPECT_TRUE(run.commit);
  EXPECT_TRUE(committed);
  EXPECT_EQ(state->mutex().waiting(), 0u);  // the abandoned wait left the queue
}

TEST_F(RequestTask, ResultWithinBudgetIsAnswered) {
  handshake();
  auto run = run_with_budget(table, state, {}, "app.health", nlohmann::json::object(), {60000});
  auto result = as_value(std::move(run.result));
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["ok"], true);
}

TEST_F(RequestTask, HandlerThatEndsPastItsDeadlineAnswersTimeout) {
  handshake();
  table.add<NoParams>("busy.op", {.lock = Lock::not_taken}, [](Call&, const NoParams&) -> Reply {
    std::this_thread::sleep_for(40ms);
    return nlohmann::json(1);
  });
  auto run = run_with_budget(table, state, {}, "busy.op", nlohmann::json::object(), {5});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message, "host rpc budget of 5ms exceeded");
}

TEST_F(RequestTask, CommitFailureTurnsSuccessIntoInternalButKeepsAFailure) {
  Status failed = fail("transcript device flush failed");
  failed.error().causes.push_back("disk full");
  auto ok = build_response(nlohmann::json(1), failed);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().code, 1000);
  EXPECT_EQ(ok.error().error_code(), "INTERNAL");
  EXPECT_EQ(ok.error().message, "transcript device flush failed");
  auto kept = build_response(std::unexpected(missing_param("sessionId")), failed);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message, "sessionId required");
  EXPECT_EQ(*build_response(nlohmann::json(2), Status{}), 2);
}

TEST_F(RequestTask, StagedWritesStopAtTheFirstFailure) {
  int ran = 0;
  std::vector<transcripts::StagedWrite> writes;
  writes.push_back([&] { return ++ran, Status{}; });
  writes.push_back([&]() -> Status { return ++ran, fail("first"); });
  writes.push_back([&]() -> Status { return ++ran, fail("second"); });
  auto st = transcripts::commit_transcript_writes(std::move(writes));
  EXPECT_EQ(ran, 2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "first");
}

}  // namespace
}  // namespace host::rpc
