/*
 * Drives the life of a side chat against a test database: creation under an owner, prompt, expiry,
 * closing, cleanup and the merge of its artifacts into the owner's. The store calls report on two
 * levels: the outer result says whether the call worked, and the value inside says whether a row
 * was found or changed. Many checks therefore dereference first, and a missing or extra star
 * changes what is tested. Raw SQL sets timestamps where the order or the deadline must not depend
 * on the clock.
 */
#include <gtest/gtest.h>

#include "domain/side_chats/side_chats.hpp"
#include "domain/turn_queue/db_fixture.hpp"

namespace host::test {
namespace {

namespace sc = side_chats;

class SideChats : public DbFixture {
 protected:
  sc::SideChatRecord create(const std::string& id, const std::optional<std::string>& title = std::nullopt,
                            std::int64_t expires = 0) {
    // A failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The blank record then lets the test run on without reading an error as a value.
    auto r = sc::create_side_chat(db, id, "owner", "m1", title, expires);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : sc::SideChatRecord{};
  }
};

TEST(SideChatTtl, HeldBetweenAMinuteAndADay) {
  // Values are milliseconds. 1000 and -5 are raised to one minute, 1'000'000'000 is cut to one
  // day, and a missing value means one hour.
  EXPECT_EQ(sc::effective_ttl(1000), 60'000);
  EXPECT_EQ(sc::effective_ttl(-5), 60'000);
  EXPECT_EQ(sc::effective_ttl(1'000'000'000), 86'400'000);
  EXPECT_EQ(sc::effective_ttl(std::nullopt), 3'600'000);
  EXPECT_EQ(sc::effective_ttl(120'000), 120'000);
}

TEST_F(SideChats, OrdinalsAndTitles) {
  auto first = create("a", "   ");
  EXPECT_EQ(first.label_ordinal, 1);
  EXPECT_EQ(first.title, "Side chat 1");
  EXPECT_EQ(first.lifecycle_state, "active");
  ASSERT_TRUE(sc::close_side_chat(db, "a", "user_closed"));
  // Closing "a" does not free its ordinal, so this chat gets 2 although it is the only open one.
  auto second = create("b", "  Word  ");
  EXPECT_EQ(second.label_ordinal, 2);
  EXPECT_EQ(second.title, "Word");
  EXPECT_FALSE(sc::create_side_chat(db, "b", "owner", "m2", std::nullopt, 0));
  // The refused duplicate must leave the first row untouched.
  EXPECT_EQ(sc::get_side_chat(db, "b")->value(), second);
  auto json = sc::serialize_side_chat(second);
  EXPECT_EQ(json.size(), 16u);
  EXPECT_TRUE(json["closedAt"].is_null());
  EXPECT_EQ(json["hasStarted"], false);
}

TEST_F(SideChats, GuardedChangesHappenOnce) {
  create("a");
  auto consumed = sc::mark_prompt_injected(db, "a");
  ASSERT_TRUE(consumed && *consumed);
  EXPECT_TRUE((*consumed)->has_started);
  // The call itself succeeds, but the inner value is empty because the prompt was already marked.
  EXPECT_FALSE(*sc::mark_prompt_injected(db, "a"));
  EXPECT_TRUE(*sc::touch_side_chat(db, "a", 99));
  EXPECT_TRUE(*sc::expire_side_chat(db, "a"));
  EXPECT_FALSE(*sc::expire_side_chat(db, "a"));
  EXPECT_FALSE(*sc::touch_side_chat(db, "a", 99));
  EXPECT_EQ((*sc::mark_side_chat_unavailable(db, "a"))->lifecycle_state, "unavailable");
  auto closed = sc::close_side_chat(db, "a", "idle_timeout");
  EXPECT_EQ((*closed)->close_reason, "idle_timeout");
  auto again = sc::close_side_chat(db, "a", "user_closed");
  // A second close returns the stored record, so the first reason stays.
  EXPECT_EQ(**again, **closed);
  EXPECT_EQ((*sc::mark_side_chat_unavailable(db, "a"))->lifecycle_state, "closed");
  // An unknown chat gives an empty value even with a bad reason. For the existing chat "c" below,
  // the same reason makes the call itself fail.
  EXPECT_FALSE(sc::close_side_chat(db, "b", "no_such_reason").value());
  create("c");
  EXPECT_FALSE(sc::close_side_chat(db, "c", "no_such_reason"));
  EXPECT_FALSE(*sc::get_side_chat(db, "ghost"));
}

TEST_F(SideChats, SweepExpiresStartedOverdueChatsAndResetsCleanups) {
  create("started", std::nullopt, 1);
  create("idle", std::nullopt, 1);
  create("later", std::nullopt, 1LL << 60);
  ASSERT_TRUE(sc::mark_prompt_injected(db, "started"));
  ASSERT_TRUE(sc::mark_prompt_injected(db, "later"));
  // Set again after the prompt was marked, so the deadline is past whatever marking did to it.
  // "idle" is overdue too, but it never got a prompt and stays active.
  run("UPDATE side_chats SET expires_at = 1 WHERE side_chat_id = 'started'");
  ASSERT_TRUE(sc::mark_cleanup_started(db, "idle"));
  ASSERT_TRUE(sc::mark_cleanup_failed(db, "later", "boom"));
  auto expired = sc::expire_due_side_chats(db);
  ASSERT_TRUE(expired);
  ASSERT_EQ(expired->size(), 1u);
  EXPECT_EQ((*expired)[0].side_chat_id, "started");
  auto idle = *sc::get_side_chat(db, "idle");
  EXPECT_EQ(idle->lifecycle_state, "active");
  // The sweep resets a cleanup that was started, while the recorded failure on "later" is kept.
  EXPECT_EQ(idle->cleanup_state, "none");
  EXPECT_EQ((*sc::get_side_chat(db, "later"))->cleanup_failure_code, "boom");
  EXPECT_EQ(*sc::list_expired_side_chats(db, "owner"), (std::vector<std::string>{"started"}));
}

TEST_F(SideChats, ListsAndArtifactMerge) {
  create("a");
  create("b");
  run("UPDATE side_chats SET last_activity_at = 5 WHERE side_chat_id = 'a'");
  ASSERT_TRUE(sc::close_side_chat(db, "b", "user_closed"));
  // Written after the close so that closing cannot disturb it. With activity 5 against 1, "a" must
  // be listed first.
  run("UPDATE side_chats SET last_activity_at = 1 WHERE side_chat_id = 'b'");
  EXPECT_EQ(sc::list_owner_side_chats(db, "owner", true)->size(), 2u);
  EXPECT_EQ(sc::list_owner_side_chats(db, "owner", true)->front().side_chat_id, "a");
  EXPECT_EQ(sc::list_owner_side_chats(db, "owner", false)->size(), 1u);
  EXPECT_EQ(sc::list_open_side_chats(db)->size(), 1u);

  add_session("owner");
  add_session("a");
  run("INSERT INTO artifacts VALUES ('owner', 'same.txt', 'edit', 'owner-turn', 100)");
  run("INSERT INTO artifacts VALUES ('a', 'same.txt', 'write', NULL, 50)");
  run("INSERT INTO artifacts VALUES ('a', 'own.txt', 'write', 'side-turn', 70)");
  ASSERT_TRUE(sc::merge_artifacts_into_owner(db, "a", "owner"));
  // On a shared path the merged row has op write, the later time, 100 over 50, and the owner's
  // turn, since the side row has none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE session_id = 'owner' AND path = 'same.txt' AND op = 'write' "
                  "AND turn_id = 'owner-turn' AND updated_at = 100"),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE session_id = 'owner' AND path = 'own.txt' "
                  "AND turn_id = 'side-turn'"),
            1);
  // The merge copies, so the side chat keeps both of its rows.
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE session_id = 'a'"), 2);
}

}  // namespace
}  // namespace host::test
