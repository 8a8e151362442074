/*
 * Runs the notification store against a SQLite file opened afresh for each test. The fixture seeds
 * one session and one turn; the tests then insert rows, settle, snooze or clear them, and read
 * them back through the store or plain SQL. Several tests overwrite created_at or payload_json by
 * hand, to fix the sort order or to plant a value of their own. Many store calls return two
 * layers, where the outer one is failure and the inner one tells whether a row was made or
 * changed.
 */
#include "stores/notifications/notifications.hpp"

#include <gtest/gtest.h>

#include "stores/db/database.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::notifications {
namespace {

using Json = nlohmann::json;

class Store : public ::testing::Test {
 protected:
  // Declared before db, so it is destroyed after it: the connection closes before the directory
  // that holds its file goes away.
  test::TempDir tmp;
  db::DbConnection db;

  void SetUp() override {
    auto opened = db::repositories::open_database(tmp / "kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(opened) << opened.error().chain();
    db = std::move(*opened);
    // Session 's' is the default of add(), and its title comes back as sessionTitle. Turn 't'
    // below belongs to it and is the one the turn outcome calls name.
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, title, mode, created_at, updated_at) VALUES ('s', 'Title', 'agent', 1, 1)"));
    ASSERT_TRUE(db.execute("INSERT INTO turns (id, session_id, status, started_at) VALUES ('t', 's', 'completed', 1)"));
  }

  // An empty return means that no row was inserted. A store error also returns empty, but it fails
  // the test here first, so EXPECT_FALSE(add(...)) cannot pass on an error.
  std::optional<records::NotificationRecord> add(std::string kind, std::optional<std::string> subject, bool blocking,
                                                 std::string session = "s") {
    auto made = insert_notification(db, {std::move(kind), std::move(session), std::nullopt, std::move(subject),
                                         std::nullopt, blocking, Json{{"n", 1}}});
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : std::nullopt;
  }
  // Counts rows in any state and of any session, unlike count_blocking.
  std::int64_t rows() {
    return *db.query_row("SELECT COUNT(*) FROM notifications", [](const db::Row& r) { return r.int64(0); });
  }
};

TEST_F(Store, InsertsAreIdempotentPerSubjectAndTurn) {
  // An unknown session gives no record here, not an error.
  EXPECT_FALSE(add("question.pending", "q", true, "nobody"));
  auto first = add("question.pending", "q", true);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sessionTitle, "Title");
  EXPECT_EQ(first->state, "open");
  EXPECT_EQ(first->id.size(), 36u);
  ASSERT_TRUE(resolve_notification(db, first->id, Json::object(), "dismissed"));
  EXPECT_FALSE(add("question.pending", "q", true));  // a settled row still holds the subject
  // Clearing takes the dismissed row away and so frees subject "q" for the insert that follows.
  ASSERT_TRUE(clear_notifications(db));
  EXPECT_TRUE(add("question.pending", "q", true));

  // The first outcome of turn 't' stands. The two later reports succeed but make no record,
  // although their status differs.
  auto done = notify_turn_finished(db, "t", "completed", std::nullopt);
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->kind, "task.completed");
  EXPECT_FALSE(*notify_turn_finished(db, "t", "error", "E"));
  EXPECT_FALSE(*notify_turn_finished(db, "t", "aborted", std::nullopt));
  EXPECT_FALSE(*record_turn_outcome(db, "missing", "task.failed", std::nullopt, false, Json::object()));
  // An unknown kind is an error, where a repeat or an unknown turn is a success without a record.
  auto bad = insert_notification(db, {"other.kind", "s", std::nullopt, std::nullopt, std::nullopt, false, Json::object()});
  EXPECT_FALSE(bad);
}

// The transactional form serves callers that name the session themselves: an unknown one is a
// failure there, while a repeated subject still gives none.
TEST_F(Store, CreateRefusesAnUnknownSessionAndKeepsNoneForARepeat) {
  const NewNotification ghost{"task.failed", "nobody", std::nullopt, "z", std::nullopt, false, Json::object()};
  auto refused = create_notification(db, ghost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Query returned no rows");
  EXPECT_EQ(rows(), 0);
  // Only the session differs from the refused record, so the refusal can come from nothing else,
  // and the refused attempt has not used up subject "z".
  NewNotification real = ghost;
  real.sessionId = "s";
  auto first = create_notification(db, real);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->sessionTitle, "Title");
  auto again = create_notification(db, real);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(rows(), 1);
}

// One blocking row and 200 others make 201. Adding d200 brings 202, and pruning drops d0, the
// oldest non-blocking row, which leaves 201. The blocking row was inserted first and is older
// still, yet it stays.
TEST_F(Store, PruneKeepsTheNewestNonBlockingAndEveryOpenBlockingItem) {
  auto blocking = add("permission.pending", "p0", true);
  for (int i = 0; i < 200; ++i) add("delivery.failed", "d" + std::to_string(i), false);
  // Distinct times in insertion order: the first one is the oldest.
  ASSERT_TRUE(db.execute("UPDATE notifications SET created_at = rowid"));
  add("delivery.failed", "d200", false);
  EXPECT_EQ(rows(), 201);
  EXPECT_EQ(*db.query_row("SELECT COUNT(*) FROM notifications WHERE subject_id = 'd0'",
                          [](const db::Row& r) { return r.int64(0); }), 0);
  EXPECT_EQ(*count_blocking(db), 1);
  ASSERT_TRUE(blocking);
}

