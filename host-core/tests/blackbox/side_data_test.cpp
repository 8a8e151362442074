// The host as the shell sees it: queued inputs, change sets, turn states, the checklist,
// artifacts, session search, side chats and the voice-recovery record.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// Gives a test a host process that has passed the handshake, with helpers that number requests and
// unpack answers. call() returns the whole answer, result() expects success, and error() expects a
// refusal.
class SideData : public ::testing::Test {
 protected:
  // Declared before host because host's initializer uses it. Members are destroyed in reverse
  // order, so the host object also goes before its directory does.
  TempDir tmp;
  HostProcess host{HostOptions{{{"YORL_VODE_DATA_DIR", tmp / "data"}}, {}, {}}};
  int next_id = 1;

  // A failed ASSERT in SetUp keeps gtest from running the test body, so no test goes on with a
  // host that refused the handshake.
  void SetUp() override { ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result")); }

  // The whole answer of one request.
  json call(const std::string& method, const json& params = json::object()) {
    // A new number per request lets read_answer pick the matching answer.
    const int id = next_id++;
    host.send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    auto answer = host.read_answer(id);
    // ASSERT cannot be used in a function that returns a value. EXPECT records the failure, and
    // the return below avoids dereferencing an empty optional.
    EXPECT_TRUE(answer) << method;
    if (!answer) return json::object();
    EXPECT_EQ((*answer)["id"], id);
    return *answer;
  }
  json result(const std::string& method, const json& params = json::object()) {
    auto answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    // An error answer yields null here, after the failure has been recorded with the full answer
    // text.
    return answer.value("result", json());
  }
  // {code, errorCode, message} of an error answer.
  static std::tuple<std::int64_t, std::string, std::string> err(const json& answer) {
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    // The zero triple equals none of the expected errors and spares the lookups below from missing
    // members.
    if (!answer.contains("error")) return {0, "", ""};
    const auto& e = answer["error"];
    // e is const, so code, data and message must exist in an error answer; errorCode alone may be
    // absent and then reads as "".
    return {e["code"].get<std::int64_t>(), e["data"].value("errorCode", ""), e["message"].get<std::string>()};
  }
  // err() is kept apart from this so that answers already at hand, such as those of push(), can be
  // checked too.
  std::tuple<std::int64_t, std::string, std::string> error(const std::string& method, const json& params) {
    return err(call(method, params));
  }
  std::string new_session(const json& params = json::object()) {
    return result("session.create", params)["session"]["id"].get<std::string>();
  }
  // Messages share one createdAt, so a test cannot tell them apart by time; the IDs and texts have
  // to do that.
  void append(const std::string& session, const std::string& id, const std::string& role, const std::string& text) {
    result("session.appendMessage",
           {{"sessionId", session},
            {"message", {{"id", id}, {"role", role}, {"content", text}, {"createdAt", "2024-05-01T09:00:00.000Z"}}}});
  }
  // Starts from a complete valid request. update() then overwrites members of the same name, so
  // {"inputHash", "other"} replaces "h", and adds new ones such as idempotencyKey. The whole
  // answer is returned because callers check successes and refusals alike.
  json push(const std::string& session, const json& extra = json::object()) {
    json params{{"sessionId", session}, {"principal", "user"}, {"inputHash", "h"}, {"content", "c"},
                {"permissionMode", "ask"}};
    params.update(extra);
    return call("session.queuePush", params);
  }
};

using Err = std::tuple<std::int64_t, std::string, std::string>;

// The steps depend on the queue's fill level: it is filled to eight entries, probed while full,
// and then loses one entry and gains another before the ordering checks.
TEST_F(SideData, QueueLimitsAndIdempotency) {
  const auto s = new_session();
  auto first = push(s, {{"idempotencyKey", "k"}});
  ASSERT_TRUE(first.contains("result")) << first.dump();
  EXPECT_EQ(first["result"]["entry"]["position"], 1);
  // Seven more after the first make eight, the most the queue takes; the ninth push below is
  // refused.
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(push(s).contains("result"));
  EXPECT_EQ(err(push(s)), (Err{1008, "AGENT_BUSY", "QUEUE_FULL"}));
  // The queue is still full, so a known idempotency key must be looked up before the limit is
  // checked. The repeat returns the first entry and adds nothing.
  EXPECT_EQ(push(s, {{"idempotencyKey", "k"}})["result"], first["result"]);
  // The same key with another inputHash is a different request, hence a conflict rather than the
  // stored entry.
  EXPECT_EQ(err(push(s, {{"idempotencyKey", "k"}, {"inputHash", "other"}})),
            (Err{1008, "IDEMPOTENCY_CONFLICT", "IDEMPOTENCY_CONFLICT"}));
  EXPECT_EQ(err(push("ghost")), (Err{1007, "SESSION_NOT_FOUND", "session not found: ghost"}));
  // A callId of blanks counts as invalid. As the queue is full at this point, the answer also
  // shows that the metadata is checked before the limit.
  EXPECT_EQ(err(push(s, {{"voiceOrigin", {{"callId", " "}, {"operationId", "o"}}}, {"userMessageId", "u"}})),
            (Err{1002, "INVALID_ARGUMENT", "INVALID_ARGUMENT: invalid voice-origin queue metadata"}));
  // push() would fill in permissionMode, so this request is built by hand to leave it out.
  EXPECT_EQ(error("session.queuePush", {{"sessionId", s}, {"principal", "p"}, {"inputHash", "h"}, {"content", "c"}}),
            (Err{1002, "INVALID_PARAMS", "missing field `permissionMode`"}));

  const auto id = first["result"]["entry"]["id"];
  EXPECT_EQ(result("session.queueRemove", {{"id", id}}), json({{"removed", true}}));
  // Removing an entry that is gone is reported as false, not as an error.
  EXPECT_EQ(result("session.queueRemove", {{"id", id}}), json({{"removed", false}}));
  auto next = push(s);
  // Positions 1 to 8 were handed out and 1 was freed. The new entry gets 9, so a freed position is
  // not used again.
  EXPECT_EQ(next["result"]["entry"]["position"], 9);
  // This local hides the fixture's request counter of the same name in the test body; call() still
  // uses the member.
  const auto next_id = next["result"]["entry"]["id"];

  EXPECT_EQ(result("session.queuePrioritize", {{"id", next_id}})["entry"]["priority"], 1);
  // Prioritizing is not repeatable: the second request for the same entry is a conflict and does
  // not raise the priority further.
  EXPECT_EQ(error("session.queuePrioritize", {{"id", next_id}}), (Err{1008, "CONFLICT", "ALREADY_PRIORITIZED"}));
  EXPECT_EQ(error("session.queuePrioritize", {{"id", "nope"}}), (Err{1007, "NOT_FOUND", "queue entry not found"}));
  auto listed = result("session.queueList", {{"sessionId", s}})["entries"];
  // Seven old entries and the new one. The size is asserted because the lines below index into the
  // list.
  ASSERT_EQ(listed.size(), 8u);
  // Priority goes before position, so the entry at position 9 is listed ahead of the older ones.
  EXPECT_EQ(listed[0]["id"], next_id);
  // A session ID that is not a string raises no error and does not narrow the list, so the same
  // eight entries come back.
  EXPECT_EQ(result("session.queueList", {{"sessionId", 5}})["entries"].size(), 8u);

  // Directions are matched by exact case.
  EXPECT_EQ(error("session.queueReorder", {{"id", listed[1]["id"]}, {"direction", "Up"}}),
            (Err{1002, "INVALID_PARAMS", "unknown direction: Up"}));
  EXPECT_EQ(error("session.queueReorder", {{"direction", "up"}}), (Err{1002, "INVALID_PARAMS", "id required"}));
  // listed[1] is the first entry without priority. It cannot move up past the prioritized one,
  // which is answered with false, but it can swap with the entry below it.
  EXPECT_EQ(result("session.queueReorder", {{"id", listed[1]["id"]}, {"direction", "up"}}), json({{"moved", false}}));
  EXPECT_EQ(result("session.queueReorder", {{"id", listed[1]["id"]}, {"direction", "down"}}), json({{"moved", true}}));
}

TEST_F(SideData, ChangeSetsAndTurnStatesOfATurn) {
  const auto s = new_session();
  // A fractional limit is tolerated, and a session without changes gives an empty list.
  EXPECT_EQ(result("session.changeSets", {{"sessionId", s}, {"limit", 2.5}}), json({{"changeSets", json::array()}}));
  EXPECT_EQ(error("session.changeSets", json::object()), (Err{1002, "INVALID_PARAMS", "sessionId required"}));
  const auto turn = result("session.beginTurn", {{"sessionId", s}})["turnId"];
  EXPECT_EQ(result("session.changeSetPreview", {{"sessionId", s}, {"turnId", turn}}),
            json({{"preview", {{"turnId", turn}, {"canUndo", false}, {"files", json::array()}}}}));
  // Undoing a turn that changed no files is a normal outcome with its own status, not an error.
  EXPECT_EQ(result("session.changeSetUndo", {{"sessionId", s}, {"turnId", turn}})["outcome"]["status"], "empty");
  EXPECT_EQ(error("session.changeSetPreview", {{"sessionId", "ghost"}, {"turnId", turn}}),
            (Err{1007, "SESSION_NOT_FOUND", "session not found"}));
  EXPECT_EQ(error("session.changeSetUndo", {{"sessionId", s}}), (Err{1002, "INVALID_PARAMS", "turnId required"}));

  // Ending the turn adds a revision instead of overwriting the first, so the history holds
  // "running" as revision 1 and the end state as revision 2.
  result("session.endTurn", {{"turnId", turn}, {"status", "completed"}});
  auto states = result("session.turnStates", {{"turnId", turn}});
  ASSERT_EQ(states["revisions"].size(), 2u) << states.dump();
  EXPECT_EQ(states["revisions"][0]["status"], "running");
  // The member is left out while there is no error, rather than sent as null.
  EXPECT_FALSE(states["revisions"][0].contains("errorCode"));
  EXPECT_EQ(states["revisions"][1]["revision"], 2);
  // An unknown turn gives an empty history here, whereas the change set preview above refuses an
  // unknown session.
  EXPECT_EQ(result("session.turnStates", {{"turnId", "nope"}}),
            json({{"turnId", "nope"}, {"revisions", json::array()}}));
}

TEST_F(SideData, ChecklistArtifactsAndVoiceRecovery) {
  const auto s = new_session();
  // A session whose checklist was not written yet reads as revision 0 with a zero time, so a
  // caller needs no special case for it.
  EXPECT_EQ(result("todos.get", {{"sessionId", s}}),
            json({{"revision", 0}, {"sessionId", s}, {"todos", json::array()}, {"updatedAt", 0}}));
  EXPECT_EQ(error("todos.get", {{"sessionId", "  "}}), (Err{1002, "INVALID_ARGUMENT", "sessionId required"}));
  EXPECT_EQ(error("todos.get", json::object()), (Err{1002, "INVALID_ARGUMENT", "sessionId required"}));
  // No session with this ID was created, yet the answer is not "session not found": the prefix is
  // refused before the session is looked up.
  EXPECT_EQ(error("todos.get", {{"sessionId", "native-kiv:1"}}),
            (Err{1002, "INVALID_ARGUMENT", "native Kiv sessions keep no Desktop checklist"}));
  EXPECT_EQ(error("todos.get", {{"sessionId", "ghost"}}), (Err{1007, "NOT_FOUND", "session not found"}));
  EXPECT_EQ(result("artifacts.list", {{"sessionId", 7}, {"limit", "x"}}), json({{"artifacts", json::array()}}));

  EXPECT_TRUE(result("realtimeVoice.recovery.get").is_null());
  EXPECT_EQ(error("realtimeVoice.recovery.set", json::object()), (Err{1002, "INVALID_PARAMS", "value required"}));
  EXPECT_EQ(result("realtimeVoice.recovery.set", {{"value", {{"a", 1}}}}), json({{"ok", true}}));
  EXPECT_EQ(result("realtimeVoice.recovery.get"), json({{"a", 1}}));
  EXPECT_EQ(result("realtimeVoice.recovery.clear"), json({{"ok", true}}));
  // Clearing an already empty record succeeds again, so a caller may repeat it.
  EXPECT_EQ(result("realtimeVoice.recovery.clear"), json({{"ok", true}}));
  EXPECT_TRUE(result("realtimeVoice.recovery.get").is_null());
}

TEST_F(SideData, SessionSearchAndContext) {
  // Comparing the dumped text also pins that nextOffset is present as null. A blank query finds
  // nothing and is not an error.
  EXPECT_EQ(result("search.sessions", {{"query", "   "}}).dump(), R"({"hits":[],"nextOffset":null})");
  // The limit is inclusive: 501 characters are refused and 500, just below, are searched.
  EXPECT_EQ(error("search.sessions", {{"query", std::string(501, 'q')}}),
            (Err{1001, "INVALID_ARGUMENT", "query exceeds 500 characters"}));
  EXPECT_EQ(result("search.sessions", {{"query", std::string(500, 'q')}})["hits"], json::array());

  const auto s = new_session({{"title", "Travel"}});
  // Odd numbers are user messages and even ones assistant messages, so m1, m3 and m5 come from the
  // user.
  for (int i = 1; i <= 5; ++i)
    append(s, fmt::format("m{}", i), i % 2 ? "user" : "assistant", fmt::format("Message {} about Paris.", i));
  // Matching ignores case. The five matching messages fall under a single hit for their session,
  // which counts all five but carries two matches.
  auto page = result("search.sessions", {{"query", "PARIS"}});
  ASSERT_EQ(page["hits"].size(), 1u) << page.dump();
  EXPECT_EQ(page["hits"][0]["messageCount"], 5);
  EXPECT_EQ(page["hits"][0]["matches"].size(), 2u);
  EXPECT_EQ(page["hits"][0]["session"]["id"], s);
  // The query is a part of the title "Travel" and occurs in no message, so the hit has to come
  // from the session's metadata.
  EXPECT_EQ(result("search.sessions", {{"query", "trav"}})["hits"][0]["metadataMatch"], true);
  // A NUL is matched as text by the session search and refused by the message search.
  EXPECT_EQ(result("search.sessions", {{"query", std::string("Paris\0", 6)}})["hits"], json::array());
  // The explicit length keeps the NUL and the text behind it; built from the literal alone, the
  // string would end at "Par".
  EXPECT_EQ(error("search.query", {{"query", std::string("Par\0is", 6)}}),
            (Err{1002, "INVALID_PARAMS", "query contains a NUL character"}));
  auto hits = result("search.query", {{"query", "paris"}})["hits"];
  ASSERT_EQ(hits.size(), 5u);
  for (const auto& hit : hits) {
    // Cutting the "m" off the message ID gives the number in its text, so the check does not
    // depend on the order of the hits. For m3, "Message 3 about Paris." loses "Mess" to the
    // ellipsis and leaves "age 3 about Paris." behind it.
    const std::string n = hit["messageId"].get<std::string>().substr(1);
    EXPECT_EQ(hit["snippet"], "\u2026age " + n + " about Paris.");
  }

  // m3 is the middle of five messages, so the window holds the whole session, m3 sits at index 2,
  // and its neighbours are the nearest matches.
  auto around = result("search.context", {{"sessionId", s}, {"messageId", "m3"}, {"query", "paris"}});
  EXPECT_EQ(around["messages"].size(), 5u);
  EXPECT_EQ(around["previousMatchId"], "m2");
  EXPECT_EQ(around["nextMatchId"], "m4");
  EXPECT_EQ(around["messages"][2]["content"], "Message 3 about Paris.");
  // m5 is the last message and is not part of its own "after" page, so the page is empty. Without
  // a query there are no matches to step to, and both match IDs are null.
  auto after = result("search.context", {{"sessionId", s}, {"messageId", "m5"}, {"direction", "after"}});
  EXPECT_EQ(after, json({{"hasMoreAfter", false},
                         {"hasMoreBefore", true},
                         {"messages", json::array()},
                         {"nextMatchId", nullptr},
                         {"previousMatchId", nullptr}}));
  EXPECT_EQ(error("search.context", {{"sessionId", s}, {"messageId", "m1"}, {"direction", "Around"}}),
            (Err{1001, "INVALID_ARGUMENT", "invalid search context"}));
  EXPECT_EQ(error("search.context", {{"sessionId", s}, {"messageId", "nope"}}),
            (Err{1007, "NOT_FOUND", "message not found"}));
}

TEST_F(SideData, SideChatLifecycle) {
  const auto owner = new_session();
  const auto side = new_session();
  EXPECT_EQ(error("sideChat.register", {{"sideChatId", side}, {"ownerSessionId", owner}}),
            (Err{1002, "INVALID_PARAMS", "anchorMessageId required"}));
  // A session cannot be its own side chat. The code alone is compared here, so the wording of the
  // message is left open.
  EXPECT_EQ(std::get<0>(error("sideChat.register", {{"sideChatId", owner}, {"ownerSessionId", owner},
                                                     {"anchorMessageId", "m"}})),
            1002);
  // expiresAt is compared with this as wall-clock milliseconds since the epoch, which is why
  // system_clock is used and not a steady clock.
  auto wall_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The times taken around the request bracket the moment the host handled it, so the check needs
  // no tolerance for a slow machine.
  const std::int64_t before = wall_ms();
  auto item = result("sideChat.register",
                     {{"sideChatId", side}, {"ownerSessionId", owner}, {"anchorMessageId", "m"}, {"ttlMs", 1000},
                      {"title", "   "}})["item"];
  const std::int64_t after = wall_ms();
  // A title of blanks is replaced by a numbered default.
  EXPECT_EQ(item["title"], "Side chat 1");
  // A time to live below the floor is raised to a minute from when the request was handled.
  const auto expires = item["expiresAt"].get<std::int64_t>();
  EXPECT_GE(expires, before + 60'000);
  EXPECT_LE(expires, after + 60'000);
  EXPECT_EQ(std::get<0>(error("sideChat.register",
                              {{"sideChatId", side}, {"ownerSessionId", owner}, {"anchorMessageId", "m"}})),
            1000);

  auto consumed = result("sideChat.consumePrompt", {{"sideChatId", side}});
  EXPECT_EQ(consumed["injected"], true);
  // The prompt is handed out once. A second request is answered without an error, but with nothing
  // to inject.
  EXPECT_EQ(result("sideChat.consumePrompt", {{"sideChatId", side}}), json({{"injected", false}, {"item", nullptr}}));
  EXPECT_EQ(result("sideChat.expire", {{"sideChatId", side}})["item"]["lifecycleState"], "expired");
  EXPECT_EQ(error("sideChat.touch", {{"sideChatId", side}}),
            (Err{1007, "SIDE_CHAT_NOT_ACTIVE", "side chat is not active"}));
  // The side chat is expired but not yet closed, so it is still listed; the text "no" in place of
  // a boolean raises no error.
  EXPECT_EQ(result("sideChat.list", {{"ownerSessionId", owner}, {"includeClosed", "no"}})["items"].size(), 1u);

  // The close only touches a side chat of the owner it names.
  const auto stranger = new_session();
  EXPECT_EQ(std::get<0>(error("sideChat.close", {{"sideChatId", side}, {"ownerSessionId", stranger}})), 1002);
  // stranger is an ordinary session. Closing a side chat removes its session, as seen further
  // down, so the next check makes sure this one was left alone.
  EXPECT_EQ(result("sideChat.close", {{"sideChatId", stranger}, {"ownerSessionId", owner}}), json({{"item", nullptr}}));
  EXPECT_FALSE(result("session.get", {{"id", stranger}})["session"].is_null());

  EXPECT_EQ(result("sideChat.cleanupExpired", {{"ownerSessionId", owner}}),
            json({{"closedSideChatIds", json::array({side})}}));
  // Cleanup closes the side chat and removes its session, while the side chat record stays
  // readable with the reason for the close.
  auto closed = result("sideChat.get", {{"sideChatId", side}})["item"];
  EXPECT_EQ(closed["lifecycleState"], "closed");
  EXPECT_EQ(closed["closeReason"], "manual_cleanup");
  EXPECT_TRUE(result("session.get", {{"id", side}})["session"].is_null());
  auto again = result("sideChat.close", {{"sideChatId", side}, {"ownerSessionId", owner}, {"reason", "user_closed"}});
  // Closing again returns the stored record unchanged: closeReason stays "manual_cleanup",
  // although this request gave "user_closed".
  EXPECT_EQ(again["item"], closed);
  EXPECT_EQ(result("sideChat.list", {{"ownerSessionId", owner}, {"includeClosed", false}})["items"], json::array());
  EXPECT_EQ(result("sideChat.cleanupExpired", {{"ownerSessionId", owner}}),
            json({{"closedSideChatIds", json::array()}}));
  EXPECT_EQ(result("sideChat.sweep"), json({{"expiredSideChats", json::array()}}));
}

// Side chat ids are taken as given, except an empty one and one that could name another file.
TEST_F(SideData, SideChatIdsThatNameAFileAreRefusedOthersAreTakenAsGiven) {
  // An arm is a method and the ID member under test, with rest holding the other members the
  // request needs. register and close appear twice because they take two IDs.
  const struct {
    const char* method;
    const char* id_member;
    json rest;
  } arms[] = {
      {"sideChat.register", "sideChatId", {{"ownerSessionId", "owner"}, {"anchorMessageId", "m1"}}},
      {"sideChat.register", "ownerSessionId", {{"sideChatId", "side"}, {"anchorMessageId", "m1"}}},
      {"sideChat.get", "sideChatId", json::object()},
      {"sideChat.list", "ownerSessionId", json::object()},
      {"sideChat.touch", "sideChatId", json::object()},
      {"sideChat.consumePrompt", "sideChatId", json::object()},
      {"sideChat.expire", "sideChatId", json::object()},
      {"sideChat.unavailable", "sideChatId", json::object()},
      {"sideChat.markCleanupStarted", "sideChatId", json::object()},
      {"sideChat.markCleanupFailed", "sideChatId", json::object()},
      {"sideChat.close", "sideChatId", {{"ownerSessionId", "owner"}}},
      {"sideChat.close", "ownerSessionId", {{"sideChatId", "side"}}},
      {"sideChat.cleanupExpired", "ownerSessionId", json::object()},
  };
  // Covers both path separators, the two dot names, and a NUL and a newline as control characters.
  // The length 3 keeps the NUL inside the string.
  const std::vector<std::string> bad_ids = {"../evil", "a/b", "a\\b", "..", ".", std::string("a\0b", 3), "a\nb"};
  for (const auto& arm : arms) {
    json params = arm.rest;
    params[arm.id_member] = "";
    EXPECT_EQ(error(arm.method, params), (Err{1002, "INVALID_PARAMS", std::string(arm.id_member) + " must not be empty"}))
        << arm.method;
    for (const std::string& bad : bad_ids) {
      params[arm.id_member] = bad;
      const auto [code, error_code, message] = error(arm.method, params);
      EXPECT_EQ(code, 1002) << arm.method << " " << bad;
      EXPECT_EQ(error_code, "INVALID_PARAMS");
      // The message quotes the bad ID in its middle, so the fixed start and end are compared
      // separately.
      EXPECT_TRUE(message.starts_with(std::string(arm.id_member) + " \"")) << message;
      EXPECT_TRUE(message.ends_with("must not hold a path separator or a control character, nor be \".\" or \"..\""))
          << message;
    }
  }
  // Nothing was registered by any of them.
  EXPECT_EQ(result("sideChat.listOpen"), json({{"items", json::array()}}));

  const auto owner = new_session();
  // Near misses that must pass: a space, an inner dot, 300 characters, UTF-8 bytes outside ASCII,
  // and "..a", which begins like ".." but is not equal to it. No sessions exist under these names.
  const std::vector<std::string> odd_ids = {"a b", "x.y", std::string(300, 'a'), "\xc3\xa9t\xc3\xa9", "..a"};
  for (const std::string& odd : odd_ids) {
    EXPECT_EQ(result("sideChat.register", {{"sideChatId", odd}, {"ownerSessionId", owner}, {"anchorMessageId", "m"}})
                  ["item"]["sideChatId"],
              odd);
    EXPECT_EQ(result("sideChat.consumePrompt", {{"sideChatId", odd}})["injected"], true);
    EXPECT_EQ(result("sideChat.close", {{"sideChatId", odd}, {"ownerSessionId", owner}})["item"]["lifecycleState"],
              "closed");
  }
  // The five were closed in the loop and are still listed, since leaving out includeClosed does
  // not hide closed ones.
  EXPECT_EQ(result("sideChat.list", {{"ownerSessionId", owner}})["items"].size(), 5u);
}

}  // namespace
}  // namespace host::test
