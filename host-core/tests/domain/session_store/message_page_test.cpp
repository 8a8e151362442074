/*
 * Checks how a transcript becomes the page of messages a client sees. Tests based on Page append
 * lines to the transcript of session "s" and read them back through load_message_page, covering
 * window positions, rewritten messages, content limits, subagent anchors, snapshot status updates
 * and plan history. The MessageViews tests need no database and call the view builders directly,
 * where the character budgets can be followed by hand.
 */
#include "fixture.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/message_views.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::sessions::test {
namespace {

using nlohmann::json;

class Page : public StoreTest {
 protected:
  // The base SetUp has to run first, because add_session needs the open connection.
  void SetUp() override {
    StoreTest::SetUp();
    add_session("s");
    // The index cache is process-wide and keyed by id; each test has its own data directory.
    evict_transcript_index("s");
  }
  // Ids are numbered from m0, so the number in an id equals the message's position and a window's
  // first id can be worked out from its start.
  void fill(int count) {
    for (int i = 0; i < count; ++i) write_transcript_line("s", text_entry("m" + std::to_string(i), "text"));
  }
  // The result has two levels: an error, or a success that may hold no page. Either miss is
  // flagged here and an empty page returned, so tests that expect no page call load_message_page
  // themselves.
  MessagePage load(MessagePageParams params = {}) {
    auto page = load_message_page(ctx, "s", params);
    EXPECT_TRUE(page && *page) << (page ? "none" : page.error().message);
    return page && *page ? std::move(**page) : MessagePage{};
  }
};

TEST_F(Page, WindowsAreCutFromTheTranscriptPositions) {
  fill(120);
  struct Case {
    MessagePageParams params;
    std::int64_t start, end;
    bool before, after;
  };
  // Without an anchor the window ends at the last message or at messageBefore: 120 - 50 gives 70
  // to 120, and 10 - 50 is held at 0. Around an anchor the end is position + limit / 2 + 1 and the
  // start is end - limit: m40 gives 40 + 5 + 1 = 46 and 36. For m118 the end 124 is held at 120,
  // and the start follows to 110, so the window keeps its full ten messages.
  const Case cases[] = {
      {{.messageLimit = 50}, 70, 120, true, false},
      {{.messageBefore = 70, .messageLimit = 50}, 20, 70, true, true},
      {{.messageBefore = 10, .messageLimit = 50}, 0, 10, false, true},
      {{.messageLimit = 5000}, 0, 120, false, false},
      {{.messageLimit = 10, .messageAround = "m40"}, 36, 46, true, true},
      {{.messageLimit = 10, .messageAround = "m118"}, 110, 120, true, false},
  };
  for (const auto& c : cases) {
    auto page = load(c.params);
    EXPECT_EQ(page.messageStart, c.start);
    EXPECT_EQ(page.messageEnd, c.end);
    EXPECT_EQ(page.hasMoreBefore, c.before);
    EXPECT_EQ(page.hasMoreAfter, c.after);
    // The size is asserted before front() is called, which must not happen on an empty vector.
    ASSERT_EQ(page.messages.size(), static_cast<std::size_t>(c.end - c.start));
    EXPECT_EQ(page.messages.front().id, "m" + std::to_string(c.start));
  }
  // With no window asked for, the whole transcript comes back and the four window fields stay
  // unset.
  auto whole = load();
  EXPECT_EQ(whole.messages.size(), 120u);
  EXPECT_FALSE(whole.messageStart || whole.messageEnd || whole.hasMoreBefore || whole.hasMoreAfter);
  // An anchor that is not in the transcript is no error: the call succeeds and holds no page.
  auto missing = load_message_page(ctx, "s", {.messageLimit = 10, .messageAround = "nope"});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

// A deleted session and an id that never existed look the same to the caller. A live session
// without a transcript differs from both, as it yields a page with no messages.
TEST_F(Page, UnknownOrDeletedSessionsReadAsNothing) {
  add_session("gone", ", deleted_at", ", 1");
  for (std::string id : {"gone", "zzz"}) {
    auto page = load_message_page(ctx, id);
    ASSERT_TRUE(page);
    EXPECT_FALSE(*page) << id;
  }
  EXPECT_TRUE(load().messages.empty());  // no transcript yet
}

// The transcript is append-only here, so an edit is a second line with the same id. The later
// content wins while the message keeps its first position.
TEST_F(Page, RewrittenMessagesAppearOnceWhereTheyFirstStood) {
  write_transcript_line("s", text_entry("a", "first"));
  write_transcript_line("s", text_entry("b", "second"));
  write_transcript_line("s", text_entry("a", "first, edited"));
  auto page = load();
  ASSERT_EQ(page.messages.size(), 2u);
  EXPECT_EQ(page.messages[0].id, "a");
  EXPECT_EQ(page.messages[0].content, "first, edited");
  // Positions count messages, so a window of three holds three messages.
  auto windowed = load({.messageLimit = 3});
  EXPECT_EQ(windowed.messages.size(), 2u);
  EXPECT_EQ(windowed.messageEnd, 2);
  write_transcript_line("s", text_entry("c", "third"));
  write_transcript_line("s", text_entry("d", "fourth"));
  auto last = load({.messageLimit = 3});
  ASSERT_EQ(last.messages.size(), 3u);
  // Four distinct messages now stand as a 0, b 1, c 2, d 3, although the file has five lines. A
  // limit of 3 therefore gives 4 - 3 = 1 to 4. Counting lines would shift the window.
  EXPECT_EQ(last.messages[0].id, "b");
  EXPECT_EQ(last.messageStart, 1);
  EXPECT_EQ(last.messageEnd, 4);
  EXPECT_EQ(last.hasMoreBefore, true);
  // The window 0 to 1 holds just a, and still shows the edited text, whose line lies further down
  // the file than b.
  EXPECT_EQ(load({.messageBefore = 1, .messageLimit = 3}).messages[0].content, "first, edited");
}

TEST_F(Page, ContentLimitCutsEveryMessageButTheAnchor) {
  const std::string long_text(150, 'x');
  write_transcript_line("s", text_entry("u1", long_text));
  write_transcript_line("s", text_entry("u2", long_text));
  auto page = load({.messageLimit = 10, .contentLimit = 100, .messageAround = "u2"});
  ASSERT_EQ(page.messages.size(), 2u);
  // The marker is paid for out of the 100 characters, which leaves room for 31 of the text. The
  // anchor u2 keeps all 150, so the message the reader jumped to is shown whole.
  EXPECT_EQ(page.messages[0].content, std::string(31, 'x') + std::string(kTruncationMarker));
  EXPECT_EQ(page.messages[1].content, long_text);
}

// The first text uses 60 of 100 characters. The second does not fit in the remaining 40, and as
// the marker is longer than that, it is itself cut to 40 and no "b" appears. The third block gets
// nothing. Thinking text is collected apart and is not charged to the spent text budget.
TEST(MessageViews, TextBudgetIsSharedByTheBlocksOfOneMessage) {
  auto blocks = json::array({{{"type", "text"}, {"text", std::string(60, 'a')}},
                             {{"type", "text"}, {"text", std::string(60, 'b')}},
                             {{"type", "text"}, {"text", "c"}},
                             {{"type", "thinking"}, {"text", std::string(10, 't')}}});
  records::MessageRecord m;
  m.id = "m";
  m.role = "assistant";
  m.blocks = blocks;
  auto view = build_content_limited_message(m, 100);
  const std::string second = std::string(kTruncationMarker).substr(0, 40);
  EXPECT_EQ(view.content, std::string(60, 'a') + second);
  EXPECT_EQ(view.thinking, std::string(10, 't'));

  // With a limit of 5 even the marker is cut, so the result never grows past the limit: two line
  // breaks and "[tr" make five characters.
  m.blocks = json::array({{{"type", "text"}, {"text", std::string(10, 'a')}}});
  EXPECT_EQ(build_content_limited_message(m, 5).content, "\n\n[tr");
}

// The map's key is the message's own id, "a", and not the "sm-1" inside its meta. Messages without
// meta, or with meta that lacks sessionMessage, are left out, and a repeated id takes the last
// content.
TEST(MessageViews, SessionMessagesAreIndexedByIdWithTheLastContent) {
  auto make = [](const std::string& id, const std::string& text, std::optional<json> meta) {
    records::MessageRecord m;
    m.id = id;
    m.role = "user";
    m.blocks = json::array({{{"type", "text"}, {"text", text}}});
    m.meta = std::move(meta);
    return m;
  };
  const json delivered{{"sessionMessage", {{"id", "sm-1"}}}};
  auto views = collect_session_message_views({make("a", "first", delivered), make("b", "plain", std::nullopt),
                                              make("c", "other meta", json{{"x", 1}}), make("a", "second", delivered)});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views.at("a").content, "second");
}

TEST(MessageViews, JsonCutKeepsStructureUnderOneBudget) {
  json numbers = json::array();
  for (int i = 0; i < 1000; ++i) numbers.push_back(i);
  std::uint64_t budget = 100;
  auto cut = truncate_json_for_display(numbers, budget);
  // The array is cut by item count: 256 numbers stay and the marker becomes item 257. The numbers
  // kept do not exhaust the budget of 100.
  ASSERT_EQ(cut.size(), 257u);
  EXPECT_EQ(cut[255], 255);
  EXPECT_EQ(cut[256], "[truncated for display]");

  budget = 50;
  // The 80 character string is cut to 50 and uses up the budget, so "b" is dropped and the object
  // gets a _truncated member. Keys are visited in sorted order, which puts "a" first.
  auto object = truncate_json_for_display(json{{"a", std::string(80, 'x')}, {"b", 1}}, budget);
  EXPECT_EQ(object["a"].get<std::string>().size(), 50u);
  EXPECT_EQ(object["_truncated"], true);
  EXPECT_FALSE(object.contains("b"));

  budget = 0;
  // With nothing left to spend, the object as a whole is replaced by the marker string.
  EXPECT_EQ(truncate_json_for_display(json{{"k", 1}}, budget), "[truncated for display]");
  budget = 3;
  EXPECT_EQ(truncate_json_for_display(json{nullptr, true, 2.5}, budget), (json{nullptr, true, 2.5}));
}

// The parent stands at position 0 and c0 to c4 at 1 to 5, so a window of two around c3 does not
// contain the parent. navigationParent carries it alongside the page. An anchor that is not a
// child, or no anchor, leaves it empty.
TEST_F(Page, AnchorInsideASubagentNamesItsParentToolCall) {
  auto parent = entry("tool-1", "tool", json::array({{{"type", "tool_call"}, {"callId", "call-1"}, {"args", "go"}}}));
  parent.toolName = "Task";
  write_transcript_line("s", parent);
  for (int i = 0; i < 5; ++i) {
    auto child = text_entry("c" + std::to_string(i), "step");
    // The link is the parent's callId, "call-1", not its message id "tool-1".
    child.meta = json{{"parentToolCallId", "call-1"}};
    write_transcript_line("s", child);
  }
  auto page = load({.messageLimit = 2, .messageAround = "c3"});
  EXPECT_EQ(page.messageStart, 4);  // c3 stands at 4: end 4 + 1 + 1, start end - 2
  ASSERT_TRUE(page.navigationParent);
  EXPECT_EQ(page.navigationParent->id, "tool-1");
  EXPECT_FALSE(load({.messageLimit = 2, .messageAround = "tool-1"}).navigationParent);
  EXPECT_FALSE(load().navigationParent);
}

TEST_F(Page, RollbackStatusLandsInTheToolMessageThatNamesTheSnapshot) {
  records::UiMessage user;
  user.id = "u1";
  user.role = "user";
  user.content = "edit it";
  user.createdAt = "2024-01-01T00:00:00.000Z";
  records::UiMessage tool;
  tool.id = "t1";
  tool.role = "tool";
  tool.toolName = "Edit";
  tool.toolCallId = "call-1";
  tool.toolResult = json{{"details", {{"review", {{"snapshotId", "snap-1"}, {"status", "applied"}}}}}};
  tool.createdAt = "2024-01-01T00:00:01.000Z";
  ASSERT_TRUE(append_message(ctx, "s", user, std::nullopt));
  ASSERT_TRUE(append_message(ctx, "s", tool, std::nullopt));
  // The raw file is kept so that the refused updates can be shown to leave it unchanged, byte for
  // byte.
  const std::string before = host::test::read_all(dir.path() + "/sessions/s.jsonl");

  // Each pair misses in one way: the right message with another snapshot, a message without a tool
  // result, and an unknown message. All are answered with false, not with an error.
  for (auto [message, snapshot] : {std::pair{"t1", "other"}, {"u1", "snap-1"}, {"zzz", "snap-1"}}) {
    auto changed = update_snapshot_tool_status(ctx, "s", message, snapshot, "rolledBack");
    ASSERT_TRUE(changed) << changed.error().message;
    EXPECT_FALSE(*changed) << message;
  }
  EXPECT_EQ(host::test::read_all(dir.path() + "/sessions/s.jsonl"), before);
  EXPECT_FALSE(*update_snapshot_tool_status(ctx, "zzz", "t1", "snap-1", "rolledBack"));

  auto changed = update_snapshot_tool_status(ctx, "s", "t1", "snap-1", "rolledBack");
  ASSERT_TRUE(changed && *changed);
  auto page = load();
  ASSERT_EQ(page.messages.size(), 2u);
  EXPECT_EQ((*page.messages[1].toolResult)["details"]["review"]["status"], "rolledBack");
  EXPECT_EQ(page.messages[0].content, "edit it");
}

// Approvals supersede one another within a kind: r2 replaces r1, while the goal r3, though last,
// leaves r2 current.
TEST_F(Page, PlanHistoryMarksSupersededApprovalsOfTheSameKind) {
  auto tool = [](const std::string& id, const std::string& name, const std::string& call) {
    auto m = entry(id, "tool", json::array({{{"type", "tool_call"}, {"callId", call}, {"args", json::object()}}}));
    m.toolName = name;
    return m;
  };
  write_transcript_line("s", tool("t1", "SubmitPlan", "c1"));
  write_transcript_line("s", tool("t2", "SubmitPlan", "c2"));
  write_transcript_line("s", tool("t3", "SubmitGoal", "c3"));
  // An approval is tied to its tool message by the call id, c1 to c3. All share the creation time
  // 0, so their order cannot come from that column.
  auto approval = [&](const std::string& req, const std::string& call, const std::string& kind) {
    exec("INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, title, question, "
         "status, created_at, updated_at, kind) VALUES ('" + req + "', 's', 't0', '" + call +
         "', '{}', 't', 'q', 'approved', 0, 0, '" + kind + "')");
  };
  approval("r1", "c1", "plan");
  approval("r2", "c2", "plan");
  approval("r3", "c3", "goal");
  auto page = load();
  // Collected for the failure text alone, to show which tool messages the page held.
  std::vector<std::string> ids;
  for (const auto& m : page.messages) ids.push_back(m.toolCallId.value_or("-") + "/" + m.toolName.value_or("-"));
  ASSERT_EQ(page.planHistory.size(), 3u) << testing::PrintToString(ids);
  EXPECT_EQ(page.planHistory[0].proposal["id"], "r1");
  EXPECT_EQ(page.planHistory[0].proposal["markdown"], "{}");  // the approval's own form, not its columns
  EXPECT_TRUE(page.planHistory[0].superseded);
  EXPECT_FALSE(page.planHistory[1].superseded);
  EXPECT_FALSE(page.planHistory[2].superseded);  // a later plan does not supersede a goal
}

}  // namespace
}  // namespace host::sessions::test
