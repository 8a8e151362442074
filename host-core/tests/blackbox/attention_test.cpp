#include <gtest/gtest.h>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

class Attention : public HostFixture {
 protected:
  std::string session;

  void SetUp() override {
    start_host(tmp_.path());
    session = result("session.create", {{"title", "Work"}})["session"]["id"];
  }

  std::string error(const std::string& method, const Json& params) {
    Json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    const Json& e = answer.value("error", Json::object());
    return std::to_string(e.value("code", 0)) + " " + e.value("message", "");
  }
};

TEST_F(Attention, OpenListAndInterrupt) {
  const Json opened = result("attention.open", {{"kind", "question.pending"}, {"sessionId", session}, {"subjectId", "q1"}});
  const Json& item = opened["notification"];
  EXPECT_EQ(item["kind"], "question.pending");
  EXPECT_EQ(item["sessionTitle"], "Work");
  EXPECT_EQ(item["state"], "open");
  EXPECT_EQ(item["blocking"], true);
  EXPECT_EQ(item["payloadJson"], Json::object());
  EXPECT_EQ(result("attention.open", {{"kind", "question.pending"}, {"sessionId", session}, {"subjectId", "q1"}}),
            (Json{{"notification", nullptr}}));
  // An unknown session is a failure, never "already open"; nothing is written.
  for (const char* kind : {"question.pending", "task.failed"}) {
    const Json answer = call("attention.open", {{"kind", kind}, {"sessionId", "nobody"}, {"subjectId", "q9"}});
    EXPECT_EQ(answer["error"], (Json{{"code", 1000}, {"message", "Query returned no rows"},
                                     {"data", {{"errorCode", "INTERNAL"}}}}))
        << kind << " " << answer.dump();
  }
  const Json list = result("notification.list");
  EXPECT_EQ(list["unreadCount"], 1);
  EXPECT_EQ(list["blockingCount"], 1);
  EXPECT_EQ(list["notifications"][0]["id"], item["id"]);
  EXPECT_EQ(result("attention.interruptSession", {{"sessionId", session}}), (Json{{"closed", 1}}));
  const Json settled = result("notification.list")["notifications"][0];
  EXPECT_EQ(settled["resolutionJson"], (Json{{"reason", "RUNTIME_LOST"}}));
  EXPECT_EQ(result("notification.list", {{"unreadOnly", true}})["notifications"], Json::array());
}

TEST_F(Attention, ParameterRules) {
  EXPECT_EQ(error("notification.resolve", {{"id", "x"}, {"state", "Resolved"}}), "1002 state must be resolved or dismissed");
  EXPECT_EQ(error("notification.resolve", {{"id", "   "}}), "1002 id required");
  EXPECT_EQ(error("notification.snooze", {{"id", "x"}, {"until", 1.5}}), "1002 until required");
  EXPECT_EQ(error("attention.open", {{"kind", "question.pending"}, {"subjectId", "q"}}), "1002 sessionId required");
  EXPECT_EQ(error("attention.open", {{"kind", "made.up"}, {"sessionId", session}, {"subjectId", "q"}}).substr(0, 5), "1000 ");
  EXPECT_EQ(result("notification.resolve", {{"id", "x"}}), (Json{{"ok", false}}));
  EXPECT_EQ(result("notification.markAllRead"), (Json{{"ok", true}}));
  EXPECT_EQ(result("notification.clear"), (Json{{"ok", true}}));

  const Json item = result("attention.open", {{"kind", "plan.pending"}, {"sessionId", session}, {"subjectId", "p"},
                                              {"blocking", 0}, {"payload", {{"proposalId", "p"}}}})["notification"];
  EXPECT_EQ(item["blocking"], true);
  EXPECT_EQ(result("attention.resolve", {{"kind", "plan.pending"}, {"subjectId", "p"}, {"state", "anything"}}),
            (Json{{"ok", true}}));
  EXPECT_EQ(result("notification.list")["notifications"][0]["state"], "resolved");
  EXPECT_EQ(result("notification.snooze", {{"id", item["id"]}, {"until", 5}}), (Json{{"ok", false}}));
  EXPECT_EQ(result("notification.resolve", {{"id", item["id"]}, {"state", "dismissed"}}), (Json{{"ok", true}}));
  EXPECT_EQ(result("notification.list", {{"limit", "5"}})["notifications"][0]["state"], "dismissed");
}

TEST_F(Attention, FinishedTurnsBecomeItems) {
  const std::string turn = result("session.beginTurn", {{"sessionId", session}})["turnId"];
  const Json ended = result("session.endTurn", {{"turnId", turn}, {"status", "error"}, {"errorCode", "BOOM"}});
  EXPECT_EQ(ended["notification"]["kind"], "task.failed");
  EXPECT_EQ(ended["notification"]["errorCode"], "BOOM");
  EXPECT_EQ(ended["notification"]["turnId"], turn);
  const std::string quiet = result("session.beginTurn", {{"sessionId", session}})["turnId"];
  EXPECT_FALSE(result("session.endTurn", {{"turnId", quiet}, {"createNotification", false}}).contains("notification"));
  EXPECT_EQ(result("notification.list")["notifications"].size(), 1u);
}

TEST_F(Attention, RestartSettlesWhatThePreviousRunLeft) {
  result("attention.open", {{"kind", "question.pending"}, {"sessionId", session}, {"subjectId", "q"}});
  const std::string turn = result("session.beginTurn", {{"sessionId", session}})["turnId"];
  host_->close_stdin();
  ASSERT_EQ(host_->wait(), 0);
  start_host(tmp_.path());
  const Json list = result("notification.list");
  ASSERT_EQ(list["notifications"].size(), 2u);
  const Json& uncertain = list["notifications"][0];
  EXPECT_EQ(uncertain["kind"], "task.uncertain");
  EXPECT_EQ(uncertain["turnId"], turn);
  EXPECT_EQ(uncertain["errorCode"], "TURN_ABORTED");
  EXPECT_EQ(uncertain["state"], "open");
  const Json& question = list["notifications"][1];
  EXPECT_EQ(question["state"], "resolved");
  EXPECT_EQ(question["resolutionJson"], (Json{{"reason", "HOST_RESTART"}}));
  EXPECT_EQ(list["blockingCount"], 1);
}

}  // namespace
}  // namespace host::test
