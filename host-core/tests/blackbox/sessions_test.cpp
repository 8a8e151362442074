/*
 * Drives a host process over JSON-RPC and checks what its session, side chat, workspace and
 * project requests answer, including the exact code, message and error code of refusals. Each test
 * gets its own host and temporary data directory. Requests go through call(), which pairs an
 * answer with its request by id; result() and error() sit on top of it and fail the test when the
 * other outcome arrives. Some tests also read the transcript file or change the host's database
 * directly, for states that they do not set up through requests.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// One host with a fresh data directory, past its handshake.
class SessionRequests : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running, so no test sends its requests to a
  // host that refused the handshake.
  void SetUp() override {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }

  // The counter is raised before sending, so the first request has id 1 and read_answer() waits
  // for that same number. With no answer the test is marked failed and an empty object comes back,
  // which spares callers an empty optional.
  json call(const std::string& method, const json& params = json::object()) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    auto answer = host_->read_answer(id_);
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(json::object());
  }
  // The check is not fatal: on an error answer the test is marked failed and goes on with an empty
  // object.
  json result(const std::string& method, const json& params = json::object()) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }
  // Flattens the error to three keys, lifting errorCode out of data, so that it compares directly
  // with err(). Missing parts become 0 or an empty string, and anything else in data is dropped
  // and therefore not checked.
  json error(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    json e = answer.value("error", json::object());
    return {{"code", e.value("code", 0)}, {"message", e.value("message", "")},
            {"errorCode", e.value("data", json::object()).value("errorCode", "")}};
  }
  // Builds the expected side of a comparison in the same shape that error() returns; the two must
  // change together.
  static json err(int code, const std::string& error_code, const std::string& message) {
    return {{"code", code}, {"message", message}, {"errorCode", error_code}};
  }
  std::string create(const json& params = json::object()) { return result("session.create", params)["session"]["id"]; }

  // Works on the database file while the host is running, through a connection that is opened and
  // closed within the call. The ASSERT leaves only this function, so a test continues after a
  // failed open, though marked as failed.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((tmp_ / "data/kiv.sqlite").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  // Declared before host_, so it is destroyed after it: the process object goes first, then the
  // directory it works in.
  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(SessionRequests, CreateWithNoParametersAnswersTheDefaults) {
  json s = result("session.create")["session"];
  const std::string id = s["id"];
  // The pattern is that of a random (version 4) UUID in lower case: the third group starts with 4
  // and the fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  const std::string at = s["createdAt"];
  EXPECT_TRUE(std::regex_match(at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << at;
  // Comparing the whole object also catches members that should not be there, such as an execution
  // for a local session. Both times must equal the same value, so a new session counts as last
  // updated when it was created.
  EXPECT_EQ(s, (json{{"id", id}, {"title", "New task"}, {"messageCount", 0}, {"projectPath", nullptr},
                     {"modelId", nullptr}, {"providerId", nullptr}, {"mode", "agent"}, {"thinkingLevel", "off"},
                     {"permissionMode", "inherit"}, {"updatedAt", at}, {"createdAt", at}, {"sideChat", false},
                     {"scheduledRun", false}}));
  // The list must show a session exactly as create answered it.
  EXPECT_EQ(result("session.list")["sessions"], json::array({s}));
}

TEST_F(SessionRequests, CreateRefusesBadParametersBeforeWriting) {
  const std::string levels = "thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit";
  struct Case {
    json params, expected;
  };
  // The rows fix some finer rules: levels are case-sensitive, so HIGH fails although high is
  // allowed; a value of the wrong type gets its own message; and a blank parent id counts as
  // empty, not as an unknown session.
  const Case cases[] = {
      {{{"thinkingLevel", "huge"}}, err(1002, "INVALID_PARAMS", levels)},
      {{{"thinkingLevel", "HIGH"}}, err(1002, "INVALID_PARAMS", levels)},
      {{{"thinkingLevel", 3}}, err(1002, "INVALID_PARAMS", "thinkingLevel must be a string")},
      {{{"inheritPermissionFromSessionId", "nope"}}, err(1007, "NOT_FOUND", "parent session not found")},
      {{{"inheritPermissionFromSessionId", "  "}},
       err(1002, "INVALID_PARAMS", "inheritPermissionFromSessionId must not be empty")},
      {{{"inheritPermissionFromSessionId", 1}},
       err(1002, "INVALID_PARAMS", "inheritPermissionFromSessionId must be a string")},
      {{{"executionHostKey", "box"}}, err(1002, "INVALID_PARAMS", "projectGroupId is required for a host task")},
      {{{"executionHostKey", "box"}, {"projectGroupId", "g"}}, err(1002, "INVALID_PARAMS", "project group not found")},
  };
  for (const auto& c : cases) EXPECT_EQ(error("session.create", c.params), c.expected) << c.params.dump();
  // An empty list after all the refusals shows that none of them left a session behind.
  EXPECT_EQ(result("session.list")["sessions"], json::array());
}

TEST_F(SessionRequests, CreateInheritsThePermissionModeOfAnotherSession) {
  const std::string parent = create();
  // A new session starts with the mode inherit, so the parent needs another value for the child's
  // auto to prove that it was taken over.
  result("session.configure", {{"id", parent}, {"mode", "agent"}, {"permissionMode", "auto"}});
  json child = result("session.create", {{"inheritPermissionFromSessionId", parent}})["session"];
  EXPECT_EQ(child["permissionMode"], "auto");
}

TEST_F(SessionRequests, TurnsAndMessagesReachTheTranscript) {
  const std::string id = create();
  const std::string turn = result("session.beginTurn", {{"sessionId", id}})["turnId"];
  // A session has at most one open turn; the second request is refused while the first turn is
  // still running.
  EXPECT_EQ(error("session.beginTurn", {{"sessionId", id}}), err(1008, "AGENT_BUSY", "AGENT_BUSY"));
  // An unknown session is reported here as 1000 INTERNAL, unlike session.configure, which answers
  // 1007 NOT_FOUND.
  EXPECT_EQ(error("session.beginTurn", {{"sessionId", "x"}}), err(1000, "INTERNAL", "session not found: x"));

  json message{{"id", "m1"}, {"role", "user"}, {"content", "hello"}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
  EXPECT_EQ(result("session.appendMessage", {{"sessionId", id}, {"message", message}, {"turnId", turn}}),
            (json{{"ok", true}}));
  EXPECT_EQ(error("session.appendMessage", {{"sessionId", id}}), err(1002, "INVALID_PARAMS", "message required"));
  // An explicit null is refused with the same code as a missing message.
  EXPECT_EQ(error("session.appendMessage", {{"sessionId", id}, {"message", nullptr}})["code"], 1002);

  json created = result("session.get", {{"id", id}})["session"];
  std::ifstream transcript(tmp_ / ("data/sessions/" + id + ".jsonl"));
  std::string first;
  std::getline(transcript, first);
  // The first transcript line is a header, compared as text, so its key order and spacing matter
  // too. Its createdAt has to be the one that session.get reports.
  EXPECT_EQ(first, R"({"type":"session","schema":1,"sessionId":")" + id + R"(","createdAt":")" +
                       created["createdAt"].get<std::string>() + R"("})");
  // The header line is not counted: one appended message gives a count of 1.
  EXPECT_EQ(created["messageCount"], 1);
  EXPECT_EQ(created["messages"], json::array({message}));

  // Without a status the turn ends as completed, and the answer carries a notification that says
  // so.
  json ended = result("session.endTurn", {{"turnId", turn}});
  EXPECT_EQ(ended["ok"], true);
  EXPECT_EQ(ended["notification"]["kind"], "task.completed");
  // Ending a turn twice, or ending an unknown one, is no error: the answer is ok false, with no
  // notification.
  EXPECT_EQ(result("session.endTurn", {{"turnId", turn}, {"status", "error"}}), (json{{"ok", false}}));
  EXPECT_EQ(result("session.endTurn", {{"turnId", "unknown"}}), (json{{"ok", false}}));
  // Getting a new turn id shows that ending the first turn released the session.
  const std::string next = result("session.beginTurn", {{"sessionId", id}})["turnId"];
  // The exact comparison proves that createNotification false leaves the notification out of the
  // answer.
  EXPECT_EQ(result("session.endTurn", {{"turnId", next}, {"status", "failed"}, {"createNotification", false}}),
            (json{{"ok", true}}));
  EXPECT_EQ(error("session.endTurn", json::object()), err(1002, "INVALID_PARAMS", "turnId required"));
}

TEST_F(SessionRequests, GetChecksItsReadWindow) {
  const std::string window = "session read window must use non-negative messageBefore and positive messageLimit";
  // Besides the ranges, the last two rows show how the members combine: messageAround needs a
  // messageLimit, and it cannot be used together with messageBefore.
  const json cases[] = {
      {{"messageLimit", 0}},
      {{"messageLimit", -3}},
      {{"messageBefore", -1}, {"messageLimit", 5}},
      {{"messageAround", "m"}},
      {{"messageAround", "m"}, {"messageLimit", 5}, {"messageBefore", 1}},
  };
  for (json params : cases) {
    // No session has the id x, so getting the window error rather than a null session shows that
    // the window is checked before the lookup.
    params["id"] = "x";
    EXPECT_EQ(error("session.get", params), err(1002, "INVALID_PARAMS", window)) << params.dump();
  }
  EXPECT_EQ(error("session.get", {{"id", "x"}, {"contentLimit", 0}}),
            err(1002, "INVALID_PARAMS", "session contentLimit must be positive"));
  EXPECT_EQ(error("session.get", json::object()), err(1002, "INVALID_PARAMS", "id required"));
  // With a valid window the same unknown id answers a null session. A messageBefore of 0 is within
  // range, and a contentLimit given as a string is not refused.
  EXPECT_EQ(result("session.get", {{"id", "x"}, {"messageBefore", 0}, {"contentLimit", "50"}}),
            (json{{"session", nullptr}}));
  const std::string id = create();
  json page = result("session.get", {{"id", id}, {"messageLimit", 10}, {"contentLimit", 300000}})["session"];
  EXPECT_EQ(page["messages"], json::array());
  EXPECT_EQ(page["messageStart"], 0);
  EXPECT_EQ(page["hasMoreBefore"], false);
  // Placing a window around a message needs the transcript.
  EXPECT_EQ(error("session.get", {{"id", id}, {"messageLimit", 10}, {"messageAround", "nope"}})["code"], 1000);
  result("session.appendMessage",
         {{"sessionId", id},
          {"message", {{"id", "m1"}, {"role", "user"}, {"content", "x"}, {"createdAt", "2024-01-01T00:00:00.000Z"}}}});
  // The same request failed with code 1000 before the first append. Now that a transcript exists,
  // a message that is not in it gives a null session instead.
  EXPECT_EQ(result("session.get", {{"id", id}, {"messageLimit", 10}, {"messageAround", "nope"}}),
            (json{{"session", nullptr}}));
  // The end of a page is exclusive: m1 is at position 0, so its page ends at 1.
  EXPECT_EQ(result("session.get", {{"id", id}, {"messageLimit", 10}, {"messageAround", "m1"}})["session"]["messageEnd"],
            1);
}

TEST_F(SessionRequests, ConfigureGuardsAndAnswers) {
  const std::string id = create();
  EXPECT_EQ(error("session.configure", {{"id", id}, {"providerId", "p"}}),
            err(1002, "INVALID_PARAMS", "mode or vodeMode required"));
  // The spelling of mode is strict, while vodeMode further down is accepted as CODE and answered
  // as code.
  EXPECT_EQ(error("session.configure", {{"id", id}, {"mode", "Agent"}}),
            err(1002, "INVALID_PARAMS", "mode must be plan or agent"));
  // Both ways to configure, by vodeMode and by mode, report an unknown session alike.
  EXPECT_EQ(error("session.configure", {{"id", "nope"}, {"vodeMode", "code"}}),
            err(1007, "NOT_FOUND", "session not found"));
  EXPECT_EQ(error("session.configure", {{"id", "nope"}, {"mode", "agent"}}),
            err(1007, "NOT_FOUND", "session not found"));
  json s = result("session.configure", {{"id", id}, {"vodeMode", "CODE"}, {"modelId", "m"}})["session"];
  EXPECT_EQ(s["mode"], "agent");
  EXPECT_EQ(s["vodeMode"], "code");
  EXPECT_EQ(s["modelId"], "m");

  // While a turn is open, vodeMode is refused even with its current value. With mode, a different
  // model is refused under another code, but repeating the current model m goes through.
  const std::string turn = result("session.beginTurn", {{"sessionId", id}})["turnId"];
  EXPECT_EQ(error("session.configure", {{"id", id}, {"vodeMode", "code"}}), err(1008, "AGENT_BUSY", "AGENT_BUSY"));
  EXPECT_EQ(error("session.configure", {{"id", id}, {"mode", "agent"}, {"modelId", "other"}}),
            err(1015, "PLAN_CONFIGURATION_BLOCKED", "PLAN_CONFIGURATION_BLOCKED"));
  result("session.configure", {{"id", id}, {"mode", "agent"}, {"modelId", "m"}});
  result("session.appendMessage",
         {{"sessionId", id},
          {"message", {{"id", "m1"}, {"role", "user"}, {"content", "x"}, {"createdAt", "2024-01-01T00:00:00.000Z"}}}});
  // The turn has to end first; otherwise the next refusal would be AGENT_BUSY and say nothing
  // about the rule on first messages.
  result("session.endTurn", {{"turnId", turn}});
  EXPECT_EQ(error("session.configure", {{"id", id}, {"vodeMode", "code"}}),
            err(1008, "CONFLICT", "vode mode is fixed after the first message"));
}

TEST_F(SessionRequests, RenameDeriveAndMove) {
  const std::string id = create();
  EXPECT_EQ(error("session.rename", {{"id", id}, {"title", 42}}), err(1002, "INVALID_PARAMS", "title required"));
  // 81 is the shortest length over the limit of 80.
  EXPECT_EQ(error("session.rename", {{"id", id}, {"title", std::string(81, 'x')}}),
            err(1002, "INVALID_PARAMS", "session title must be at most 80 characters"));
  // A derived title applies until the user renames the session. After the rename to Mine, deriving
  // Other reports no update, and the title read further down is still Mine, without its blanks.
  EXPECT_EQ(result("session.deriveTitle", {{"id", id}, {"title", " Derived "}}), (json{{"updated", true}}));
  EXPECT_EQ(result("session.rename", {{"id", id}, {"title", " Mine "}}), (json{{"ok", true}}));
  EXPECT_EQ(result("session.deriveTitle", {{"id", id}, {"title", "Other"}}), (json{{"updated", false}}));
  // Renaming an unknown session answers ok false, where moving one is a NOT_FOUND error.
  EXPECT_EQ(result("session.rename", {{"id", "nope"}, {"title", "x"}}), (json{{"ok", false}}));

  std::filesystem::create_directories(tmp_ / "proj");
  // The host's answer is compared as a string, so links in the temporary path must be resolved
  // first. canonical() throws for a missing path, which is why the folder is created before.
  const std::string folder = std::filesystem::canonical(tmp_ / "proj").string();
  json moved = result("session.moveProject", {{"sessionId", id}, {"projectPath", " " + folder + " "}})["session"];
  EXPECT_EQ(moved["projectPath"], folder);
  EXPECT_EQ(moved["title"], "Mine");
  EXPECT_EQ(error("session.moveProject", {{"sessionId", id}, {"projectPath", "  "}}),
            err(1002, "INVALID_PARAMS", "projectPath required"));
  EXPECT_EQ(error("session.moveProject", {{"sessionId", "nope"}, {"projectPath", folder}}),
            err(1007, "NOT_FOUND", "session not found"));
  // Turns the local session into a host session behind the host's back. The move just succeeded
  // with this folder, so the refusal that follows can only come from the execution kind.
  sql("UPDATE sessions SET execution_kind = 'host', execution_host_key = 'h', execution_working_dir = '/w' "
      "WHERE id = '" + id + "'");
  EXPECT_EQ(error("session.moveProject", {{"sessionId", id}, {"projectPath", folder}}),
            err(1002, "CAPABILITY_UNAVAILABLE", "host tasks cannot move between projects"));
  EXPECT_EQ(result("session.get", {{"id", id}})["session"]["remoteWorkspace"], (json{{"hostKey", "h"}, {"path", "/w"}}));
}

TEST_F(SessionRequests, DeleteRemovesFilesSideChatsAndTheRow) {
  const std::string owner = create();
  const std::string side = create();
  // Makes the second session a side chat of the first by writing the linking row directly.
  sql("INSERT INTO side_chats (side_chat_id, owner_session_id, label_ordinal, title, anchor_message_id, "
      "last_activity_at, created_at, updated_at) VALUES ('" + side + "', '" + owner + "', 1, 's', 'm', 0, 0, 0)");
  EXPECT_EQ(result("session.list")["sessions"].size(), 1u);  // side chats stay inside their owner
  result("session.appendMessage",
         {{"sessionId", owner},
          {"message", {{"id", "m1"}, {"role", "user"}, {"content", "x"}, {"createdAt", "2024-01-01T00:00:00.000Z"}}}});
  // The test creates the folder itself, so there is something to delete whether or not the request
  // made it.
  const std::string scratch = result("session.getScratchPath", {{"sessionId", owner}})["path"];
  std::filesystem::create_directories(scratch);

  EXPECT_EQ(result("session.delete", {{"id", owner}}), (json{{"ok", true}}));
  EXPECT_FALSE(std::filesystem::exists(tmp_ / ("data/sessions/" + owner + ".jsonl")));
  EXPECT_FALSE(std::filesystem::exists(scratch));
  // Only the owner was deleted, yet its side chat's session must be gone as well.
  EXPECT_EQ(result("session.get", {{"id", side}}), (json{{"session", nullptr}}));
  EXPECT_EQ(result("session.list")["sessions"], json::array());
  // A repeated delete is answered with ok false, not with an error.
  EXPECT_EQ(result("session.delete", {{"id", owner}}), (json{{"ok", false}}));
}

TEST_F(SessionRequests, DeleteClosesTheOpenSideChatsAndClearsAFailedCleanup) {
  const std::string owner = create();
  const std::string failed = create();
  const std::string closed = create();
  // Registers an existing session as a side chat of the owner, so the sessions must be created
  // before this is called.
  auto side = [&](const std::string& id) {
    result("sideChat.register", {{"sideChatId", id}, {"ownerSessionId", owner}, {"anchorMessageId", "m"}});
  };
  side(failed);
  side(closed);
  EXPECT_EQ(result("sideChat.markCleanupFailed", {{"sideChatId", failed}, {"code", "disk_full"}})["item"]["cleanupState"],
            "failed");
  result("sideChat.close", {{"sideChatId", closed}, {"ownerSessionId", owner}, {"reason", "user_closed"}});
  // Taken before the owner is deleted, to compare the whole item afterwards.
  const json closed_before = result("sideChat.get", {{"sideChatId", closed}})["item"];

  EXPECT_EQ(result("session.delete", {{"id", owner}}), (json{{"ok", true}}));
  // The side chat's record outlives its session: it can still be read here, while session.get for
  // the same id answers null.
  const json item = result("sideChat.get", {{"sideChatId", failed}})["item"];
  EXPECT_EQ(item["lifecycleState"], "closed");
  // The side chat was still open, so deleting the owner closes it with this reason. The one closed
  // earlier keeps its own.
  EXPECT_EQ(item["closeReason"], "runtime_ended");
  // The earlier disk_full failure must be cleared along with the close: state back to none and no
  // failure code.
  EXPECT_EQ(item["cleanupState"], "none");
  EXPECT_EQ(item["cleanupFailureCode"], nullptr);
  EXPECT_TRUE(item["closedAt"].is_number_integer());
  EXPECT_EQ(result("session.get", {{"id", failed}}), (json{{"session", nullptr}}));
  EXPECT_EQ(result("sideChat.get", {{"sideChatId", closed}})["item"], closed_before);  // closed stays as it was
}

TEST_F(SessionRequests, HostSessionsCarryTheirRemoteWorkspace) {
  std::filesystem::create_directories(tmp_ / "remote");
  const std::string folder = std::filesystem::canonical(tmp_ / "remote").string();
  const std::string group =
      result("project.group.createRemoteLocal", {{"name", "Remote"}, {"folders", {folder}}})["group"]["id"];
  // Binds the host box to the group; a session can then name only a bound host, so other is
  // refused below.
  result("project.group.addRemoteHost", {{"groupId", group}, {"host", {{"hostKey", "box"}, {"path", "/srv/app"}}}});
  EXPECT_EQ(error("session.create", {{"projectGroupId", group}, {"executionHostKey", "other"}}),
            err(1002, "INVALID_PARAMS", "host is not bound to this project"));
  // Blanks around the group id and the host key are trimmed, as the exact values compared below
  // show.
  json s = result("session.create", {{"projectGroupId", " " + group + " "}, {"executionHostKey", " box "}})["session"];
  // The request gave no folder: the working directory comes from the path stored with the group's
  // host.
  EXPECT_EQ(s["execution"], (json{{"kind", "host"}, {"hostKey", "box"}, {"workingDir", "/srv/app"}}));
  EXPECT_EQ(s["remoteWorkspace"], (json{{"hostKey", "box"}, {"path", "/srv/app"}}));
  EXPECT_EQ(s["projectGroupId"], group);
  EXPECT_EQ(error("session.moveProject", {{"sessionId", s["id"]}, {"projectPath", folder}}),
            err(1002, "CAPABILITY_UNAVAILABLE", "host tasks cannot move between projects"));

  // The workspace of a group takes the group's name and category.
  json workspace = result("workspace.set", {{"path", folder}, {"groupId", " " + group + " "}})["workspace"];
  // The folder is called remote and the group Remote, so the capital letter shows where the name
  // came from.
  EXPECT_EQ(workspace, (json{{"path", folder}, {"name", "Remote"}, {"project_group_id", group}, {"category", "remote"}}));
  EXPECT_EQ(result("workspace.get")["workspace"], workspace);
}

TEST_F(SessionRequests, WorkspaceAndProjectRemoval) {
  EXPECT_EQ(result("workspace.get"), (json{{"workspace", nullptr}}));
  std::filesystem::create_directories(tmp_ / "app");
  const std::string folder = std::filesystem::canonical(tmp_ / "app").string();
  const json workspace{{"path", folder}, {"name", "app"}};
  // The trailing slash is dropped, and a blank groupId counts as none: the workspace is named
  // after its folder and has no group members.
  EXPECT_EQ(result("workspace.set", {{"path", folder + "/"}, {"groupId", "  "}}), (json{{"workspace", workspace}}));
  EXPECT_EQ(result("workspace.get"), (json{{"workspace", workspace}}));
  EXPECT_EQ(error("workspace.set", {{"path", folder}, {"groupId", "nope"}})["code"], 1002);
  EXPECT_EQ(result("workspace.get"), (json{{"workspace", workspace}}));  // a refusal keeps the workspace
  EXPECT_EQ(error("workspace.set", json::object()), err(1002, "INVALID_PARAMS", "path required"));

  const std::string busy = result("session.create", {{"projectPath", folder}})["session"]["id"];
  const std::string idle = result("session.create", {{"projectPath", folder}})["session"]["id"];
  const std::string turn = result("session.beginTurn", {{"sessionId", busy}})["turnId"];
  // One running turn blocks the removal of the whole project, and the idle session must survive
  // too, so the list still holds 2.
  EXPECT_EQ(error("projects.remove", {{"path", folder}}), err(1008, "CONFLICT", "project has running sessions"));
  EXPECT_EQ(result("session.list")["sessions"].size(), 2u);
  result("session.endTurn", {{"turnId", turn}});
  // Once the turn has ended, both sessions go with the project and are counted in the answer.
  EXPECT_EQ(result("projects.remove", {{"path", folder}}), (json{{"removed", true}, {"sessionsRemoved", 2}}));
  EXPECT_EQ(result("session.list")["sessions"], json::array());
  // Removing it again is no error; it reports that nothing was removed.
  EXPECT_EQ(result("projects.remove", {{"path", folder}}), (json{{"removed", false}, {"sessionsRemoved", 0}}));
  EXPECT_EQ(error("projects.remove", {{"path", "  "}}), err(1002, "INVALID_PARAMS", "path required"));

  EXPECT_EQ(result("workspace.clear"), (json{{"ok", true}}));
  EXPECT_EQ(result("workspace.get"), (json{{"workspace", nullptr}}));
  (void)idle;
}

}  // namespace
}  // namespace host::test
