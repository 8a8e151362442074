#include <gtest/gtest.h>

#include "domain/session_collaboration/projections.hpp"
#include "domain/session_collaboration/requests.hpp"
#include "domain/session_collaboration/rules.hpp"
#include "domain/session_collaboration/settlement.hpp"
#include "domain/turn_queue/db_fixture.hpp"

namespace host::test {
namespace {

namespace collab = session_collaboration;
using nlohmann::json;

template <typename P>
P params(const json& value) {
  auto decoded = records::decode_value<P>(value);
  EXPECT_TRUE(decoded) << decoded.error();
  return decoded ? *decoded : P{};
}

class CollaborationCore : public DbFixture {
 protected:
  void SetUp() override {
    add_session("a", "Alpha");
    add_session("b", "");
  }
  std::string send(const json& extra = json::object()) {
    json p = {{"sessionId", "b"}, {"sourceSessionId", "a"}, {"pluginId", "p"}, {"content", "hello"},
              {"idempotencyKey", "k" + std::to_string(++keys_)}};
    p.update(extra);
    auto r = collab::send(db, params<records::CollaborationSendParams>(p));
    EXPECT_TRUE(r) << r.error().message;
    return r ? (*r)["message"]["id"].get<std::string>() : "";
  }
  std::string claim(const std::string& id) {
    auto turn = collab::claim_message_for_turn(db, "b", id, std::nullopt, std::nullopt);
    EXPECT_TRUE(turn) << turn.error().message;
    return turn ? *turn : "";
  }
  int keys_ = 0;
};

TEST_F(CollaborationCore, EffectiveModeFallsBackToAskAndRanksTheCeiling) {
  run("UPDATE sessions SET permission_mode = 'inherit'");
  EXPECT_EQ(*collab::effective_permission_mode(db, "a"), "ask");
  run("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', '{\"defaultPermissionMode\":\"inherit\"}', 1)");
  EXPECT_EQ(*collab::effective_permission_mode(db, "a"), "ask");
  run("UPDATE sessions SET permission_mode = 'accept-edits' WHERE id = 'b'");
  EXPECT_EQ(collab::check_communication_permission(db, "b", "ask").error().message,
            "PERMISSION_DENIED: target permission mode exceeds the sending session's authorization");
  EXPECT_TRUE(collab::check_communication_permission(db, "b", "auto"));
  EXPECT_EQ(collab::check_communication_permission(db, "nobody", "auto").error().message,
            "PERMISSION_DENIED: session communication requires Agent mode");
}

TEST_F(CollaborationCore, ClaimsAreSingleAndRespectTheCeilingAndTheRunningTurn) {
  const std::string id = send();
  add_turn("busy", "b");
  EXPECT_EQ(collab::claim_message_for_turn(db, "b", id, std::nullopt, std::nullopt).error().message, "AGENT_BUSY");
  run("UPDATE turns SET status = 'completed'");
  run("UPDATE sessions SET permission_mode = 'auto' WHERE id = 'b'");  // raised after the send
  EXPECT_EQ(collab::claim_message_for_turn(db, "b", id, std::nullopt, std::nullopt).error().code,
            ErrorCode::permission_denied);
  run("UPDATE sessions SET permission_mode = 'ask' WHERE id = 'b'");
  claim(id);
  EXPECT_EQ(collab::claim_message_for_turn(db, "b", id, std::nullopt, std::nullopt).error().message,
            "CONFLICT: session message already claimed or settled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turns WHERE status = 'running'"), 1);
}

TEST_F(CollaborationCore, SettlementFollowsTheTurnsOutcome) {
  const std::string id = send();
  const std::string turn = claim(id);
  EXPECT_EQ(*collab::settlement::settle_turn_message(db, turn), std::nullopt);  // still running
  EXPECT_EQ(*collab::settlement::settle_turn_message(db, "no-turn"), std::nullopt);
  run("UPDATE turns SET status = 'error', error_code = 'BOOM' WHERE id = ?1", turn);
  auto receipt = collab::settlement::settle_turn_message(db, turn);
  ASSERT_TRUE(receipt && *receipt);
  EXPECT_EQ((*receipt)->remaining_hops, 7);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE kind = 'delivery.failed' AND error_code = 'BOOM'"), 1);
  auto again = collab::settlement::settle_turn_message(db, turn);
  EXPECT_EQ((*again)->id, (*receipt)->id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notifications WHERE kind = 'delivery.failed'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_collaboration_messages WHERE status = 'failed'"), 1);

  // A long answer is cut to 12,000 characters; no receipt when none was asked for.
  const std::string quiet = send({{"notifyOnCompletion", false}});
  const std::string t2 = claim(quiet);
  std::string answer;
  for (int i = 0; i < 20000; ++i) answer += "é";
  run("INSERT INTO messages (id, session_id, turn_id, seq, role, text, created_at) VALUES ('m', 'b', ?1, 1, "
      "'assistant', ?2, 1)",
      t2, answer);
  run("UPDATE turns SET status = 'completed' WHERE id = ?1", t2);
  EXPECT_EQ(*collab::settlement::settle_turn_message(db, t2), std::nullopt);
  EXPECT_EQ(count("SELECT length(result) FROM session_collaboration_messages WHERE id = '" + quiet + "'"), 12000);
}

TEST_F(CollaborationCore, FailAndCancelTouchOnlyQueuedMessages) {
  const std::string queued = send();
  const std::string running = send();
  claim(running);
  for (const auto& id : {running, std::string("unknown")}) {
    auto r = collab::fail(db, params<records::CollaborationFailParams>({{"messageId", id}, {"error", "x"}}));
    EXPECT_EQ(*r, (json{{"ok", true}}));
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_collaboration_messages WHERE status = 'failed'"), 0);
  auto other = collab::cancel(
      db, params<records::CollaborationCancelParams>({{"sessionId", "b"}, {"messageId", queued}, {"pluginId", "other"}}));
  EXPECT_EQ(other.error().message, "PERMISSION_DENIED: cannot cancel another sender's message");
  auto all = collab::cancel(db, params<records::CollaborationCancelParams>({{"sessionId", "b"}}));
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["messageIds"], json::array({queued}));
  EXPECT_EQ((*all)["runningTurnIds"].size(), 1u);
  // The cancelled message's receipt waits in the sender's inbox.
  auto pending = collab::pending(db, params<records::CollaborationSessionParams>({{"sessionId", "a"}}));
  EXPECT_EQ((*pending)["messages"].size(), 1u);
}

TEST_F(CollaborationCore, ViewsShowDisplayTitlesAndStateWords) {
  auto list = collab::projections::list_peer_sessions(db);
  ASSERT_TRUE(list);
  for (const auto& entry : (*list)["sessions"]) {
    if (entry["sessionId"] == "b") {
      EXPECT_EQ(entry["title"], "b");
    }
    EXPECT_EQ(entry["status"], "idle");
  }
  auto status = collab::projections::session_status(db, "b");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["title"], "");
  EXPECT_EQ((*status)["recentExchanges"], json::array());
  EXPECT_FALSE(status->contains("currentTask"));

  add_turn("old", "b", "aborted");
  EXPECT_EQ(*collab::projections::derive_session_state(db, "b"), "cancelled");
  send();
  EXPECT_EQ(*collab::projections::derive_session_state(db, "b"), "queued");
  std::string content;
  for (int i = 0; i < 600; ++i) content += "ü";
  run("UPDATE session_collaboration_messages SET content = ?1", content);
  auto viewed = collab::projections::session_status(db, "b");
  EXPECT_EQ((*viewed)["currentTask"]["text"].get<std::string>().size(), 1024u);
  EXPECT_EQ((*viewed)["recentExchanges"][0]["preview"].get<std::string>().size(), 480u);
  EXPECT_EQ((*viewed)["recentExchanges"][0]["peer"], (json{{"available", true}, {"sessionId", "a"}, {"title", "Alpha"}}));
}

}  // namespace
}  // namespace host::test