TEST_F(Store, ListOrderUnreadAndSnooze) {
  auto a = add("delivery.failed", "a", false);
  auto b = add("question.pending", "b", true);
  auto c = add("delivery.failed", "c", false);
  ASSERT_TRUE(a && b && c);
  // Equal times leave b first only because it is blocking.
  ASSERT_TRUE(db.execute("UPDATE notifications SET created_at = 5"));
  // A limit of 0 still gives one item, and unread counts all three rows, not just those on the
  // page.
  auto page = list_notifications(db, false, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->items.size(), 1u);
  EXPECT_EQ(page->items[0].id, b->id);  // blocking first
  EXPECT_EQ(page->unread, 3);

  EXPECT_TRUE(*snooze_notification(db, a->id, 1));  // an end in the past: unread again at once
  // An end far in the future keeps c out of the unread count, which falls from 3 to 2: b, and a
  // with its snooze over.
  EXPECT_TRUE(*snooze_notification(db, c->id, 1LL << 60));
  page = list_notifications(db, true, 5000);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->unread, 2);
  ASSERT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->items[0].id, b->id);
  EXPECT_EQ(page->items[0].payloadJson, (Json{{"n", 1}}));
  EXPECT_EQ(page->items[1].state, "snoozed");

  EXPECT_TRUE(*mark_notification_read(db, a->id));
  // Marking a row read a second time still reports true.
  EXPECT_TRUE(*mark_notification_read(db, a->id));
  EXPECT_TRUE(*resolve_notification(db, b->id, Json{{"x", 1}}, "resolved"));
  // A settled row can't be snoozed; the call succeeds and reports false.
  EXPECT_FALSE(*snooze_notification(db, b->id, 1));
  EXPECT_EQ(*count_blocking(db), 0);
  // A payload that doesn't parse is listed as an empty object, so one bad row doesn't fail the
  // whole page.
  ASSERT_TRUE(db.execute("UPDATE notifications SET payload_json = 'not json'"));
  page = list_notifications(db, false, 200);
  ASSERT_TRUE(page);
  for (const auto& item : page->items) EXPECT_EQ(item.payloadJson, Json::object());
}

TEST_F(Store, PromptSettling) {
  // Inserted directly because add() sets neither a turn nor this payload. The toolCallId in it is
  // what resolve_permission_prompt matches: "call-2" finds nothing, "call-1" settles the row.
  ASSERT_TRUE(*insert_notification(db, {"permission.pending", "s", "t", "r1", std::nullopt, true,
                                        Json{{"toolCallId", "call-1"}}}));
  add("question.pending", "q1", true);
  add("question.pending", "q2", true);
  EXPECT_FALSE(*resolve_permission_prompt(db, "s", "call-2", "TOOL_CANCELED"));
  EXPECT_TRUE(*resolve_permission_prompt(db, "s", "call-1", "TOOL_CANCELED"));
  // The return value is the number of prompts settled: both questions at first, then 0, as none is
  // open any more.
  EXPECT_EQ(*resolve_question_prompts(db, "s", "RUNTIME_LOST"), 2);
  EXPECT_EQ(*resolve_question_prompts(db, "s", "RUNTIME_LOST"), 0);
  auto page = list_notifications(db, false, 10);
  ASSERT_TRUE(page);
  for (const auto& item : page->items) {
    EXPECT_EQ(item.state, "resolved");
    // Settling a prompt also marks it read.
    EXPECT_TRUE(item.readAt && item.resolvedAt);
  }
}

TEST_F(Store, MissedScheduledRun) {
  // The time 0 is the Unix epoch, hence the 1970 scheduledFor below. The row has no session, which
  // is serialized as an explicit null, while the absent turnId is left out.
  auto missed = record_scheduled_missed(db, "run-1", "task-1", "Nightly", 0, "SCHEDULE_MISSED_OVERLAP", true);
  ASSERT_TRUE(missed && *missed);
  const Json value = serialize_notification(**missed);
  EXPECT_TRUE(value["sessionId"].is_null());
  EXPECT_FALSE(value.contains("turnId"));
  EXPECT_EQ(value["payloadJson"]["scheduledMissed"],
            (Json{{"catchUp", true}, {"reason", "SCHEDULE_MISSED_OVERLAP"}, {"scheduledFor", "1970-01-01T00:00:00.000Z"}}));
  // Another reason and catch-up flag don't make a new row for the same run.
  EXPECT_FALSE(*record_scheduled_missed(db, "run-1", "task-1", "Nightly", 0, "X", false));
}

}  // namespace
}  // namespace host::notifications
