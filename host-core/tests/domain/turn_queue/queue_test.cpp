/*
 * Exercises the turn queue against a real database: pushing, listing, prioritising, moving and
 * removing entries, and then the decoding and encoding of its records. The queue tests share a
 * fixture that adds sessions s1 and s2 first, since a push to an unknown session is refused. Most
 * checks push entries, change them through one queue call and compare the listed ids or positions
 * with the expected order. Where the stored form matters, the tests read or damage the columns
 * directly with SQL. The two record tests at the end need no database.
 */
#include <gtest/gtest.h>

#include "domain/turn_queue/db_fixture.hpp"
#include "domain/turn_queue/queue.hpp"

namespace host::test {
namespace {

using records::QueuedTurnInput;
namespace q = turn_queue;

QueuedTurnInput input(const std::string& session, const std::string& hash = "h") {
  QueuedTurnInput in;
  in.sessionId = session;
  in.principal = "user";
  in.inputHash = hash;
  in.content = "next step";
  in.permissionMode = "ask";
  return in;
}

class Queue : public DbFixture {
 protected:
  void SetUp() override {
    add_session("s1");
    add_session("s2");
  }
  // For pushes that should succeed. A refusal is recorded as a test failure and an empty entry is
  // returned, so tests that expect a refusal call q::push_entry themselves.
  records::QueuedTurnEntry push(const QueuedTurnInput& in) {
    auto e = q::push_entry(db, in);
    EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().message);
    return e ? *e : records::QueuedTurnEntry{};
  }
  std::vector<std::string> ids(const std::optional<std::string>& session = "s1") {
    auto list = q::list_entries(db, session);
    EXPECT_TRUE(list.has_value());
    std::vector<std::string> out;
    if (list)
      for (const auto& e : *list) out.push_back(e.id);
    return out;
  }
  // Positions of s1 in listing order, not sorted, so a prioritised entry's position can come
  // before smaller ones.
  std::vector<std::int64_t> positions() {
    std::vector<std::int64_t> out;
    auto list = q::list_entries(db, "s1");
    for (const auto& e : *list) out.push_back(e.position);
    return out;
  }
};

TEST_F(Queue, NinthPushIsRefusedAndStoresNothing) {
  // The first position is 1, and eight entries are the most a session holds.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(push(input("s1")).position, i);
  auto ninth = q::push_entry(db, input("s1"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message, "QUEUE_FULL");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_queue"), 8);
}

TEST_F(Queue, IdempotencyKeyScopesAndConflicts) {
  // The key is looked up together with session and principal. The input hash then decides between
  // a repeat, which returns the stored entry, and a conflict.
  auto keyed = input("s1", "hash-a");
  keyed.idempotencyKey = "k";
  auto first = push(keyed);
  // With the keyed entry this makes eight, so a ninth real insert would be refused.
  for (int i = 0; i < 7; ++i) push(input("s1"));

  // Found before the count, so the full queue does not matter; content is not compared.
  auto again = keyed;
  again.content = "something else";
  auto repeated = q::push_entry(db, again);
  ASSERT_TRUE(repeated) << repeated.error().message;
  EXPECT_EQ(*repeated, first);

  auto other_hash = keyed;
  other_hash.inputHash = "hash-b";
  EXPECT_EQ(q::push_entry(db, other_hash).error().message, "IDEMPOTENCY_CONFLICT");

  // The same key in s2 makes a new entry there. Changing the principal as well makes another one:
  // it gets position 2, where a repeat would have returned the entry at position 1.
  auto other_principal = keyed;
  other_principal.sessionId = "s2";
  EXPECT_NE(push(other_principal).id, first.id);
  other_principal.principal = "agent";
  EXPECT_EQ(push(other_principal).position, 2);

  // Removing the entry frees both its key and a place in the full queue. Positions 2 to 8 remain,
  // so the renewed entry gets 8 + 1 = 9 although only seven entries are left.
  ASSERT_TRUE(*q::remove_entry(db, first.id));
  auto renewed = push(keyed);
  EXPECT_NE(renewed.id, first.id);
  EXPECT_EQ(renewed.position, 9);
}

// A new entry gets the highest remaining position plus one. After 3 is removed the highest is 2,
// so 3 is handed out again. After 1 is removed, 2 and 3 remain and the next is 4; counting rows
// instead would give 3 a second time.
TEST_F(Queue, PositionsAreNeverRenumbered) {
  auto a = push(input("s1"));
  push(input("s1"));
  auto c = push(input("s1"));
  ASSERT_TRUE(*q::remove_entry(db, c.id));
  EXPECT_EQ(push(input("s1")).position, 3);
  ASSERT_TRUE(*q::remove_entry(db, a.id));
  EXPECT_EQ(push(input("s1")).position, 4);
  // An unknown id is a successful call that removed nothing, not an error.
  EXPECT_FALSE(*q::remove_entry(db, "nope"));
}

TEST_F(Queue, EntryIdIsKeptUnlessBlank) {
  auto blank = input("s1");
  blank.id = "   ";
  auto made = push(blank);
  // The text form of a version 4 UUID has 36 characters, with the version digit at index 14.
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_EQ(made.id[14], '4');
  // Spaces matter only for deciding whether the id is blank. An id with other content is stored
  // with its padding.
  auto padded = input("s1");
  padded.id = " mine ";
  EXPECT_EQ(push(padded).id, " mine ");
  EXPECT_EQ(ids().back(), " mine ");
}

TEST_F(Queue, PrioritisedEntriesLeadInTheOrderTheyWerePrioritised) {
  auto a = push(input("s1"));
  auto b = push(input("s1"));
  auto c = push(input("s1"));
  auto d = push(input("s1"));
  // The result has three outcomes: an error, success with the changed entry, or success with
  // nothing for an unknown id. Hence the double check before reading the priority.
  auto pc = q::prioritize_entry(db, c.id);
  ASSERT_TRUE(pc && *pc);
  EXPECT_EQ((*pc)->priority, 1);
  ASSERT_TRUE(*q::prioritize_entry(db, a.id));
  // c leads a because it was prioritised earlier, even though its position 3 is higher than a's 1.
  // The ordinary entries b and d follow by position.
  EXPECT_EQ(ids(), (std::vector<std::string>{c.id, a.id, b.id, d.id}));
  EXPECT_EQ(q::prioritize_entry(db, c.id).error().message, "ALREADY_PRIORITIZED");
  auto unknown = q::prioritize_entry(db, "nope");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

// A move swaps the positions of two ordinary entries. Prioritised entries are neither moved nor
// used as a partner.
TEST_F(Queue, ReorderSwapsWithTheNearestOrdinaryNeighbour) {
  std::vector<records::QueuedTurnEntry> e;
  for (int i = 0; i < 4; ++i) e.push_back(push(input("s1")));
  ASSERT_TRUE(*q::prioritize_entry(db, e[2].id));  // positions 1, 2, 4 stay ordinary
  struct Case {
    std::string id;
    bool down;
    bool moved;
  } cases[] = {
      {e[2].id, true, false},  // prioritised entries never move
      {e[0].id, false, false}, // first ordinary entry up
      {e[3].id, true, false},  // last ordinary entry down
      {"nope", true, false},
  };
  // None of these moves is an error; each returns false, and the order checked after the loop
  // shows that nothing changed.
  for (const auto& c : cases) {
    auto moved = q::move_entry(db, c.id, c.down);
    ASSERT_TRUE(moved);
    EXPECT_EQ(*moved, c.moved) << c.id;
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{e[2].id, e[0].id, e[1].id, e[3].id}));
  // e[1] at position 2 trades with e[3] at position 4. The listing is then e[2], e[0], e[3], e[1]
  // with positions 3, 1, 2, 4.
  ASSERT_TRUE(*q::move_entry(db, e[1].id, true));  // skips the prioritised entry at 3
  EXPECT_EQ(ids(), (std::vector<std::string>{e[2].id, e[0].id, e[3].id, e[1].id}));
  EXPECT_EQ(positions(), (std::vector<std::int64_t>{3, 1, 2, 4}));
  // Moving up finds the same partner across the gap, so the two moves cancel out.
  ASSERT_TRUE(*q::move_entry(db, e[1].id, false));
  EXPECT_EQ(ids(), (std::vector<std::string>{e[2].id, e[0].id, e[1].id, e[3].id}));
}

TEST_F(Queue, ListOfAllSessionsGroupsBySessionId) {
  // s2 is filled first so that insertion order and session order differ. Priority counts only
  // inside a session: a2 passes a1, and b1 still comes after both.
  auto b1 = push(input("s2"));
  auto a1 = push(input("s1"));
  auto a2 = push(input("s1"));
  ASSERT_TRUE(*q::prioritize_entry(db, a2.id));
  EXPECT_EQ(ids(std::nullopt), (std::vector<std::string>{a2.id, a1.id, b1.id}));
}

TEST_F(Queue, VoiceOriginLimits) {
  // 128 characters is the longest id accepted; 129 is refused for either id. Blank ids are refused
  // too, and a voice origin also needs a user message id that isn't blank.
  const std::string ok(128, 'x');
  struct Case {
    std::string call, operation;
    std::optional<std::string> user_message;
    bool accepted;
  } cases[] = {
      {ok, ok, "u1", true},
      {std::string(129, 'x'), ok, "u1", false},
      {ok, std::string(129, 'x'), "u1", false},
      {"  ", ok, "u1", false},
      {ok, "\t", "u1", false},
      {ok, ok, std::nullopt, false},
      {ok, ok, " ", false},
  };
  for (const auto& c : cases) {
    auto in = input("s1");
    in.voiceOrigin = records::VoiceOrigin{c.call, c.operation};
    in.userMessageId = c.user_message;
    auto pushed = q::push_entry(db, in);
    EXPECT_EQ(pushed.has_value(), c.accepted) << c.call.size() << "/" << c.operation.size();
    if (!pushed) {
      EXPECT_EQ(pushed.error().message, "INVALID_ARGUMENT: invalid voice-origin queue metadata");
    }
  }
  // Only the first case left a row, so the query below, which has no WHERE clause, reads that one.
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_queue"), 1);
  auto stored = db.query_row("SELECT voice_origin_json FROM turn_queue", [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*stored, R"({"callId":")" + ok + R"(","operationId":")" + ok + R"("})");
  EXPECT_EQ(q::list_entries(db, "s1")->front().voiceOrigin, (records::VoiceOrigin{ok, ok}));
}

TEST_F(Queue, UnknownSessionAndDeletedRows) {
  EXPECT_EQ(q::push_entry(db, input("ghost")).error().message, "session not found: ghost");
  run("UPDATE sessions SET deleted_at = 5 WHERE id = 's1'");
  push(input("s1"));  // a row marked deleted still counts
  // Removing the session row itself takes its queue entry along, without any call to remove_entry.
  run("DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_queue"), 0);
}

TEST_F(Queue, StoredColumnsAreReadBack) {
  auto in = input("s1");
  // An empty list is different from no attachments: it is stored as '[]' and read back as an empty
  // array.
  in.attachments = nlohmann::json::array();
  auto made = push(in);
  auto listed = q::list_entries(db, "s1")->front();
  EXPECT_EQ(listed, made);
  EXPECT_EQ(listed.attachments, nlohmann::json::array());
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_queue WHERE attachments_json = '[]'"), 1);

  // Damaged attachments only lose themselves; a damaged voice origin fails every read of the row.
  run("UPDATE turn_queue SET attachments_json = '{nope'");
  auto lost = q::list_entries(db, "s1");
  ASSERT_TRUE(lost);
  EXPECT_FALSE(lost->front().attachments);
  // The repeated key has to be noticed while the text is parsed, because a parsed JSON object
  // keeps one value for each key.
  run(R"(UPDATE turn_queue SET voice_origin_json = '{"callId":"a","callId":"b","operationId":"c"}')");
  auto broken = q::list_entries(db, std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("duplicate field `callId`"), std::string::npos) << broken.error().message;
  EXPECT_NE(broken.error().message.find("index: 13"), std::string::npos);
}

// Covers both accepted shapes: an object with named members and an array whose elements stand for
// the members in order.
TEST(QueueRecords, DecodingTheParams) {
  const nlohmann::json base{{"sessionId", "s"}, {"principal", "p"}, {"inputHash", "h"}};
  // Merges extra members into a copy, so base stays the same for the next case.
  auto with = [&base](const nlohmann::json& extra) {
    nlohmann::json out = base;
    out.update(extra);
    return out;
  };
  struct Case {
    nlohmann::json params;
    std::string error;  // empty: decodes
  } cases[] = {
      {base, "missing field `content`"},
      {with({{"content", "c"}}), "missing field `permissionMode`"},
      {with({{"content", "c"}, {"permissionMode", "ask"}, {"extra", 1}}), ""},
      {with(
           {{"content", "c"}, {"permissionMode", "ask"}, {"voiceOrigin", {{"callId", "a"}, {"operationId", "b"}, {"x", 1}}}}),
       "unknown field `x`"},
      {nlohmann::json::array({nullptr, "s", "p", nullptr, "h", "c", nullptr, nullptr, nullptr, nullptr}),
       "invalid length 10, expected struct QueuedTurnInput with 11 elements"},
      {nlohmann::json::array({nullptr, "s", "p", nullptr, "h", "c", nullptr, nullptr, nullptr, nullptr, "ask", 1}),
       "invalid length 12, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto decoded = q::deserialize_queued_turn_input(c.params);
    if (c.error.empty()) {
      EXPECT_TRUE(decoded) << c.params.dump();
    } else {
      ASSERT_FALSE(decoded) << c.params.dump();
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
  }
  // The array form gives callId first and operationId second.
  auto voice = q::deserialize_voice_origin(nlohmann::json::array({"call", "op"}));
  ASSERT_TRUE(voice);
  EXPECT_EQ(*voice, (records::VoiceOrigin{"call", "op"}));
}

TEST(QueueRecords, MinimalEntryWritesOnlyItsSetMembers) {
  records::QueuedTurnEntry e;
  e.id = "e";
  e.sessionId = "s";
  e.principal = "p";
  e.inputHash = "h";
  e.content = "c";
  e.permissionMode = "ask";
  e.position = 1;
  e.createdAt = "2024-01-01T00:00:00.000Z";
  // Unset members such as attachments and voiceOrigin are left out, not written as null. The
  // expected text has its keys in alphabetical order, not in the order of assignment.
  EXPECT_EQ(q::serialize_queue_entry(e).dump(),
            R"({"content":"c","createdAt":"2024-01-01T00:00:00.000Z","id":"e","inputHash":"h",)"
            R"("permissionMode":"ask","position":1,"principal":"p","sessionId":"s"})");
}

}  // namespace
}  // namespace host::test
