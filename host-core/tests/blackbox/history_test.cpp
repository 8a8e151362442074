/*
 * Drives the built host through its JSON-RPC pipe to check how sessions, revisions, usage figures
 * and transcripts are kept on disk and given back. A test starts a host on its own data directory,
 * sends requests through call or result, and compares the JSON that returns. Because the directory
 * outlives the process, a test can stop the host, change files by hand and start it again.
 * Requests are answered one at a time, so later checks in a test see the state that the earlier
 * ones left.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// A host over one data directory that can be stopped and started again.
class HistoryRequests : public ::testing::Test {
 protected:
  // Call stop before a second start: the new process is launched before the old one is released,
  // so two hosts would otherwise share the directory. The zone is fixed because the month test
  // expects boundaries at UTC midnight. An ASSERT here leaves only start, not the test that called
  // it.
  void start() {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", data()}, {"TZ", "UTC"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  // End of input is what asks the host to finish. Waiting for its exit before the release lets it
  // end in its own time, up to the limit in wait; releasing it at once would kill it.
  void stop() {
    host_->close_stdin();
    host_->wait();
    host_.reset();
  }
  std::string data() const { return tmp_ / "data"; }

  // The number keeps growing across restarts, so an id is not reused within a test. When no answer
  // comes in time the test is marked failed and an empty object is returned, which lets the caller
  // go on to its own checks.
  json call(const std::string& method, const json& params) {
    host_->send_json(json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    auto answer = host_->read_answer(id_);
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(json::object());
  }
  // For requests that must succeed. An error answer fails the test with its full text and yields
  // an empty object, so a member looked up in it is null.
  json result(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }

  // Declared before host_, so it is destroyed after it: the process is gone before its directory
  // object is.
  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

// Builds one transcript record. dump() without an indent writes no line breaks and escapes those
// inside the text, so the record stays on one line; the caller adds the newline that ends it.
std::string message_line(const std::string& id, const std::string& role, const std::string& text,
                         const std::string& at) {
  return json{{"type", "message"},
              {"id", id},
              {"role", role},
              {"blocks", json::array({{{"type", "text"}, {"text", text}}})},
              {"createdAt", at}}
      .dump();
}

// A session known only from its files must be listed after a restart, and a reply that was still
// being written must be closed rather than lost.
TEST_F(HistoryRequests, TranscriptWithoutRowComesBackAtStartWithItsReplyFinished) {
  // The first run sets up the data directory. The files are then written while no host runs, so
  // the second start is the one that finds them.
  start();
  stop();
  const std::string sessions = data() + "/sessions";
  std::filesystem::create_directories(sessions);
  write_all(sessions + "/rec-1.jsonl",
            R"({"type":"session","schema":1,"sessionId":"rec-1","createdAt":"2024-03-01T10:00:00.000Z"})"
            "\n" +
                message_line("u1", "user", "  Fix   the\n build  ", "2024-03-01T10:00:05.000Z") + "\n" +
                message_line("a1", "assistant", "Looking", "2024-03-01T10:00:09.000Z") + "\n");
  // The unfinished reply sits in a file beside the transcript. Its id a2 is not in the transcript,
  // so it has to be added as a third message.
  write_all(sessions + "/rec-1.inflight.json",
            json{{"schema", 1},
                 {"sessionId", "rec-1"},
                 {"savedAt", "2024-03-01T10:01:00.000Z"},
                 {"message",
                  {{"id", "a2"},
                   {"role", "assistant"},
                   {"blocks", json::array({{{"type", "text"}, {"text", "half a reply"}}})},
                   {"meta", {{"status", "streaming"}}},
                   {"createdAt", "2024-03-01T10:00:30.000Z"}}}}
                .dump() +
                "\n");
  start();
  json session = result("session.get", {{"id", "rec-1"}})["session"];
  // The title comes from the first user message with its white space trimmed and folded: "  Fix
  // the\n build  " gives "Fix the build".
  EXPECT_EQ(session["title"], "Fix the build");
  EXPECT_EQ(session["messageCount"], 3);
  // This is the time of the first message, 10:00:05, not the 10:00:00 of the session record.
  EXPECT_EQ(session["createdAt"], "2024-03-01T10:00:05.000Z");
  ASSERT_EQ(session["messages"].size(), 3u);
  EXPECT_EQ(session["messages"][2]["id"], "a2");
  // The reply was saved as "streaming", but no turn is left to finish it. Its file is gone
  // afterwards, so the next start has nothing to add twice.
  EXPECT_EQ(session["messages"][2]["status"], "aborted");
  EXPECT_FALSE(std::filesystem::exists(sessions + "/rec-1.inflight.json"));
}

TEST_F(HistoryRequests, UsageHistoryByMonthListsEveryMonthOfTheRange) {
  start();
  // The range runs from 2024-01-01 to 2024-02-29, both at midnight UTC, and so touches two months.
  json history = result("stats.getTokenUsageHistory",
                        {{"bucket", "month"}, {"startDate", 1704067200000}, {"endDate", 1709164800000}});
  EXPECT_EQ(history["bucket"], "month");
  ASSERT_EQ(history["items"].size(), 2u);
  EXPECT_EQ(history["items"][0]["date"], "2024-01");
  EXPECT_EQ(history["items"][0]["timestamp"], 1704067200000);
  // A month without usage still gets an item with zero totals. Its timestamp is the start of the
  // month, 2024-02-01 at midnight UTC.
  EXPECT_EQ(history["items"][1]["date"], "2024-02");
  EXPECT_EQ(history["items"][1]["timestamp"], 1706745600000);
  EXPECT_EQ(history["items"][1]["totalTokens"], 0);
  EXPECT_EQ(history["totals"]["turnCount"], 0);
}

// Pins the code and the exact message of refused requests, then the answers of requests that
// succeed with nothing to do.
TEST_F(HistoryRequests, CutsAndRevisionRequestsAnswerTheirErrors) {
  start();
  const std::string id = result("session.create", json::object())["session"]["id"];
  struct Case {
    std::string method;
    json params;
    int code;
    std::string message;
  };
  // Blank text counts as absent, as with the fromMessageId of two spaces, and so does a wrong
  // type, as with the revisionIndex "1" given as a string. A truncateBefore of 0 is valid, so that
  // case gets as far as the session lookup. The codes are not uniform: a blank rootUserId answers
  // 1000, where other bad parameters answer 1002.
  const Case cases[] = {
      {"session.truncateFrom", {{"sessionId", id}}, 1002, "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {"session.truncateFrom", {{"sessionId", id}, {"fromMessageId", "  "}}, 1002,
       "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {"session.truncateFrom", {{"sessionId", id}, {"truncateBefore", -1}}, 1002,
       "INVALID_PARAMS: truncateBefore must be non-negative"},
      {"session.truncateFrom", {{"sessionId", id}, {"fromMessageId", "nope"}}, 1007,
       "NOT_FOUND: truncateFromMessageId is not in this session"},
      {"session.truncateFrom", {{"sessionId", "missing"}, {"truncateBefore", 0}}, 1007, "NOT_FOUND: session not found"},
      {"session.activateRevision", {{"sessionId", id}, {"rootUserId", "r"}, {"revisionIndex", "1"}}, 1002,
       "revisionIndex required"},
      {"session.saveRevision", {{"sessionId", id}, {"rootUserId", " "}, {"messages", json::array()}}, 1000,
       "rootUserId required"},
      {"session.recordUsage", {{"sessionId", id}, {"turnId", "t"}, {"usage", json::object()}}, 1002,
       "usage requires a physical operation identity"},
      {"session.fork", {{"sessionId", ""}}, 1007, "session not found"},
  };
  for (const auto& c : cases) {
    json answer = call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << c.method << " " << c.params.dump();
    EXPECT_EQ(answer["error"]["code"], c.code) << c.params.dump();
    EXPECT_EQ(answer["error"]["message"], c.message) << c.params.dump();
  }
  // On a new session these are successes, not errors: null for nothing saved, an empty list, and a
  // count of 0.
  EXPECT_EQ(result("session.saveActiveRevision", {{"sessionId", id}})["saved"], nullptr);
  EXPECT_EQ(result("session.listRevisions", {{"sessionId", id}, {"rootUserId", "r"}})["revisions"], json::array());
  // The parentheses around json{...} are needed, since braces do not keep the commas inside from
  // splitting the macro's arguments.
  EXPECT_EQ(result("session.recoverInflightMessages", json::object()), (json{{"count", 0}, {"ok", true}}));
}

// Follows an edited message through its life: cut the old branch, append the edit, save it, then
// switch to the old branch and back.
TEST_F(HistoryRequests, EditCutKeepsTheBranchAsARevisionThatCanBeActivatedAgain) {
  start();
  const std::string id = result("session.create", json::object())["session"]["id"];
  // All messages share one createdAt, so the order expected below is that of the appends.
  auto msg = [](std::string mid, std::string role, std::string text) {
    return json{{"id", mid}, {"role", role}, {"content", text}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
  };
  for (const auto& m : {msg("u1", "user", "one"), msg("a1", "assistant", "reply one"), msg("u2", "user", "two"),
                        msg("a2", "assistant", "reply two")})
    result("session.appendMessage", {{"sessionId", id}, {"message", m}});
  // The cut includes the named message: u1 and a1 stay, u2 and a2 go. The removed pair becomes
  // revision 1 under the root u2, and the active number 2 is already that of the edit still to
  // come.
  json cut = result("session.truncateFrom", {{"sessionId", id}, {"fromMessageId", "u2"}});
  EXPECT_EQ(cut, (json{{"ok", true},
                       {"keptCount", 2},
                       {"discardedCount", 2},
                       {"abortedTurnId", nullptr},
                       {"revision", {{"rootUserId", "u2"}, {"revisionCount", 2}, {"activeRevision", 2}}}}));
  // The edit has an id of its own and is tied to the old branch by naming u2 as its root.
  json edited = msg("u2b", "user", "two, edited");
  edited["revisionRootId"] = "u2";
  edited["revisionCount"] = 2;
  edited["activeRevision"] = 2;
  result("session.appendMessage", {{"sessionId", id}, {"message", edited}});
  // Stores the edited branch as revision 2, the one that is activated again at the end.
  json saved = result("session.saveActiveRevision", {{"sessionId", id}})["saved"];
  EXPECT_EQ(saved["activeRevision"], 2);
  EXPECT_EQ(saved["archived"], true);

  // revisionIndex counts from 1, while the list below is indexed from 0, so revisions[0] is
  // revision 1. The branch returns behind the kept messages: u1, a1, u2, a2.
  json back = result("session.activateRevision", {{"sessionId", id}, {"rootUserId", "u2"}, {"revisionIndex", 1}});
  ASSERT_EQ(back["messages"].size(), 4u);
  EXPECT_EQ(back["messages"][2]["id"], "u2");
  EXPECT_EQ(back["messages"][2]["activeRevision"], 1);
  EXPECT_EQ(back["messages"][3]["content"], "reply two");
  json revisions = result("session.listRevisions", {{"sessionId", id}, {"rootUserId", "u2"}})["revisions"];
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[0]["isActive"], true);
  EXPECT_EQ(revisions[1]["isActive"], false);
  // Reading the session again shows that the switch was stored and not just answered.
  EXPECT_EQ(result("session.get", {{"id", id}})["session"]["messageCount"], 4);

  // Three messages, because the edit never got a reply: u1, a1, u2b.
  json again = result("session.activateRevision", {{"sessionId", id}, {"rootUserId", "u2"}, {"revisionIndex", 2}});
  ASSERT_EQ(again["messages"].size(), 3u);
  EXPECT_EQ(again["messages"][2]["id"], "u2b");
}

// An import keeps the id it brings, while a fork makes a new session with copies of the messages.
TEST_F(HistoryRequests, ForkAndImportMakeSessionsOfTheirOwn) {
  start();
  json imported = result("session.import",
                         {{"session",
                           {{"id", "import-qoderwork-cn-42"},
                            {"title", "Imported"},
                            {"messageCount", 2},
                            {"mode", "agent"},
                            {"thinkingLevel", "off"},
                            {"permissionMode", "inherit"},
                            {"createdAt", "2024-02-01T00:00:00.000Z"},
                            {"updatedAt", "2024-02-02T00:00:00.000Z"},
                            {"sideChat", false},
                            {"scheduledRun", false}}},
                          {"messages",
                           json::array({{{"id", "im1"}, {"role", "user"}, {"content", "hi"}, {"createdAt", "2024-02-01T00:00:00.000Z"}},
                                        {{"id", "im2"}, {"role", "assistant"}, {"content", "hello"}, {"createdAt", "2024-02-01T00:00:01.000Z"}}})}});
  EXPECT_EQ(imported, (json{{"imported", true}, {"ok", true}, {"skipped", false}}));
  json page = result("session.get", {{"id", "import-qoderwork-cn-42"}})["session"];
  EXPECT_EQ(page["messageCount"], 2);

  // The blanks around im1 are ignored, and the named message is itself included, so the branch
  // holds im1 but not im2.
  json branch = result("session.fork", {{"sessionId", "import-qoderwork-cn-42"}, {"throughMessageId", " im1 "}})["session"];
  EXPECT_EQ(branch["title"], "Imported (branch)");
  ASSERT_EQ(branch["messages"].size(), 1u);
  // The copy gets a new id, so a message id does not stand for two messages in two sessions.
  EXPECT_NE(branch["messages"][0]["id"], "im1");
  EXPECT_EQ(branch["messages"][0]["content"], "hi");
  EXPECT_EQ(result("session.get", {{"id", branch["id"]}})["session"]["messageCount"], 1);
}

}  // namespace
}  // namespace host::test

namespace host::test {
namespace {

// A client may not attach a sessionMessage member by itself, whichever request carries the
// message.
TEST_F(HistoryRequests, ProvenanceComesOnlyFromAClaimedDelivery) {
  start();
  const std::string id = result("session.create", json::object())["session"]["id"];
  const json forged{{"id", "f1"},
                    {"role", "user"},
                    {"content", "hi"},
                    {"createdAt", "2024-01-01T00:00:00.000Z"},
                    {"sessionMessage", {{"messageId", "x"}}}};
  // Three ways to store a user message, by append, by replacement and as a revision, must refuse
  // it with the same code and prefix.
  const std::pair<std::string, json> cases[] = {
      {"session.appendMessage", {{"sessionId", id}, {"message", forged}}},
      {"session.replaceMessages", {{"sessionId", id}, {"messages", json::array({forged})}}},
      {"session.saveRevision", {{"sessionId", id}, {"rootUserId", "f1"}, {"messages", json::array({forged})}}},
  };
  for (const auto& [method, params] : cases) {
    json answer = call(method, params);
    ASSERT_TRUE(answer.contains("error")) << method;
    EXPECT_EQ(answer["error"]["code"], 1000) << method;
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("PERMISSION_DENIED: ")) << method;
  }
  // An unfinished reply is tried as an assistant message, and its refusal has a fixed text.
  json reply = forged;
  reply["role"] = "assistant";
  json answer = call("session.saveInflightMessage", {{"sessionId", id}, {"message", reply}});
  EXPECT_EQ(answer["error"]["message"], "PERMISSION_DENIED: session message provenance requires its owning turn");
  // None of the refused requests may leave a message behind.
  EXPECT_EQ(result("session.get", {{"id", id}})["session"]["messageCount"], 0);
}

}  // namespace
}  // namespace host::test
