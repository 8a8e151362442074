#include <gtest/gtest.h>

#include "blackbox/plan_host.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class CollaborationRequests : public PlanHost {
 protected:
  json send(const std::string& from, const std::string& to, const std::string& key, const json& extra = json::object()) {
    json p = {{"sessionId", to}, {"sourceSessionId", from}, {"pluginId", "plug"}, {"content", "do " + key},
              {"idempotencyKey", key}};
    p.update(extra);
    return call("session.collaboration.send", p);
  }
};

TEST_F(CollaborationRequests, AMessageIsClaimedByItsTargetsTurnAndSettledWithAReceipt) {
  const std::string a = create_session({{"title", "Coordinator"}});
  const std::string b = create_session({{"title", "Peer"}});
  const std::string c = create_session();
  json message = send(a, b, "k1")["result"]["message"];
  EXPECT_EQ(message["status"], "queued");
  EXPECT_EQ(message["sourceTitle"], "Coordinator");
  EXPECT_FALSE(message.contains("turnId"));
  EXPECT_FALSE(message.contains("remainingHops"));
  // The same key and content answer the stored message; other content is a conflict.
  EXPECT_EQ(send(a, b, "k1")["result"]["message"], message);
  EXPECT_EQ(send(a, b, "k1", {{"content", "other"}})["error"]["code"], 1008);

  const std::string id = message["id"];
  EXPECT_EQ(error("session.beginTurn", {{"sessionId", c}, {"sessionMessageId", id}}),
            err(1003, "PERMISSION_DENIED", "PERMISSION_DENIED: message belongs to another session"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM turns"), "0");
  const std::string turn = result("session.beginTurn", {{"sessionId", b}, {"sessionMessageId", id}})["turnId"];
  EXPECT_EQ(result("session.collaboration.status", {{"sessionId", b}})["status"], "running");
  EXPECT_EQ(result("session.collaboration.settle", {{"turnId", turn}}), (json{{"callback", nullptr}}));

  result("session.appendMessage", {{"sessionId", b}, {"turnId", turn},
                                   {"message", {{"id", "m1"}, {"role", "assistant"}, {"content", "all done"},
                                                {"createdAt", "2024-01-01T00:00:00.000Z"}}}});
  result("session.endTurn", {{"turnId", turn}, {"status", "completed"}});
  json receipt = result("session.collaboration.settle", {{"turnId", turn}})["callback"];
  EXPECT_EQ(receipt["kind"], "completion");
  EXPECT_EQ(receipt["targetSessionId"], a);
  EXPECT_EQ(receipt["content"], "{\"error\":null,\"messageId\":\"" + id + "\",\"result\":\"all done\",\"sessionId\":\"" +
                                    b + "\",\"status\":\"completed\",\"turnId\":\"" + turn + "\"}");
  EXPECT_EQ(result("session.collaboration.settle", {{"turnId", turn}})["callback"]["id"], receipt["id"]);
  EXPECT_EQ(result("session.collaboration.pending", {{"sessionId", a}})["messages"].size(), 1u);
  json ready = result("session.collaboration.result", {{"sessionId", b}});
  EXPECT_EQ(ready["ready"], true);
  EXPECT_EQ(ready["message"]["result"], "all done");

  json status = result("session.collaboration.status", {{"sessionId", b}});
  EXPECT_EQ(status["status"], "completed");
  EXPECT_EQ(status["result"], (json{{"messageId", id}, {"status", "completed"}, {"text", "all done"}, {"turnId", turn}}));
  EXPECT_EQ(status["recentExchanges"].size(), 2u);
}

TEST_F(CollaborationRequests, InboxHopAndPermissionLimitsRefuseWithTheirTexts) {
  const std::string a = create_session();
  const std::string b = create_session();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(send(a, b, "k" + std::to_string(i)).contains("result"));
  EXPECT_EQ(error("session.collaboration.send", {{"sessionId", b}, {"sourceSessionId", a}, {"pluginId", "plug"},
                                                 {"content", "x"}, {"idempotencyKey", "k9"}}),
            err(1008, "AGENT_BUSY", "AGENT_BUSY: target session inbox is full"));

  const std::string asker = create_session();
  const std::string bold = create_session();
  result("session.configure", {{"id", bold}, {"mode", "agent"}, {"permissionMode", "auto"}});
  const std::string peer = create_session();
  const std::string planner = create_session();
  result("session.configure", {{"id", planner}, {"mode", "plan"}});
  struct Case {
    json params;
    json expected;
  } cases[] = {
      {{{"sessionId", bold}, {"sourceSessionId", asker}},
       err(1003, "PERMISSION_DENIED", "PERMISSION_DENIED: target permission mode exceeds the sending session's authorization")},
      {{{"sessionId", planner}, {"sourceSessionId", asker}},
       err(1003, "PERMISSION_DENIED", "PERMISSION_DENIED: session communication requires Agent mode")},
      {{{"sessionId", asker}, {"sourceSessionId", asker}},
       err(1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: cannot send a session message to itself")},
      {{{"sessionId", bold}, {"sourceSessionId", asker}, {"content", "   "}},
       err(1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: content required")},
      {{{"sessionId", bold}, {"sourceSessionId", asker}, {"content", std::string(65537, 'x')}},
       err(1002, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: content too long")},
      {{{"sessionId", bold}, {"sourceSessionId", asker}, {"kind", "note"}},
       err(1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: invalid message kind")},
      {{{"sessionId", peer}, {"sourceSessionId", asker}, {"sourceTurnId", "gone"}},
       err(1003, "PERMISSION_DENIED", "PERMISSION_DENIED: sending turn is no longer active")},
  };
  int key = 0;
  for (const auto& c : cases) {
    json p = {{"pluginId", "plug"}, {"content", "x"}, {"idempotencyKey", "fresh" + std::to_string(++key)}};
    p.update(c.params);
    EXPECT_EQ(error("session.collaboration.send", p), c.expected) << c.params.dump().substr(0, 200);
  }
  EXPECT_EQ(error("session.collaboration.nope", json::object()),
            err(1007, "NOT_FOUND", "NOT_FOUND: unknown session collaboration operation"));
}

TEST_F(CollaborationRequests, AChainOfDeliveriesEndsAfterEightHops) {
  const std::string a = create_session();
  const std::string b = create_session();
  std::string from = a, to = b;
  std::string turn;
  for (int hop = 0; hop < 8; ++hop) {
    json p = {{"sessionId", to}, {"sourceSessionId", from}, {"pluginId", "plug"}, {"content", "go"},
              {"idempotencyKey", "h" + std::to_string(hop)}};
    if (!turn.empty()) p["sourceTurnId"] = turn;
    json sent = call("session.collaboration.send", p);
    ASSERT_TRUE(sent.contains("result")) << hop << sent.dump();
    if (!turn.empty()) result("session.endTurn", {{"turnId", turn}, {"status", "completed"}});
    turn = result("session.beginTurn", {{"sessionId", to}, {"sessionMessageId", sent["result"]["message"]["id"]}})["turnId"];
    std::swap(from, to);
  }
  EXPECT_EQ(error("session.collaboration.send", {{"sessionId", to}, {"sourceSessionId", from}, {"pluginId", "plug"},
                                                 {"content", "go"}, {"idempotencyKey", "h8"}, {"sourceTurnId", turn}}),
            err(1002, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: autonomous communication limit reached; await user input"));
}

TEST_F(CollaborationRequests, WorkersAreSpawnedWithinLimitsAndListed) {
  const std::string boss = create_session({{"title", "Boss"}});
  std::vector<std::string> workers;
  for (int i = 0; i < 4; ++i) {
    json spawned = result("session.collaboration.spawn", {{"sourceSessionId", boss}, {"pluginId", "plug"},
                                                          {"idempotencyKey", "w" + std::to_string(i)},
                                                          {"content", "  task " + std::to_string(i) + "  "}});
    EXPECT_EQ(spawned["message"]["kind"], "task");
    workers.push_back(spawned["sessionId"]);
  }
  EXPECT_EQ(error("session.collaboration.spawn", {{"sourceSessionId", boss}, {"pluginId", "plug"},
                                                  {"idempotencyKey", "w4"}, {"content", "more"}}),
            err(1002, "LIMIT_EXCEEDED", "LIMIT_EXCEEDED: active worker limit reached"));
  EXPECT_EQ(error("session.collaboration.spawn", {{"sourceSessionId", workers[0]}, {"pluginId", "plug"},
                                                  {"idempotencyKey", "x"}, {"content", "more"}})["errorCode"],
            "PERMISSION_DENIED");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sessions"), "5");
  // A worker whose task was cancelled no longer counts.
  json cancelled = result("session.collaboration.cancel", {{"sessionId", workers[0]}});
  EXPECT_EQ(cancelled["messageIds"].size(), 1u);
  EXPECT_TRUE(call("session.collaboration.spawn", {{"sourceSessionId", boss}, {"pluginId", "plug"},
                                                   {"idempotencyKey", "w5"}, {"content", "more"}})
                  .contains("result"));

  json list = result("session.collaboration.list")["sessions"];
  ASSERT_EQ(list.size(), 6u);
  for (const auto& entry : list) {
    if (entry["sessionId"] == boss) {
      EXPECT_EQ(entry["createdSessions"].size(), 5u);
    } else {
      EXPECT_EQ(entry["createdBySession"], (json{{"available", true}, {"sessionId", boss}, {"title", "Boss"}}));
    }
  }
  json task = result("session.collaboration.status", {{"sessionId", workers[1]}})["currentTask"];
  EXPECT_EQ(task["text"], "task 1");
  EXPECT_EQ(task["status"], "queued");
}

TEST_F(CollaborationRequests, ARestartInterruptsMessagesNoTurnQueueHolds) {
  const std::string a = create_session();
  const std::string b = create_session();
  const std::string waiting = send(a, b, "k1")["result"]["message"]["id"];
  send(a, b, "k2");
  sql("INSERT INTO turn_queue (id, session_id, principal, input_hash, content, session_message_id, permission_mode, "
      "position, created_at) VALUES ('q1', '" + b + "', 'user', 'h', 'x', '" + waiting + "', 'ask', 0, 1)");
  restart();
  EXPECT_EQ(sql("SELECT idempotency_key || ',' || status || ',' || COALESCE(error, '-') FROM "
                "session_collaboration_messages ORDER BY idempotency_key"),
            "k1,queued,-\nk2,interrupted,Execution interrupted by application restart");
}

}  // namespace
}  // namespace host::test
