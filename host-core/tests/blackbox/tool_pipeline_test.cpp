/*
 * Runs tool calls through a live host and checks permission prompts, refusals, results and the
 * records they leave. send() puts a request on the wire without waiting; answer_of() and note()
 * then read lines, and each sets aside what the other is looking for, so a test can answer a
 * prompt while the call that raised it is still open. Files are checked in a workspace folder of
 * its own, and database rows through a separate read-only connection. A test must collect a prompt
 * with note() before it can resolve it, and only then ask for the call's answer.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "blackbox/described.hpp"
#include "blackbox/host_fixture.hpp"
#include "core/records/permission_answers.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// expected text fails instead of throwing.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Keeps two lists of lines already read, one for notifications and one for answers. Calls overlap
// here, so lines arrive in an order the test does not control, and nothing that was read may be
// thrown away.
class ToolPipeline : public HostFixture {
 protected:
  // The temporary folder itself is the data folder, which is why the database, the memory folder
  // and the settings file are found directly under tmp_.
  void SetUp() override { start_host(tmp_.path()); }

  // By default the session asks before risky tools. Tests about something other than prompts pass
  // "auto", as a call would otherwise wait for a decision nobody sends.
  std::string new_session(const std::string& mode = "agent", const std::string& permission = "ask") {
    const std::string id = result("session.create", {{"projectPath", ws_.path()}})["session"]["id"];
    result("session.configure", {{"id", id}, {"mode", mode}, {"permissionMode", permission}});
    return id;
  }
  // Builds the parameters of a valid call. The mode is "agent" even when the session is in another
  // mode, and the call id is "call-1" unless given, so two calls built with the defaults share an
  // id.
  Json exec_params(const std::string& session, const std::string& tool, const Json& args,
                   const std::string& call_id = "call-1") {
    Json p{{"sessionId", session}, {"toolCallId", call_id}, {"toolName", tool}, {"args", args}, {"mode", "agent"}};
    // Bash calls must name the shell the caller expects; without either member the call is
    // refused, as EntryRefusals shows.
    if (tool == "Bash") {
      p["expectedCommandShellId"] = "git-bash";
      p["expectedCommandShellDialect"] = "posix";
    }
    return p;
  }
  // Returns the id to hand to answer_of() later. Needed wherever the answer depends on something
  // the test has yet to do.
  int send(const std::string& method, const Json& params) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    return id_;
  }
  // Lines up to the answer of `id`; notifications are kept in notes_.
  Json answer_of(int id, std::chrono::milliseconds limit = 60s) {
    // The answer may have been read already, by a search for a notification or for another answer,
    // so the list comes before the pipe. Reading first would wait for a line that has already gone
    // by.
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if ((*it)["id"] == id) {
        Json found = *it;
        answers_.erase(it);
        return found;
      }
    }
    for (;;) {
      auto line = host_->read_json(limit);
      // Silence for the whole limit gives an empty object. No failure is recorded here; the
      // caller's checks on the missing members do that.
      if (!line) return Json::object();
      if (line->contains("method")) {
        notes_.push_back(*line);
      } else if ((*line)["id"] == id) {
        return *line;
      } else {
        answers_.push_back(*line);
      }
    }
  }
  // The next notification of `method`, read from the pipe when not seen yet.
  Json note(const std::string& method, std::chrono::milliseconds limit = 60s) {
    // Takes the oldest stored notification of this method and removes it, so a second call gives
    // the next one. Tests that later expect notes_ to be empty rely on that removal.
    for (;;) {
      for (auto it = notes_.begin(); it != notes_.end(); ++it) {
        if ((*it)["method"] == method) {
          Json found = (*it)["params"];
          notes_.erase(it);
          return found;
        }
      }
      auto line = host_->read_json(limit);
      if (!line) return Json::object();
      if (line->contains("method"))
        notes_.push_back(*line);
      else
        answers_.push_back(*line);
    }
  }
  Json call_async(const std::string& method, const Json& params) { return answer_of(send(method, params)); }
  // The tool budget once `ready` holds for it: calls sent before take their slots when the
  // host gets to them, which on a loaded machine may be seconds later.
  Json budget_when(const std::function<bool(const Json&)>& ready) {
    // Each round is a full app.health request, and the condition is looked at after it, so there
    // is at least one. When time runs out the last budget is returned all the same, which is why
    // callers compare it again.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json budget;
    do budget = call_async("app.health", Json::object())["result"]["toolBudget"];
    while (!ready(budget) && std::chrono::steady_clock::now() < deadline);
    return budget;
  }
  // A request whose answer may come after lines of a call still running (an abort, a remote
  // completion): matched by id, never taken as the next line.
  Json call(const std::string& method, const Json& params = Json::object()) {
    Json answer = call_async(method, params);
    // An object without an id is what answer_of() gives for silence, so this separates no answer
    // from an error answer. Errors pass, since several tests look at them.
    EXPECT_TRUE(answer.contains("id")) << method;
    return answer;
  }
  // For requests that have to succeed; an error fails the test and gives an empty object.
  Json result(const std::string& method, const Json& params = Json::object()) {
    Json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", Json::object());
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> out;
    // Opened read-only, so a query cannot create the database or change what the host has stored.
    // A failed open or an invalid statement gives no rows, which the size checks of the callers
    // notice.
    if (sqlite3_open_v2((tmp_ / "kiv.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        // SQLite gives a null pointer for an SQL NULL; it becomes the text "NULL", as a string
        // cannot be built from a null pointer.
        const unsigned char* t = sqlite3_column_text(st, i);
        row.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }
  // Ordered by row id, so index 0 is the first call that was recorded and tests can address
  // entries by position.
  Json audit_payloads(const std::string& kind) {
    Json out = Json::array();
    for (const auto& r : rows("SELECT payload_json FROM audit_log WHERE kind = '" + kind + "' ORDER BY id"))
      out.push_back(Json::parse(r[0]));
    return out;
  }

  // The project folder of the sessions, apart from the host's data folder, so a path in one is not
  // inside the other.
  TempDir ws_;
  // Notifications read but not yet taken by note(). Empty after an answer means that nothing was
  // sent ahead of that answer, which is how tests show that no prompt appeared.
  std::vector<Json> notes_;
  // Answers to other requests that were read while looking for something else.
  std::vector<Json> answers_;
};

TEST_F(ToolPipeline, AnAskedWriteRunsAfterAllowOnceAndIsRecorded) {
  const std::string s = new_session();
  // Must not wait for the answer: the call stays open until the prompt is resolved below.
  const int id = send("tools.execute", exec_params(s, "Write", {{"path", "a.txt"}, {"content", "hello\n"}}));
  Json asked = note("permissions.request");
  EXPECT_EQ(asked["risk"], "high");
  EXPECT_EQ(asked["reason"], "Modifies files in your workspace");
  EXPECT_EQ(asked["toolName"], "Write");
  EXPECT_EQ(asked["argsPreview"], (Json{{"content", "hello\n"}, {"path", "a.txt"}}));
  EXPECT_FALSE(asked.contains("createdAt"));
  const Json pending = result("permissions.pending", {{"sessionId", s}});
  expect_described<records::PendingPermissionsAnswer>(pending);
  Json listed = pending["requests"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["requestId"], asked["requestId"]);
  // The open prompt also has a row in the database. The same row is read again after the decision,
  // when it is resolved and holds the decision as JSON.
  EXPECT_EQ(rows("SELECT state FROM notifications WHERE kind = 'permission.pending'"),
            (std::vector<std::vector<std::string>>{{"open"}}));

  EXPECT_EQ(result("permissions.resolve", {{"requestId", asked["requestId"]}, {"decision", "allow-once"}}),
            (Json{{"ok", true}}));
  Json r = answer_of(id)["result"];
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(r["content"].contains("review")) << r.dump();
  // The file is read only after the call's answer, since the decision merely lets the write begin.
  EXPECT_EQ(read_file(ws_ / "a.txt"), "hello\n");
  Json artifacts = result("artifacts.list", {{"sessionId", s}})["artifacts"];
  ASSERT_EQ(artifacts.size(), 1u) << artifacts.dump();
  EXPECT_EQ(artifacts[0]["op"], "write");
  EXPECT_EQ(artifacts[0]["path"], ws_ / "a.txt");
  Json audited = audit_payloads("tool_execute");
  // One call leaves one record, and that record says that a person was asked.
  ASSERT_EQ(audited.size(), 1u);
  EXPECT_EQ(audited[0]["prompted"], true);
  EXPECT_EQ(audited[0]["ok"], true);
  EXPECT_EQ(audited[0]["errorCode"], nullptr);
  EXPECT_EQ(rows("SELECT state, resolution_json FROM notifications WHERE kind = 'permission.pending'"),
            (std::vector<std::vector<std::string>>{{"resolved", R"({"decision":"allow-once"})"}}));
  // A request can be resolved once. The second attempt finds nothing, so a late or repeated click
  // cannot decide again.
  EXPECT_EQ(call("permissions.resolve", {{"requestId", asked["requestId"]}})["error"]["data"]["errorCode"],
            "NOT_FOUND");
}

// A link whose target does not exist yet is written through: the write lands on the target,
// and it is captured first like any other, so it can be taken back.
TEST_F(ToolPipeline, AWriteThroughADanglingLinkIsCapturedAndRollsBack) {
  // Automatic permission keeps prompts out of the way, so the only question is where the write
  // lands.
  const std::string s = new_session("agent", "auto");
  // The link holds the relative name "missing.txt", which is resolved from the folder the link is
  // in. That file does not exist yet.
  ASSERT_EQ(::symlink("missing.txt", (ws_ / "link").c_str()), 0);
  // The turn id ties the write to a change set, so that the preview further down can list it.
  const std::string turn = result("session.beginTurn", {{"sessionId", s}})["turnId"];
  Json params = exec_params(s, "Write", {{"path", "link"}, {"content", "x\n"}});
  params["turnId"] = turn;
  Json r = call_async("tools.execute", params)["result"];
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(read_file(ws_ / "missing.txt"), "x\n");
  const Json review = r["content"]["review"];
  ASSERT_TRUE(review.is_object()) << r.dump();
  // The review names the target, not the link. Its status is "added" because there was no file
  // behind the link before the write.
  EXPECT_EQ(review["path"], "missing.txt");
  EXPECT_EQ(review["status"], "added");
  EXPECT_EQ(review["reversible"], true);
  Json files = result("session.changeSetPreview", {{"sessionId", s}, {"turnId", turn}})["preview"]["files"];
  ASSERT_EQ(files.size(), 1u) << files.dump();

  Json back = result("review.rollback", {{"sessionId", s}, {"snapshotId", review["snapshotId"]}});
  EXPECT_EQ(back["status"], "rolledBack") << back.dump();
  // Taking back an added file means removing it. The link has to survive, so it is checked with
  // is_symlink, which looks at the link itself, while exists follows links.
  EXPECT_FALSE(std::filesystem::exists(ws_ / "missing.txt"));
  EXPECT_TRUE(std::filesystem::is_symlink(ws_ / "link"));
}

TEST_F(ToolPipeline, PlanModeRefusesAWriteWithoutAsking) {
  const std::string s = new_session("plan");
  // The parameters say "agent" while the session is in plan mode, and the write is still refused:
  // the session's mode decides, not the caller's.
  Json r = call_async("tools.execute", exec_params(s, "Write", {{"path", "a.txt"}, {"content", "x"}}))["result"];
  // Compared as a whole object, so an additional or missing member fails the test as well as a
  // wrong value.
  EXPECT_EQ(r, (Json{{"toolCallId", "call-1"},
                     {"ok", false},
                     {"isError", true},
                     {"content", {{"error", "permission denied"}, {"code", "WRITE_DISABLED_IN_PLAN"}}},
                     {"durationMs", 0},
                     {"denied", true},
                     {"errorCode", "WRITE_DISABLED_IN_PLAN"}}));
  EXPECT_TRUE(notes_.empty());
  EXPECT_FALSE(std::filesystem::exists(ws_ / "a.txt"));
  // The refusal is recorded under a kind of its own, and nothing under the kind for executed
  // tools.
  Json denied = audit_payloads("tool_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0]["prompted"], false);
  EXPECT_EQ(denied[0]["mode"], "plan");
  EXPECT_TRUE(audit_payloads("tool_execute").empty());
}

// Asks for a judgement without running a tool. A null decision means that nothing settles the
// matter yet and a prompt would be needed; a text is the decision already in force.
TEST_F(ToolPipeline, EvaluateJudgesPathsAndRisk) {
  const std::string s = new_session();
  write_file(ws_ / "a.txt", "x");
  // A relative path is taken inside the project folder, so it is not external; the high risk comes
  // from the tool.
  EXPECT_EQ(result("permissions.evaluate", {{"sessionId", s}, {"toolName", "Edit"}, {"args", {{"path", "a.txt"}}}}),
            (Json{{"decision", nullptr}, {"externalPathPermission", false}, {"risk", "high"}}));
  // The two members are independent: reading has a low risk, yet the path lies outside the
  // project.
  EXPECT_EQ(result("permissions.evaluate", {{"sessionId", s}, {"toolName", "Read"}, {"args", {{"path", "/etc/hostname"}}}}),
            (Json{{"decision", nullptr}, {"externalPathPermission", true}, {"risk", "low"}}));
  EXPECT_EQ(result("permissions.evaluate", {{"sessionId", s}, {"toolName", "MemoryWrite"}})["decision"], "allow-once");
  // With a declared low risk the plugin tool is allowed at once, in a session that otherwise asks.
  EXPECT_EQ(result("permissions.evaluate",
                   {{"sessionId", s}, {"toolName", "plugin_a"}, {"declaredRisk", "low"}, {"planSafeActions", {1}}}),
            (Json{{"decision", "allow-once"}, {"externalPathPermission", false}, {"risk", "low"}}));
  // No session is named here, and the error speaks of the session rather than of the parameters.
  EXPECT_EQ(call("permissions.evaluate", {{"toolName", "Read"}})["error"]["data"]["errorCode"], "SESSION_NOT_FOUND");
}

TEST_F(ToolPipeline, AnAbsolutePathInAnotherFolderOfTheGroupIsInside) {
  TempDir other;
  write_file(other / "b.txt", "b");
  // The group holds both folders, while the session created in it has only the first as its
  // project path.
  const std::string group =
      result("project.group.create", {{"name", "G"}, {"folders", {ws_.path(), other.path()}}})["group"]["id"];
  const std::string s = result("session.create", {{"projectPath", ws_.path()}, {"projectGroupId", group}})["session"]["id"];
  // Reads the same member for different paths, so the three checks below differ in nothing but the
  // path.
  auto outside = [&](const std::string& path) {
    return result("permissions.evaluate", {{"sessionId", s}, {"toolName", "Read"}, {"args", {{"path", path}}}})
        ["externalPathPermission"];
  };
  EXPECT_EQ(outside(other / "b.txt"), false);
  // The file in the group's second folder is inside when named by its absolute path. A relative
  // path that climbs out of the project folder with ".." is judged external, although it names a
  // folder of the group.
  EXPECT_EQ(outside("../" + std::filesystem::path(other.path()).filename().string() + "/b.txt"), true);
  EXPECT_EQ(outside("/etc/hostname"), true);
}

TEST_F(ToolPipeline, AllowSessionGrantsTheToolUntilCleared) {
  const std::string s = new_session();
  // The file does not exist, so the outcome of the edit is not looked at; the test is about the
  // grant that the decision leaves behind.
  const int id = send("tools.execute", exec_params(s, "Edit", {{"path", "a.txt"}, {"oldString", "a"}, {"newString", "b"}}));
  Json asked = note("permissions.request");
  result("permissions.resolve", {{"requestId", asked["requestId"]}, {"decision", "allow-session"}});
  // Waits for the call to finish, so its answer does not mix with the requests that follow.
  answer_of(id);
  EXPECT_EQ(result("permissions.listSessionGrants", {{"sessionId", s}}), (Json{{"grants", {"Edit"}}}));
  // The grant changes the judgement from null to "allow-session" for this tool, and clearing the
  // grants brings the null back.
  EXPECT_EQ(result("permissions.evaluate", {{"sessionId", s}, {"toolName", "Edit"}})["decision"], "allow-session");
  EXPECT_EQ(result("permissions.clearSessionGrants", {{"sessionId", s}}), (Json{{"ok", true}}));
  EXPECT_EQ(result("permissions.listSessionGrants", {{"sessionId", s}}), (Json{{"grants", Json::array()}}));
  EXPECT_EQ(result("permissions.evaluate", {{"sessionId", s}, {"toolName", "Edit"}})["decision"], nullptr);
}

// Covers both orders: an abort that finds a prompt open, and an abort that arrives before its
// call.
TEST_F(ToolPipeline, AnAbortedPromptAnswersAbortedAndResolvesItsAttentionRow) {
  const std::string s = new_session();
  const int id = send("tools.execute", exec_params(s, "Bash", {{"command", "echo hi"}}));
  Json asked = note("permissions.request");
  EXPECT_EQ(asked["reason"], "Runs a shell command in your workspace");
  EXPECT_EQ(asked["commandShellId"], "git-bash");
  // "found" says that the call was there to be aborted. In the second half it is false and
  // "queued" is true, since the abort is kept for a call still to come.
  EXPECT_EQ(result("tools.abort", {{"sessionId", s}, {"toolCallId", "call-1"}}),
            (Json{{"ok", true}, {"found", true}, {"queued", false}, {"aborted", true}}));
  Json r = answer_of(id)["result"];
  EXPECT_EQ(r["errorCode"], "TOOL_ABORTED");
  EXPECT_EQ(r["content"]["error"], "tool aborted");
  // An aborted call is not a denied one: nobody refused it, so denied stays false although the
  // tool never ran.
  EXPECT_EQ(r["denied"], false);
  EXPECT_EQ(r["commandShellId"], "git-bash");
  // The row does not stay open after the abort. It is resolved with a reason in place of a
  // decision.
  EXPECT_EQ(rows("SELECT state, resolution_json FROM notifications WHERE kind = 'permission.pending'"),
            (std::vector<std::vector<std::string>>{{"resolved", R"({"reason":"TOOL_CANCELED"})"}}));
  EXPECT_EQ(audit_payloads("tool_aborted").size(), 1u);
  EXPECT_EQ(call("permissions.resolve", {{"requestId", asked["requestId"]}})["error"]["message"], "NOT_FOUND");

  // An abort before the call: it starts aborted and asks nobody.
  EXPECT_EQ(result("tools.abort", {{"sessionId", s}, {"toolCallId", "call-2"}}),
            (Json{{"ok", true}, {"found", false}, {"queued", true}, {"aborted", true}}));
  // Uses the id that was aborted in advance, so the stored abort meets it at the start.
  r = call_async("tools.execute", exec_params(s, "Bash", {{"command", "echo hi"}}, "call-2"))["result"];
  EXPECT_EQ(r["errorCode"], "TOOL_ABORTED");
  // The earlier prompt was taken out by note(), so an empty list shows that this second call
  // raised none.
  EXPECT_TRUE(notes_.empty());
}

// Separates two kinds of refusal. A call that is understood but not allowed comes back as a result
// with an errorCode; one that cannot be placed or read comes back as a JSON-RPC error.
TEST_F(ToolPipeline, EntryRefusals) {
  const std::string s = new_session("agent", "auto");
  struct Case {
    Json params;
    std::string code;
  };
  // The session does not exist, and still the answer is VOICE_READ_ONLY: the policy is applied
  // before the session is looked up. The Read call below, without that policy, gets
  // SESSION_NOT_FOUND.
  Json voice = exec_params("no-such-session", "Write", {{"path", "a"}});
  voice["toolPolicy"] = "voice-read-only";
  Json no_shell_id = exec_params(s, "Bash", {{"command", "true"}});
  no_shell_id.erase("expectedCommandShellId");
  Json no_dialect = exec_params(s, "Bash", {{"command", "true"}});
  no_dialect.erase("expectedCommandShellDialect");
  const Case cases[] = {{voice, "VOICE_READ_ONLY"}, {no_shell_id, "COMMAND_SHELL_CHANGED"}, {no_dialect, "COMMAND_SHELL_CHANGED"}};
  for (const auto& c : cases) EXPECT_EQ(call("tools.execute", c.params)["result"]["errorCode"], c.code) << c.params.dump();
  // The two missing members share one error code, so the text is what tells the caller which one
  // is required.
  EXPECT_EQ(call("tools.execute", no_shell_id)["result"]["content"]["error"],
            "expectedCommandShellId is required for Bash execution");
  EXPECT_EQ(call("tools.execute", exec_params("nobody", "Read", {{"path", "a"}}))["error"]["data"]["errorCode"],
            "SESSION_NOT_FOUND");
  // Only the session is given, without a tool or a call id.
  EXPECT_EQ(call("tools.execute", Json{{"sessionId", s}})["error"]["data"]["errorCode"], "INVALID_PARAMS");
}

TEST_F(ToolPipeline, ASecondBashCallWithTheSameIdIsBusy) {
  const std::string s = new_session("agent", "auto");
  // Sleeps far longer than the test needs, so the call is sure to be running when the second one
  // arrives; the abort ends it early.
  const int first = send("tools.execute", exec_params(s, "Bash", {{"command", "sleep 30"}}));
  // Waits until the first call holds its shell slot. Without this the second call could be handled
  // while the first had not yet started.
  ASSERT_EQ(budget_when([](const Json& b) { return b["shell"] == 1; })["shell"], 1);
  // Both calls use the default id "call-1", which is what makes the second one busy; the commands
  // play no part in it.
  Json r = call_async("tools.execute", exec_params(s, "Bash", {{"command", "true"}}))["result"];
  EXPECT_EQ(r["errorCode"], "TOOL_BUSY");
  EXPECT_EQ(r["content"]["error"], "another Bash call is already active for this tool call ID");
  EXPECT_EQ(r["commandShellId"], "git-bash");
  call_async("tools.abort", {{"sessionId", s}, {"toolCallId", "call-1"}});
  // Collecting this answer means that the first call is over. After that the same id may be used
  // again, which the last call shows.
  EXPECT_EQ(answer_of(first)["result"]["errorCode"], "TOOL_ABORTED");
  r = call_async("tools.execute", exec_params(s, "Bash", {{"command", "echo again"}}))["result"];
  EXPECT_EQ(r["ok"], true) << r.dump();
}

TEST_F(ToolPipeline, LocalRunnerResults) {
  const std::string s = new_session("agent", "auto");
  std::filesystem::create_directories(ws_ / "dir");
  // Reading a folder fails with a hint that can be used directly: the tool and the arguments that
  // would list it.
  Json r = call_async("tools.execute", exec_params(s, "Read", {{"path", "dir"}}))["result"];
  EXPECT_EQ(r["errorCode"], "INVALID_ARGUMENT");
  EXPECT_EQ(r["content"]["suggestedTool"], "Glob");
  EXPECT_EQ(r["content"]["suggestedArgs"], (Json{{"path", "dir"}, {"pattern", "**/*"}}));
  EXPECT_EQ(r["denied"], false);

  // A command that exits with something other than 0 makes the call fail, but its output and exit
  // code stay in the content for the caller.
  r = call_async("tools.execute", exec_params(s, "Bash", {{"command", "printf out; exit 2"}}))["result"];
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["errorCode"], "TOOL_FAILED");
  EXPECT_EQ(r["content"]["stdout"], "out");
  EXPECT_EQ(r["content"]["exitCode"], 2);

  r = call_async("tools.execute", exec_params(s, "Nope", Json::object()))["result"];
  EXPECT_EQ(r["errorCode"], "TOOL_NOT_FOUND");
  EXPECT_EQ(r["content"]["error"], "unknown tool: Nope");
  Json audited = audit_payloads("tool_execute");
  // The three calls above are recorded in order, so index 1 is the Bash call and index 2 the
  // unknown tool. A tool that does not exist is recorded like any other.
  ASSERT_EQ(audited.size(), 3u);
  EXPECT_EQ(audited[1]["commandShellId"], "git-bash");
  EXPECT_EQ(audited[2]["errorCode"], "TOOL_NOT_FOUND");
}

