/*
 * Follows a checklist through its stages: arguments are parsed into items and warnings, a list is
 * summarised for the caller, and a stored list is replaced and read back from the database. The
 * first two stages work on plain values, while the Checklist fixture adds a session and a turn for
 * the stored ones. Artifacts, which hang on the same sessions, are tested with that fixture too.
 */
#include <gtest/gtest.h>

#include "domain/artifacts/artifacts.hpp"
#include "rpc/pipeline/checklist_tool.hpp"
#include "domain/todos/todos.hpp"
#include "domain/turn_queue/db_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

json item(const std::string& content, const std::string& status = "pending") {
  return {{"content", content}, {"status", status}};
}

TEST(TodoWriteArguments, RefusalsNameTheFirstFault) {
  // One more than the limit of 50, so the smallest array that is refused for its length.
  json fifty_one = json::array();
  for (int i = 0; i < 51; ++i) fifty_one.push_back(item("x"));
  struct Case {
    json args;
    std::string error;
  } cases[] = {
      {json::array(), "TodoWrite arguments must be an object"},
      {{{"todos", json::array()}, {"sessionId", "s"}},
       "TodoWrite does not accept the `sessionId` argument; the owner session and turn come from the transport"},
      {json::object(), "TodoWrite requires a todos array"},
      {{{"todos", nullptr}}, "TodoWrite.todos must be an array"},
      {{{"todos", fifty_one}}, "TodoWrite accepts at most 50 items, got 51"},
      {{{"todos", {1}}}, "todos[0] must be an object"},
      {{{"todos", {item("a"), {{"status", "pending"}}}}}, "todos[1].content must be a string"},
      {{{"todos", {item("   ")}}}, "todos[0].content must not be empty"},
      {{{"todos", {item(std::string("a\0b", 3))}}}, "todos[0].content must not contain NUL characters"},
      {{{"todos", {item("a", "done")}}}, "todos[0].status must be one of pending, in_progress, completed, cancelled"},
      {{{"todos", {{{"content", "a"}}}}}, "todos[0].status must be a string"},
      {{{"todos", {{{"content", "a"}, {"status", "pending"}, {"priority", nullptr}}}}},
       "todos[0].priority must be one of high, medium, low"},
  };
  for (const auto& c : cases) {
    auto parsed = todos::parse_todo_write(c.args);
    ASSERT_FALSE(parsed) << c.args.dump();
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(TodoWriteArguments, CutsLongItemsAndKeepsOneInProgress) {
  // Item 0 is too long, and items 1 to 3 all claim to be in progress. Item 1 comes first and keeps
  // the status, while 2 and 3 fall back to pending instead of failing the call.
  json list = {item(std::string(600, 'x')), item("a", "in_progress"), item("  b  ", "in_progress"),
               item("c", "in_progress")};
  auto parsed = todos::parse_todo_write({{"todos", list}});
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->items[0].content.size(), 500u);
  EXPECT_EQ(parsed->items[0].priority, "medium");
  EXPECT_EQ(parsed->items[2].content, "b");
  EXPECT_EQ(parsed->items[1].status, "in_progress");
  EXPECT_EQ(parsed->items[2].status, "pending");
  EXPECT_EQ(parsed->items[3].status, "pending");
  // One warning for each kind of repair, not for each item: the two items set back to pending
  // share a single line.
  EXPECT_EQ(parsed->warnings, (std::vector<std::string>{
                                  "1 item(s) were truncated to 500 characters",
                                  "only the first in_progress item is kept; later ones became pending"}));
  // An empty array is valid input, and is how a list gets cleared.
  EXPECT_EQ(todos::parse_todo_write({{"todos", json::array()}})->items.size(), 0u);
}

TEST(TodoWriteResult, TextSummarisesTheList) {
  // The 3 after the items is the revision, which the content below must carry unchanged.
  todos::TodoList list{"s",
                       {{"one", "completed", "high"},
                        {"two", "completed", "low"},
                        {"three", "cancelled", "low"},
                        {"Fix\n  the   parser", "in_progress", "medium"},
                        {"five", "pending", "medium"}},
                       3,
                       0};
  auto progress = rpc::todos::count_checklist_progress(list);
  // The total leaves out cancelled items: five items less one cancelled gives 4, of which 2 are
  // completed.
  EXPECT_EQ(progress, (rpc::todos::ChecklistProgress{2, 4, 1, 1}));
  // The line break and the runs of blanks in the current item shrink to single spaces, so the
  // summary stays on one line. Warnings follow in brackets.
  EXPECT_EQ(rpc::todos::checklist_result_text(list, progress, {"w"}),
            "Checklist updated: 2/4 completed, 1 cancelled; current: Fix the parser [w]");
  auto content = rpc::todos::build_checklist_content(list, progress, {});
  EXPECT_EQ(content["summary"], json({{"completed", 2}, {"total", 4}, {"inProgress", 1}, {"cancelled", 1}}));
  EXPECT_EQ(content["revision"], 3);

  struct Label {
    std::size_t chars;
    std::string expected_tail;
  } labels[] = {{80, "x"}, {81, "\u2026"}};
  // 80 characters pass whole. At 81 the text ends in an ellipsis and no longer holds 80 x's in a
  // row, so the ellipsis takes its place inside the limit and is not added after it.
  for (const auto& l : labels) {
    todos::TodoList one{"s", {{std::string(l.chars, 'x'), "in_progress", "medium"}}, 1, 0};
    auto text = rpc::todos::checklist_result_text(one, rpc::todos::count_checklist_progress(one), {});
    EXPECT_TRUE(text.ends_with(l.expected_tail)) << text;
    EXPECT_EQ(text.find(std::string(80, 'x')) != std::string::npos, l.chars == 80);
  }
  todos::TodoList empty{"s", {}, 1, 0};
  // Without an item in progress the "current" part is dropped altogether.
  EXPECT_EQ(rpc::todos::checklist_result_text(empty, rpc::todos::count_checklist_progress(empty), {}),
            "Checklist updated: 0/0 completed");
}

class Checklist : public DbFixture {
 protected:
  void SetUp() override {
    add_session("s1");
    add_turn("t1", "s1");
  }
  // The outcome has two layers: a failure of the call itself is an error and fails the test here,
  // while a refusal is an ordinary value that the caller inspects. After an error it returns a
  // refusal, so the test can run on without reading an empty result.
  todos::TodoReplaceOutcome replace(const std::string& session, const std::optional<std::string>& turn,
                                    std::vector<todos::TodoItem> items = {{"a", "pending", "medium"}}) {
    auto r = todos::replace_session_todos(db, session, turn, items);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : todos::TodoReplaceOutcome{todos::Refusal::SessionMissing};
  }
};

TEST_F(Checklist, ReplacementRaisesTheRevisionAndRewritesTheItems) {
  auto fresh = todos::read_session_todos(db, "s1");
  ASSERT_TRUE(fresh && *fresh);
  // A session whose list was never written reads as an empty list at revision 0, not as a missing
  // one.
  EXPECT_EQ(todos::serialize_todo_list(**fresh).dump(), R"({"revision":0,"sessionId":"s1","todos":[],"updatedAt":0})");

  auto first = replace("s1", "t1", {{"a", "in_progress", "high"}, {"b", "pending", "low"}});
  ASSERT_TRUE(std::holds_alternative<todos::TodoList>(first));
  EXPECT_EQ(std::get<todos::TodoList>(first).revision, 1);
  // Clearing the list is a change like any other, so the revision goes from 1 to 2 and does not
  // start again.
  auto second = replace("s1", "t1", {});
  EXPECT_EQ(std::get<todos::TodoList>(second).revision, 2);
  auto read = todos::read_session_todos(db, "s1");
  EXPECT_TRUE((*read)->todos.empty());
  EXPECT_EQ((*read)->revision, 2);
  EXPECT_GT((*read)->updated_at, 0);
}

TEST_F(Checklist, RefusalsChangeNothing) {
  add_session("plan", "", "chat");
  add_turn("tp", "plan");
  add_session("other");
  add_turn("done", "s1", "completed");
  add_turn("foreign", "other");
  // The foreign turn is running, but in another session, and gets the same refusal as a finished
  // turn of s1.
  struct Case {
    std::string session;
    std::optional<std::string> turn;
    todos::Refusal refusal;
  } cases[] = {
      {"ghost", "t1", todos::Refusal::SessionMissing},
      {"plan", "tp", todos::Refusal::NotAgentMode},
      {"s1", std::nullopt, todos::Refusal::NoTurn},
      {"s1", "done", todos::Refusal::TurnNotRunning},
      {"s1", "foreign", todos::Refusal::TurnNotRunning},
  };
  for (const auto& c : cases) {
    auto outcome = replace(c.session, c.turn);
    ASSERT_TRUE(std::holds_alternative<todos::Refusal>(outcome)) << c.session;
    EXPECT_EQ(std::get<todos::Refusal>(outcome), c.refusal) << c.session;
  }
  // The outcomes alone would not show a partial write, so the tables are checked for items and
  // raised revisions.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_todo"), 0);
  EXPECT_EQ(count("SELECT MAX(todo_revision) FROM sessions"), 0);
  // The row stays but is marked deleted: writing is refused, and reading gives no list instead of
  // an empty one.
  run("UPDATE sessions SET deleted_at = 1 WHERE id = 's1'");
  EXPECT_TRUE(std::holds_alternative<todos::Refusal>(replace("s1", "t1")));
  EXPECT_FALSE(*todos::read_session_todos(db, "s1"));
}

TEST_F(Checklist, ArtifactsKeepOneEntryPerPath) {
  add_session("s2", "Second");
  ASSERT_TRUE(artifacts::upsert_artifact(db, "s1", "a.txt", "edit", "t1"));
  // The same session and path update the first entry. The operation becomes write, but the missing
  // turn does not erase t1, as the count below shows.
  ASSERT_TRUE(artifacts::upsert_artifact(db, "s1", "a.txt", "write", std::nullopt));
  // Ages the entry of s1 so that b.txt is clearly the newer one; otherwise both times could be
  // equal and the order checked below would not be certain.
  run("UPDATE artifacts SET updated_at = 1");
  ASSERT_TRUE(artifacts::upsert_artifact(db, "s2", "b.txt", "write", std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts WHERE session_id = 's1' AND op = 'write' AND turn_id = 't1'"), 1);

  auto all = artifacts::list_artifacts(db, std::nullopt, 200);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].path, "b.txt");
  EXPECT_EQ((*all)[0].session_title, "Second");
  EXPECT_EQ(artifacts::serialize_artifact((*all)[1])["sessionTitle"], "");
  // Limits below 1 are raised to 1: two entries exist, and both 0 and -3 return one.
  EXPECT_EQ(artifacts::list_artifacts(db, std::nullopt, 0)->size(), 1u);
  EXPECT_EQ(artifacts::list_artifacts(db, std::nullopt, -3)->size(), 1u);
  EXPECT_TRUE(artifacts::list_artifacts(db, "ghost", 10)->empty());
  // Removing the session row takes its artifacts along, which leaves b.txt of s2.
  run("DELETE FROM sessions WHERE id = 's1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifacts"), 1);
}

}  // namespace
}  // namespace host::test
