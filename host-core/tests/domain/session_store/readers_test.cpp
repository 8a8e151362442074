/*
 * Checks the small row readers behind sessions, above all how each one reports that nothing was
 * found: as an empty value, as false, or as a no-rows error that callers recognise with
 * is_no_rows. Rows are seeded by SQL through the fixture, and the list view helpers are tested on
 * plain records without a database.
 */
#include "fixture.hpp"
#include "domain/sessions/readers.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions::test {
namespace {

class Readers : public StoreTest {};

TEST_F(Readers, MissingRowsAreTheirOwnFailure) {
  add_session("s");
  add_session("gone", ", deleted_at, provider_id", ", 1, 'p'");
  auto bumped = db::sessions_table::bump_last_seq(conn, "nope", 5);
  ASSERT_TRUE(bumped) << bumped.error().message;
  EXPECT_FALSE(*bumped);
  // The new sequence number is returned, counting up from 0, and the last argument becomes
  // updated_at, hence 43 after the second call.
  EXPECT_EQ(*db::sessions_table::bump_last_seq(conn, "s", 42), 1);
  EXPECT_EQ(*db::sessions_table::bump_last_seq(conn, "s", 43), 2);
  EXPECT_EQ(scalar("SELECT updated_at FROM sessions WHERE id = 's'"), 43);

  // The title reader skips deleted rows and fails with no rows, while query_session_exists still
  // sees them.
  auto deleted = query_session_title_model(conn, "gone");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(is_no_rows(deleted.error()));
  auto live = query_session_title_model(conn, "s");
  ASSERT_TRUE(live);
  EXPECT_FALSE(live->providerId || live->modelId);
  EXPECT_TRUE(*query_session_exists(conn, "gone"));
  EXPECT_FALSE(*query_live_session_exists(conn, "gone"));
  EXPECT_TRUE(is_no_rows(query_running_turn_id(conn, "s").error()));

  // The index starts at 1 without revisions and is 4 once 1 to 3 are stored.
  EXPECT_EQ(*query_next_revision_index(conn, "s", "u1"), 1);
  for (int i = 1; i <= 3; ++i)
    exec("INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, created_at) "
         "VALUES ('r" + std::to_string(i) + "', 's', 'u1', " + std::to_string(i) + ", 0)");
  EXPECT_EQ(*query_next_revision_index(conn, "s", "u1"), 4);
  EXPECT_EQ(*query_revision_count(conn, "s", "u1"), 3);
}

// Message b is a user message like a, but it belongs to the running turn, so it is refused along
// with the reply c. An unknown id is plain false.
TEST_F(Readers, AnchorIsValidOnlyBeforeTheRunningTurn) {
  add_session("s");
  exec("INSERT INTO turns (id, session_id, status, started_at) VALUES ('done', 's', 'completed', 0), "
       "('live', 's', 'running', 0)");
  exec("INSERT INTO messages (id, session_id, seq, role, turn_id, created_at) VALUES "
       "('a', 's', 0, 'user', 'done', 0), ('b', 's', 1, 'user', 'live', 0), ('c', 's', 2, 'assistant', 'live', 0)");
  EXPECT_TRUE(*query_anchor_message_valid(conn, "s", "a"));
  EXPECT_FALSE(*query_anchor_message_valid(conn, "s", "b"));
  EXPECT_FALSE(*query_anchor_message_valid(conn, "s", "c"));
  EXPECT_FALSE(*query_anchor_message_valid(conn, "s", "zzz"));
}

TEST(ReaderHelpers, ListViewsAndUsageMembers) {
  records::SessionSummary a, b;
  a.id = "a";
  b.id = "b";
  b.execution = records::SessionExecution::host("box", "/srv/proj");
  // The second argument lists ids to leave out, so just b remains.
  auto views = session_list_views({a, b}, {"a"});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0]["id"], "b");
  // A session that runs on another host names its workspace there.
  EXPECT_EQ(views[0]["remoteWorkspace"], (nlohmann::json{{"hostKey", "box"}, {"path", "/srv/proj"}}));
  EXPECT_FALSE(session_list_views({a}, {})[0].contains("remoteWorkspace"));
  for (std::string_view count : {"inputTokens", "outputTokens", "cacheReadTokens", "cacheWriteTokens",
                                 "reasoningTokens", "totalTokens"})
    EXPECT_FALSE(is_extra_usage_member(count));
  EXPECT_TRUE(is_extra_usage_member("cost"));
  // Names are compared with case, so this spelling counts as an extra member.
  EXPECT_TRUE(is_extra_usage_member("InputTokens"));
}

}  // namespace
}  // namespace host::sessions::test