TEST_F(ToolPipeline, ScheduledTaskToolsRunForTheAgent) {
  const std::string s = new_session("agent", "auto");
  Json r = call_async("tools.execute",
                      exec_params(s, "ScheduledTaskCreate", {{"title", "t"}, {"prompt", "p"}, {"cadence", "hourly"}}))["result"];
  ASSERT_EQ(r["ok"], true) << r.dump();
  // No schedule was given, so the answer shows the defaults that were filled in, all zero.
  EXPECT_EQ(r["content"]["task"]["schedule"], (Json{{"hour", 0}, {"minute", 0}, {"weekday", 0}}));
  r = call_async("tools.execute", exec_params(s, "ScheduledTaskList", Json::object()))["result"];
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["content"]["tasks"].size(), 1u);

  const std::string planning = new_session("plan", "auto");
  Json in_plan = exec_params(planning, "ScheduledTaskList", Json::object());
  // Here both the session and the call are in plan mode. Even the tool that only lists tasks is
  // refused.
  in_plan["mode"] = "plan";
  r = call_async("tools.execute", in_plan)["result"];
  EXPECT_EQ(r["errorCode"], "TOOL_DISABLED_IN_PLAN");
}

TEST_F(ToolPipeline, PluginCallsWaitForTheShellsAnswerOrTimeOut) {
  const std::string s = new_session("agent", "auto");
  Json p = exec_params(s, "plugin_demo", {{"q", 1}});
  // Short on purpose: nobody answers the first call, so the test gets its timeout after 50
  // milliseconds.
  p["timeoutMs"] = 50;
  const int id = send("tools.execute", p);
  // The test plays the part of the shell: the host sends the call out as a notification and waits
  // for an answer that names its executionId.
  Json sent = note("plugins.execute");
  EXPECT_EQ(sent["toolName"], "plugin_demo");
  EXPECT_EQ(sent["turnId"], nullptr);
  EXPECT_EQ(sent["planSafeActions"], nullptr);
  Json r = answer_of(id)["result"];
  EXPECT_EQ(r["errorCode"], "TOOL_TIMEOUT");
  EXPECT_EQ(r["content"]["error"], "plugin tool dispatch timed out or no desktop runner is attached");
  // The execution is forgotten once it has timed out, so an answer that comes late is refused and
  // cannot change the result.
  EXPECT_EQ(call_async("plugins.resolveExecution", {{"executionId", sent["executionId"]}})["error"]["message"],
            "unknown executionId");

  // Answered in time: the reply's members make the result.
  p["timeoutMs"] = 20000;
  // A new call id, with the longer limit set above, so the reply below arrives in time.
  p["toolCallId"] = "call-2";
  const int second = send("tools.execute", p);
  sent = note("plugins.execute");
  EXPECT_EQ(call_async("plugins.resolveExecution",
                       {{"executionId", sent["executionId"]}, {"ok", false}, {"content", {{"why", "no"}}}})["result"],
            (Json{{"ok", true}}));
  r = answer_of(second)["result"];
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["isError"], true);
  // The reply carried no error code. A reply with ok false gets TOOL_FAILED, and isError is set to
  // match.
  EXPECT_EQ(r["errorCode"], "TOOL_FAILED");
  EXPECT_EQ(r["content"], (Json{{"why", "no"}}));
}

TEST_F(ToolPipeline, RemoteCallsGoThroughTheShell) {
  const std::string group =
      result("project.group.createRemoteLocal", {{"name", "R"}, {"folders", {ws_.path()}}})["group"]["id"];
  result("project.group.addRemoteHost", {{"groupId", group}, {"host", {{"hostKey", "box"}, {"path", "/srv/app"}}}});
  // Created from the group and a host key, without a project path; the key selects which of the
  // group's hosts runs the tools.
  Json created = call("session.create", {{"projectGroupId", group}, {"executionHostKey", "box"}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string s = created["result"]["session"]["id"];
  result("session.configure", {{"id", s}, {"mode", "agent"}, {"permissionMode", "auto"}});

  // The command is not run on this machine. The host passes it on and keeps the call open until
  // remoteComplete names its request.
  const int id = send("tools.execute", exec_params(s, "Bash", {{"command", "ls"}}));
  Json sent = note("tools.remoteExecute");
  // The key was sent as hostKey when the host was added and goes out as host_key; the receiver has
  // to read it under that spelling.
  EXPECT_EQ(sent["remoteWorkspace"], (Json{{"host_key", "box"}, {"path", "/srv/app"}}));
  EXPECT_EQ(sent["expectedCommandShellId"], "git-bash");
  EXPECT_EQ(result("tools.remoteComplete",
                   {{"requestId", sent["requestId"]},
                    {"result", {{"ok", true}, {"content", {{"exitCode", 0}}}, {"commandShellId", "bash"}}}}),
            (Json{{"ok", true}}));
  Json r = answer_of(id)["result"];
  EXPECT_EQ(r["ok"], true);
  // The shell id in the reply wins over the one the call expected, "git-bash".
  EXPECT_EQ(r["commandShellId"], "bash");
  EXPECT_EQ(r["content"], (Json{{"exitCode", 0}}));

  // Not every tool can be passed on. This one is answered by the host itself with a refusal.
  Json other = call_async("tools.execute", exec_params(s, "TodoRead", Json::object(), "call-2"))["result"];
  EXPECT_EQ(other["errorCode"], "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(other["content"]["error"], "tool is unavailable for a remote workspace");
}

TEST_F(ToolPipeline, MemoryWriteWritesANoteUnlessSwitchedOff) {
  const std::string s = new_session();
  Json r = call_async("tools.execute",
                      exec_params(s, "MemoryWrite", {{"scope", "global"}, {"name", "My Notes.markdown"}, {"content", " hi "}}))["result"];
  EXPECT_EQ(r["ok"], true) << r.dump();
  // The name is turned into a file name: lower case, a hyphen for the blank, and .md in place of
  // .markdown.
  EXPECT_EQ(r["content"]["fileName"], "my-notes.md");
  EXPECT_EQ(r["content"]["created"], true);
  // The blanks around " hi " are cut off before the note is stored.
  EXPECT_EQ(read_file(tmp_ / "memory/my-notes.md"), "hi");
  EXPECT_TRUE(notes_.empty());  // no prompt

  // Written while the host is running. The next call already obeys it, so the settings are not
  // held from the start of the host.
  write_file(tmp_ / "user-memory-settings.v1.json", R"({"globalEnabled":false,"projectEnabled":true,"suggestionsEnabled":false})");
  r = call_async("tools.execute", exec_params(s, "MemoryWrite", {{"scope", "global"}, {"name", "n"}, {"content", "x"}},
                                              "call-2"))["result"];
  EXPECT_EQ(r["errorCode"], "MEMORY_WRITE_DISABLED");
  EXPECT_EQ(r["content"]["error"], "Memory is disabled in Settings.");

  // A Write into the switched-off global memory folder is refused before the pipeline.
  r = call_async("tools.execute", exec_params(s, "Write", {{"path", tmp_ / "memory/notes.md"}, {"content", "x"}},
                                              "call-3"))["result"];
  // The refusal is not marked as denied, since it comes from a setting and not from a permission
  // decision. The scope is given both in the content and beside it.
  EXPECT_EQ(r, (Json{{"toolCallId", "call-3"},
                     {"ok", false},
                     {"isError", true},
                     {"content", {{"error", "Memory is disabled in Settings."}, {"code", "MEMORY_WRITE_DISABLED"}, {"scope", "global"}}},
                     {"durationMs", 0},
                     {"denied", false},
                     {"errorCode", "MEMORY_WRITE_DISABLED"},
                     {"scope", "global"}}));
}

TEST_F(ToolPipeline, AWriteIntoEnabledMemoryRunsWithoutAPrompt) {
  const std::string s = new_session();
  // An absolute path in the host's data folder, so it lies outside the session's project folder.
  const std::string target = tmp_ / "memory/notes.md";
  // Although the path is outside the project, enabled memory does not count as external.
  EXPECT_EQ(result("permissions.evaluate", {{"sessionId", s}, {"toolName", "Write"}, {"args", {{"path", target}}}})
                ["externalPathPermission"],
            false);
  Json r = call_async("tools.execute", exec_params(s, "Write", {{"path", target}, {"content", "remember"}}))["result"];
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(read_file(target), "remember");
  // The session is in "ask" mode, and a Write into the project would have raised a prompt, as the
  // first test shows.
  EXPECT_TRUE(notes_.empty());
}

TEST_F(ToolPipeline, TheFifthBashCallOfASessionWaitsAndGivesUpAfterThirtySeconds) {
  const std::string s = new_session("agent", "auto");
  std::vector<int> running;
  // Ids of their own keep the four from being refused as busy, and "auto" keeps them from waiting
  // at a prompt instead of taking a slot.
  for (int i = 0; i < 4; ++i)
    running.push_back(send("tools.execute", exec_params(s, "Bash", {{"command", "sleep 60"}}, "run-" + std::to_string(i))));
  // The fifth call may only go out once all four hold their slots; otherwise it could take one of
  // them itself.
  ASSERT_EQ(budget_when([](const Json& b) { return b["active"] == 4; })["active"], 4);
  const int fifth = send("tools.execute", exec_params(s, "Bash", {{"command", "true"}}, "run-4"));
  Json health = budget_when([](const Json& b) { return b["queued"] == 1; });
  // Four of 16 slots are in use and the call still waits, so it is not the total that holds it
  // back but the limit on shell calls.
  EXPECT_EQ(health, (Json{{"active", 4}, {"queued", 1}, {"total", 16}, {"shell", 4}, {"reads", 0}, {"mutations", 0},
                          {"plugins", 0}}));
  // The limit here has to exceed the 30 seconds the call spends waiting, since no other line may
  // arrive in that time.
  Json r = answer_of(fifth, 90s)["result"];
  EXPECT_EQ(r["errorCode"], "HOST_OVERLOADED");
  EXPECT_EQ(r["content"]["error"], "host tool capacity did not become available in time");
  EXPECT_EQ(r["denied"], false);
  // The duration includes the time in the queue, as the command itself was never started.
  EXPECT_GE(r["durationMs"].get<int>(), 30000);
  EXPECT_EQ(call_async("app.health", Json::object())["result"]["toolBudget"]["queued"], 0);
  // Ends the sleeps instead of waiting out their minute. The answers are collected afterwards by
  // id, in whatever order they arrive.
  for (int i = 0; i < 4; ++i) call_async("tools.abort", {{"sessionId", s}, {"toolCallId", "run-" + std::to_string(i)}});
  for (int id : running) EXPECT_EQ(answer_of(id)["result"]["errorCode"], "TOOL_ABORTED");
  // The aborted calls have given their slots back by the time their answers are out.
  EXPECT_EQ(call_async("app.health", Json::object())["result"]["toolBudget"]["active"], 0);
}

}  // namespace
}  // namespace host::test
