/*
 * Checks that the direct writers of session pages give byte for byte the text that the page
 * builder and its value writer give. A test stores a sessions row and a transcript file in a
 * temporary folder, reads the page by both ways and compares the strings. Reading a window also
 * leaves a warm index behind, which a later quick read may use as long as it still covers the
 * file. The later tests therefore change rows, append to the transcript or replace it between
 * reads, and the order of those steps is what they test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/records/json_writer.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/summary.hpp"
#include "domain/sessions/whole_page.hpp"
#include "domain/sessions/window_page.hpp"
#include "services/startup_services/startup_services.hpp"
#include "stores/db/database.hpp"
#include "stores/transcripts/index.hpp"
#include "stores/transcripts/line_text.hpp"
#include "support/temp_dir.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;

// Goes through the transcript formatter, so these lines have the form the store itself writes;
// lines of another form are typed out by hand in the tests. The newline is added here, and the
// formatter's result is dereferenced unchecked, so the record must be one it accepts.
std::string message_line(const std::string& id, const std::string& role, const Json& blocks,
                         const std::optional<std::string>& tool = {}, const std::optional<Json>& meta = {}) {
  records::MessageRecord r;
  r.id = id;
  r.role = role;
  r.toolName = tool;
  r.blocks = blocks;
  r.meta = meta;
  r.createdAt = "2024-05-01T08:00:00.000Z";
  return *transcripts::format_message_line(r) + "\n";
}

std::string text_line(const std::string& id, const std::string& role, const std::string& text) {
  return message_line(id, role, Json::array({Json{{"type", "text"}, {"text", text}}}));
}

// The non-ASCII path and the mix of boolean, whole number, fraction and string make both writers
// format the same awkward values. The call id matters too, because a plan_approvals row names its
// call by it.
std::string tool_line(const std::string& id, const std::string& tool, const std::string& call) {
  return message_line(id, "tool",
                      Json::array({Json{{"type", "tool_call"}, {"callId", call}, {"args", {{"path", "a/ü.txt"}}},
                                        {"result", {{"ok", true}, {"lines", {1, 2.5, "three"}}}}, {"status", "done"}}}),
                      tool);
}

// Makes a torn last line, as when writing stopped early. The line must not be empty, since
// pop_back on an empty string is undefined.
std::string without_newline(std::string line) {
  line.pop_back();
  return line;
}

// Put between message lines so that the readers meet another type of line in the middle of a
// transcript.
std::string compaction_line(const std::string& id, const std::string& through) {
  records::CompactionRecord c;
  c.id = id;
  c.summary = "the story so far";
  c.throughMessageId = through;
  c.tokensBefore = 1200;
  c.createdAt = "2024-05-01T08:00:00.000Z";
  return *transcripts::format_compaction_line(c) + "\n";
}

class WholePage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(opened) << opened.error().chain();
    // Assigned into the existing member because ctx was built around conn before SetUp ran.
    conn = std::move(*opened);
    // std::ofstream creates no folders and session does not check its stream, so without this the
    // transcripts would silently be missing.
    std::filesystem::create_directories(dir.path() + "/sessions");
  }
  // The id is both the row's key and the file name. The title contains quotes, so its escaping is
  // compared in each page, and empty lines give a row that has no transcript file.
  void session(const std::string& id, const std::string& lines) {
    ASSERT_TRUE(conn.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, 'T \"1\"', 5, 6)", id));
    if (!lines.empty()) std::ofstream(dir.path() + "/sessions/" + id + ".jsonl", std::ios::binary) << lines;
  }
  // The answer as the page builder and its value writer give it.
  std::optional<std::string> built(const std::string& id, std::optional<std::uint64_t> limit) {
    MessagePageParams params;
    params.contentLimit = limit;
    auto page = load_message_page(ctx, id, params);
    EXPECT_TRUE(page) << page.error().chain();
    // An unknown session is a successful read without a page. An error also ends here, but has
    // already failed the expectation above.
    if (!page || !*page) return std::nullopt;
    Json value = serialize_message_page(std::move(**page));
    // The member for a session run on another host is added after serializing. The direct writers
    // include it themselves, so leaving out this step would make the texts differ for such a
    // session.
    add_remote_workspace(value);
    return records::to_json_text(Json{{"session", std::move(value)}});
  }
  // A window of the page as the page builder and its value writer give it, and as written one
  // message at a time.
  std::pair<std::optional<std::string>, std::optional<std::string>> window_both(const std::string& id,
                                                                                const MessagePageParams& params) {
    auto page = load_message_page(ctx, id, params);
    EXPECT_TRUE(page) << page.error().chain();
    if (!page || !*page) return {};
    // The page is passed without a move, unlike in built, because encode_page_answer still needs
    // it at the end.
    Json value = serialize_message_page(**page);
    add_remote_workspace(value);
    // This reads the window a second time from the store, independent of the page built above, and
    // may copy stored lines instead of decoding them.
    auto copied = encode_window_answer(ctx, id, params);
    EXPECT_TRUE(copied) << copied.error().chain();
    std::string built = records::to_json_text(Json{{"session", std::move(value)}});
    if (copied && *copied) {
      EXPECT_EQ(records::to_json_text(**copied), built) << "lines copied where they could be";
    }
    // The read just made leaves the index warm: a window the reader may take is read through
    // it to the same bytes; a messageAround window never is.
    auto quick = quick_window(ctx.data_dir, ctx.fs, id, params);
    EXPECT_TRUE(quick) << quick.error().chain();
    if (quick) {
      // A quick read must be offered exactly when there is no anchor and the limit is at most 100:
      // 5 is taken, 101 is not. The limit is dereferenced, so callers must set it.
      EXPECT_EQ(quick->has_value(), !params.messageAround && *params.messageLimit <= 100);
      if (*quick) {
        // The warm index is handed in by pointer, so quick must stay alive until the answer is
        // written.
        auto fast = encode_window_answer(ctx, id, params, &**quick);
        EXPECT_TRUE(fast && *fast);
        if (fast && *fast) {
          EXPECT_EQ(records::to_json_text(**fast), built) << "read through the warm index";
        }
      }
    }
    // Returns the builder's text first and the text written message by message second. The copied
    // and warm readings are already compared above, so a caller has just these two left to
    // compare.
    return {std::move(built), records::to_json_text(encode_page_answer(std::move(**page)))};
  }
  // Returns nullopt under the same conditions as built, so the two results can be compared
  // directly.
  std::optional<std::string> streamed(const std::string& id, std::optional<std::uint64_t> limit) {
    auto answer = encode_whole_session_answer(ctx, id, limit);
    EXPECT_TRUE(answer) << answer.error().chain();
    if (!answer || !*answer) return std::nullopt;
    return records::to_json_text(**answer);
  }

  // The order counts: ctx is built from conn and dir, and members are destroyed in reverse, so the
  // connection goes before the folder it works in.
  test::TempDir dir;
  db::DbConnection conn;
  StoreContext ctx{conn, dir.path()};
};

TEST_F(WholePage, WritesTheSameBytesAsThePageBuilder) {
  // The id in this header is x whatever the session is called; the sessions row and the file name
  // carry the real id.
  const std::string header = "{\"type\":\"session\",\"id\":\"x\",\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  // The name doubles as session id and file name, so it must be unique and usable as both.
  struct Case {
    std::string name, lines;
  } cases[] = {
      {"plain", header + text_line("m1", "user", "hello") + text_line("m2", "assistant", "hi there")},
      {"unicode_and_escapes", header + text_line("m1", "user", "naïve \"quoted\"\n\ttab \\ 日本 😀 \x7f") +
                                  text_line("m2", "assistant", std::string("nul\0inside", 10))},
      {"tool_calls", header + text_line("m1", "user", "read it") + tool_line("t1", "Read", "c1") +
                         tool_line("t2", "SubmitPlan", "plan-call") + text_line("m2", "assistant", "done")},
      // A message written again keeps its first place and shows its newest line.
      {"edits", header + text_line("m1", "user", "first") + text_line("m2", "assistant", "x") +
                    text_line("m1", "user", "edited") + text_line("m3", "user", "y") + text_line("m2", "assistant", "z")},
      // Damaged lines take no place, not even for their id; a torn last line still counts.
      {"damaged", header + text_line("m1", "user", "a") + "{\"type\":\"message\",\"id\":\"m0\",\"role\":\"us\n" +
                      "not json at all\n" + "{\"type\":\"message\",\"id\":\"m2\"}\n" + "\xff\xfe\n" +
                      text_line("m0", "user", "late first") + without_newline(text_line("m4", "user", "torn"))},
      {"compactions", header + text_line("m1", "user", "a") + compaction_line("c1", "m1") +
                          text_line("m2", "user", "b") + compaction_line("c2", "m2")},
      {"forked", header + message_line("f1", "assistant", Json::array({Json{{"type", "text"}, {"text", "from"}}}), {},
                                       Json{{"forkedFrom", "s0"}, {"modelId", "m"}, {"status", "complete"}}) +
                     text_line("f2", "user", std::string(3000, 'w'))},
      {"empty", ""},
  };
  for (const auto& c : cases) session(c.name, c.lines);
  // The tool_call_id is that of line t2, the SubmitPlan call in the tool_calls transcript, which
  // ties the approval to a message on the page.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
      "updated_at) VALUES ('r1', 'tool_calls', 'turn', 'plan-call', '{\"steps\":[]}', 'approved', 1, 2)"));
  for (const auto& c : cases) {
    // Without a limit texts are written in full; a limit of 4 is shorter than "hello", so the
    // handling of long content is compared as well.
    for (auto limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(4)}) {
      auto old_bytes = built(c.name, limit);
      ASSERT_TRUE(old_bytes) << c.name;
      EXPECT_EQ(streamed(c.name, limit), old_bytes) << c.name << " limit " << limit.value_or(0);
    }
  }
  // Equal texts alone would also pass if both ways left the plan out, so its presence is checked
  // separately. The same holds for remoteWorkspace below.
  EXPECT_NE(built("tool_calls", {})->find("\"planHistory\""), std::string::npos);
  // Changed after the loop, so that this session has been compared first as a local one and now as
  // one run on another host.
  ASSERT_TRUE(conn.execute("UPDATE sessions SET execution_kind = 'host', execution_host_key = 'h1', "
                           "execution_working_dir = '/w' WHERE id = 'plain'"));
  EXPECT_EQ(streamed("plain", {}), built("plain", {}));
  EXPECT_NE(built("plain", {})->find("\"remoteWorkspace\""), std::string::npos);
  // A session without a row gives no answer, and streamed also expects that this is not an error.
  EXPECT_EQ(streamed("nobody", {}), std::nullopt);
}

TEST_F(WholePage, WritesWindowsWithTheSameBytesAsThePageBuilder) {
  const std::string header = "{\"type\":\"session\",\"id\":\"x\",\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  std::string many = header;
  // Numbers 3, 7, 11 and so on become tool lines, the rest texts by alternating roles. The texts
  // grow by 7 characters a step, so m29 ends in 203 x's and content limits cut some messages and
  // not others.
  for (int i = 0; i < 30; ++i) {
    many += i % 4 == 3 ? tool_line("t" + std::to_string(i), i == 7 ? "SubmitPlan" : "Read", "c" + std::to_string(i))
                       : text_line("m" + std::to_string(i), i % 2 ? "assistant" : "user",
                                   "line \"" + std::to_string(i) + "\" ü " + std::string(i * 7, 'x'));
    // The new line for m4 stands after m12 in the file, but the message keeps its place after t3,
    // so a window must fetch its text from far away.
    if (i == 12) many += compaction_line("c1", "m12") + text_line("m4", "user", "edited four");
    // Three damaged lines in the middle of the file. One starts like a message with id m0, and it
    // must neither replace the real m0 nor take a place.
    if (i == 20) many += "not json\n{\"type\":\"message\",\"id\":\"m0\",\"role\":\"us\n\xff\n";
  }
  // Lines near the plain form the window copies: each either copies to the same bytes or is decoded.
  many += "{\"type\":\"message\",\"id\":\"p1\",\"role\":\"assistant\",\"blocks\":[{\"type\":\"text\",\"text\":\"tq \\\" \\\\ \\n \\t \\u00e9 \\/\"}],"
          "\"meta\":{\"status\":\"complete\",\"modelId\":\"m\",\"agentName\":\"a\"},\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  // The text comes before the type, meta is an empty object and isError follows createdAt, so a
  // reader that counts on one order of members would go wrong.
  many += "{\"type\":\"message\",\"id\":\"p2\",\"role\":\"user\",\"blocks\":[{\"text\":\"a\\r\\b\\f\",\"type\":\"text\"}],"
          "\"meta\":{},\"createdAt\":\"2024-05-01T08:00:00.000Z\",\"isError\":true}\n";
  // Two text blocks have to be joined, and a status that is a number is not a usable one, so this
  // line tests more than copying a single string.
  many += "{\"type\":\"message\",\"id\":\"p3\",\"role\":\"user\",\"blocks\":[{\"text\":\"x\",\"type\":\"text\"},"
          "{\"text\":\"y\",\"type\":\"text\"}],\"meta\":{\"status\":7,\"steering\":true},\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  // The id appears twice, p4 and then p4b, and both ways must settle on the same one.
  many += "{\"type\":\"message\",\"id\":\"p4\",\"role\":\"user\",\"blocks\":[{\"text\":\"x\",\"type\":\"text\"}],"
          "\"createdAt\":\"2024-05-01T08:00:00.000Z\",\"id\":\"p4b\"}\n";
  // The space after the first comma is valid JSON, but it differs from the compact form of the
  // other lines.
  many += "{\"type\":\"message\", \"id\":\"p5\",\"role\":\"system\",\"blocks\":[{\"text\":\"x\",\"type\":\"text\"}],"
          "\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  // Here meta follows createdAt, and it carries members the lines before it do not have.
  many += "{\"type\":\"message\",\"id\":\"p6\",\"role\":\"system\",\"blocks\":[{\"text\":\"x\",\"type\":\"text\"}],"
          "\"createdAt\":\"2024-05-01T08:00:00.000Z\",\"meta\":{\"revisionRootId\":\"r\",\"parentToolCallId\":\"c3\"}}\n";
  // Holds the short escapes together with a raw 0x7f byte, which JSON allows unescaped, so a
  // copied line must leave it just as the value writer does.
  many += "{\"type\":\"message\",\"id\":\"p8\",\"role\":\"assistant\",\"blocks\":[{\"type\":\"text\",\"text\":\"q \\\" \\\\ \\n\\t\\r\\b\\f \x7f\"}],"
          "\"meta\":{\"status\":\"complete\",\"providerId\":\"prov\",\"modelId\":\"m\",\"command\":\"/c\",\"revisionRootId\":\"r0\","
          "\"agentName\":\"ag\"},\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  // Uses call c7 again, the call of t7, so the single approval row below applies to a second
  // SubmitPlan line. The result is a bare string, not an object.
  many += message_line("p9", "tool", Json::array({Json{{"type", "tool_call"}, {"callId", "c7"}, {"args", {{"q", {1, "two"}}}},
                                                        {"result", "ok"}, {"status", "done"}, {"durationMs", 5}}}),
                       "SubmitPlan");
  // The id c70 begins with c7, so matching call ids by prefix would wrongly tie the approval to
  // this line.
  many += message_line("p10", "tool", Json::array({Json{{"type", "tool_call"}, {"callId", "c70"}, {"args", {{"q", {1, "two"}}}},
                                                         {"result", {{"ok", true}}}, {"status", "done"}, {"durationMs", 5}}}),
                       "Read");
  // Multi-byte text tests that content is cut between characters, and p1 is written again at the
  // very end though its place is much earlier.
  many += text_line("p7", "user", "日本語のテキスト " + std::string(40, 'z')) + text_line("p1", "assistant", "p1 edited");
  session("many", many);
  session("forked", header + message_line("f1", "assistant", Json::array({Json{{"type", "text"}, {"text", "from"}}}),
                                          {}, Json{{"forkedFrom", "s0"}, {"modelId", "m"}, {"status", "complete"}}) +
                        text_line("f2", "user", std::string(3000, 'w')));
  // The approval names c7, so a page shows the plan just when its window reaches a message with
  // that call.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
      "updated_at) VALUES ('r1', 'many', 'turn', 'c7', '{\"steps\":[]}', 'approved', 1, 2)"));
  ASSERT_TRUE(conn.execute("UPDATE sessions SET execution_kind = 'host', execution_host_key = 'h1', "
                           "execution_working_dir = '/w' WHERE id = 'forked'"));
  using I = std::optional<std::int64_t>;
  using U = std::optional<std::uint64_t>;
  using S = std::optional<std::string>;
  // The members follow the order of MessagePageParams: before, limit, content limit, anchor. A
  // limit is given in each row because window_both dereferences it. The edge rows ask for messages
  // before 0, where there are none, before 100, past the end of the transcript, and for 50, more
  // than it holds.
  struct Case {
    std::string session;
    I before, limit;
    U content;
    S around;
  } cases[] = {
      {"many", {}, 5, {}, {}},        {"many", {}, 50, {}, {}},      {"many", 10, 4, {}, {}},
      {"many", 0, 3, {}, {}},         {"many", 100, 5, 8, {}},       {"many", {}, 6, 3, {}},
      {"many", {}, 7, {}, "m4"},      {"many", {}, 4, 5, "m12"},     {"many", {}, 3, {}, "t7"},
      {"many", {}, 1, 2, "m29"},      {"forked", {}, 1, {}, {}},     {"forked", {}, 2, 100, "f2"},
      {"many", {}, 15, {}, {}},       {"many", {}, 15, 9, {}},       {"many", {}, 15, 44, {}},
      {"many", {}, 15, 1, {}},        {"many", {}, 4, {}, "p10"},
      {"many", {}, 5, 3, "p6"},       {"many", {}, 3, 1, "p7"},
  };
  for (const auto& c : cases) {
    MessagePageParams params{c.before, c.limit, c.content, c.around};
    auto [old_bytes, new_bytes] = window_both(c.session, params);
    ASSERT_TRUE(old_bytes) << c.session << " " << c.around.value_or("-");
    EXPECT_EQ(new_bytes, old_bytes) << c.session << " before " << c.before.value_or(-1) << " limit " << *c.limit
                                    << " content " << c.content.value_or(0) << " around " << c.around.value_or("-");
  }
  // The window around t7 must contain the plan, which shows that the equal texts above did not
  // agree by leaving it out.
  auto [with_plan, unused] = window_both("many", MessagePageParams{{}, 4, {}, "t7"});
  EXPECT_NE(with_plan->find("\"planHistory\""), std::string::npos);
  auto [remote, unused2] = window_both("forked", MessagePageParams{{}, 1, {}, {}});
  EXPECT_NE(remote->find("\"remoteWorkspace\""), std::string::npos);
}

// What a window read keeps of its lines serves the next read only where those bytes still
// stand: each read below gives the page builder's bytes whatever the last read left behind.
TEST_F(WholePage, KeptLinesServeOnlyTheFileTheyCameFrom) {
  const std::string header = "{\"type\":\"session\",\"id\":\"x\",\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  std::string lines = header;
  // Makes m0 to m10 with t3, t7 and t11 among them, twelve messages in all.
  for (int i = 0; i < 12; ++i)
    lines += i % 4 == 3 ? tool_line("t" + std::to_string(i), i == 7 ? "SubmitPlan" : "Read", "c" + std::to_string(i))
                        : text_line("m" + std::to_string(i), "user", "text " + std::to_string(i) + std::string(40, 'a'));
  session("k", lines);
  ASSERT_TRUE(conn.execute(
      "INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, status, created_at, "
      "updated_at) VALUES ('r1', 'k', 'turn', 'c7', '{\"steps\":[]}', 'pending', 1, 2)"));
  const std::string path = dir.path() + "/sessions/k.jsonl";
  // The last six of twelve are m6 to t11, so the window includes t7, whose approval changes below.
  // After m12 is appended it runs from t7 to m12 and still includes it.
  const MessagePageParams last{{}, 6, {}, {}};
  // The comparing is done by the expectations inside window_both. The builder's text is returned
  // so that a caller can look for a word in it, and an empty string on failure makes that search
  // fail too.
  auto same = [&](const MessagePageParams& p, const std::string& why) {
    auto [built, unused] = window_both("k", p);
    EXPECT_TRUE(built) << why;
    return built.value_or("");
  };
  same(last, "first read");
  // The second read is the first that can meet lines kept by an earlier one; the approval must
  // still show its pending state.
  EXPECT_NE(same(last, "read again").find("pending"), std::string::npos);

  // Rows change while the transcript stays the same, so the kept lines are still good but the
  // approval state and the title must be read anew.
  ASSERT_TRUE(conn.execute("UPDATE plan_approvals SET status = 'approved' WHERE request_id = 'r1'"));
  ASSERT_TRUE(conn.execute("UPDATE sessions SET title = 'renamed', updated_at = 9 WHERE id = 'k'"));
  const std::string changed = same(last, "a changed row and approval");
  EXPECT_NE(changed.find("renamed"), std::string::npos);
  EXPECT_NE(changed.find("approved"), std::string::npos);

  // The stream is a temporary, so it is closed and its bytes are in the file before the next read.
  // m12 enters the window, while the edited m1 keeps its early place and stays outside.
  std::ofstream(path, std::ios::app | std::ios::binary) << text_line("m12", "user", "appended") << text_line("m1", "user", "m1 edited");
  EXPECT_NE(same(last, "after appends").find("appended"), std::string::npos);
  // Kept lines came from a read without a content limit, so serving them unchanged here would give
  // texts that are too long.
  same(MessagePageParams{{}, 6, 5, {}}, "another content limit");
  same(MessagePageParams{{}, 6, 3, "m12"}, "an anchor among the kept lines");
  same(last, "the plain window once more");

  // The same bytes at the same offsets but one: once in the same file after an eviction (a
  // freed inode may come back), once in a file renamed over the transcript.
  std::string text = lines + text_line("m12", "user", "appended") + text_line("m1", "user", "m1 edited");
  const auto at = text.rfind("appended");
  // Both words have 8 letters, so the file size and the offset of each line stay the same and just
  // the bytes differ.
  text.replace(at, 8, "APPENDED");
  // Dropping the index forces the next read to build it again, while lines kept from before could
  // still seem to fit the unchanged offsets.
  evict_transcript_index("k");
  // Opening with in and out does not truncate the file, so the bytes are written over the old ones
  // in the same file.
  std::ofstream(path, std::ios::in | std::ios::out | std::ios::binary) << text;
  EXPECT_NE(same(last, "rewritten in place").find("APPENDED"), std::string::npos);
  // A third spelling, so neither the first text nor the rewritten one could pass the check after
  // the rename.
  text.replace(at, 8, "appendeD");
  std::ofstream(path + ".new", std::ios::binary) << text;
  // The new file is complete and closed before the rename puts it in place, so a reader finds
  // either the old transcript or the new one. The path and size stay the same, but it is another
  // file.
  std::filesystem::rename(path + ".new", path);
  EXPECT_NE(same(last, "renamed over").find("appendeD"), std::string::npos);
}

// A page read through a read-only connection keeps the session's row it read, and reads it
// again once another connection, here the writer, has committed anything.
TEST_F(WholePage, RowKeptForAReaderIsReadAgainAfterAnyCommit) {
  session("r", "{\"type\":\"session\",\"id\":\"r\",\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n" +
                   text_line("m0", "user", "hello"));
  // A second connection to the same database file, so a change made through conn reaches it as
  // another connection's commit.
  auto reader = db::DbConnection::open_read_only(dir.path() + "/kiv.sqlite", dir.path());
  ASSERT_TRUE(reader) << reader.error().chain();
  ASSERT_TRUE(reader->read_only());
  ASSERT_FALSE(conn.read_only());
  // Lends out the reader by reference, so the reader must outlive each call made with it.
  const WithConnection with_reader = [&](const std::function<void(db::DbConnection&)>& use) -> Status {
    use(*reader);
    return {};
  };
  const MessagePageParams last{{}, 5, {}, {}};
  auto page = [&] {
    // No warm index is passed, so the transcript is read the ordinary way and what varies between
    // the calls is the row.
    auto got = encode_window_answer(with_reader, ctx.data_dir, ctx.fs, "r", last, nullptr);
    EXPECT_TRUE(got && *got);
    return got && *got ? records::to_json_text(**got) : std::string();
  };
  // Searches the encoded JSON, so the title has to be given with its escapes: T "1" is looked up
  // with a backslash before each quote.
  auto title_is = [&](const std::string& text, const std::string& title) {
    return text.find("\"title\":\"" + title + "\"") != std::string::npos;
  };
  EXPECT_TRUE(title_is(page(), "T \\\"1\\\""));
  // Nothing was committed since the first read, so a kept row may serve here and must give the
  // same title.
  EXPECT_TRUE(title_is(page(), "T \\\"1\\\"")) << "read again";

  // The statement runs outside a transaction, so it is committed on its own before the next page
  // is read.
  ASSERT_TRUE(conn.execute("UPDATE sessions SET title = 'renamed' WHERE id = 'r'"));
  EXPECT_TRUE(title_is(page(), "renamed")) << "after the writer's commit";
  // A commit elsewhere in the file is as good a reason to read the row again.
  ASSERT_TRUE(conn.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('other', 'o', 1, 1)"));
  // No page is read between the insert and this update, so the next read has two commits to notice
  // at once.
  ASSERT_TRUE(conn.execute("UPDATE sessions SET title = 'again' WHERE id = 'r'"));
  EXPECT_TRUE(title_is(page(), "again"));
  // The row stays in the table and is just marked deleted, so a reader that kept the earlier row
  // would still write a page.
  ASSERT_TRUE(conn.execute("UPDATE sessions SET deleted_at = 10 WHERE id = 'r'"));
  auto gone = encode_window_answer(with_reader, ctx.data_dir, ctx.fs, "r", last, nullptr);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone) << "a deleted row is no page";
}

// A window is read on the reader only through an index that still covers the file as it
// stands: an append or a replaced file is seen before any read, and a window that asks much
// or reads many bytes is never quick.
TEST_F(WholePage, QuickWindowSeesEveryChangeAndRefusesWhatIsSlow) {
  const std::string header = "{\"type\":\"session\",\"id\":\"x\",\"createdAt\":\"2024-05-01T08:00:00.000Z\"}\n";
  std::string lines = header;
  for (int i = 0; i < 8; ++i) lines += text_line("m" + std::to_string(i), "user", "text " + std::to_string(i));
  session("q", lines);
  const std::string path = dir.path() + "/sessions/q.jsonl";
  const MessagePageParams last{{}, 3, {}, {}};
  // An empty result means that the window is not quick, which is a normal answer; an error fails
  // the test at once.
  auto quick = [&](const MessagePageParams& p, QuickWindowLimits limits = {}) {
    auto got = quick_window(ctx.data_dir, ctx.fs, "q", p, limits);
    EXPECT_TRUE(got) << got.error().chain();
    return got ? *got : std::nullopt;
  };
  // The full read, which works without a warm index and leaves one behind for the quick_read after
  // it.
  auto worker_read = [&](const MessagePageParams& p) {
    auto page = encode_window_answer(ctx, "q", p);
    EXPECT_TRUE(page && *page);
    return page && *page ? records::to_json_text(**page) : std::string();
  };
  // Takes the warm index first and then reads through it, in the order a caller must use. It fails
  // if no quick read is offered, so call it after worker_read.
  auto quick_read = [&](const MessagePageParams& p) {
    auto warm = quick(p);
    EXPECT_TRUE(warm);
    if (!warm) return std::string();
    auto page = encode_window_answer(ctx, "q", p, &*warm);
    EXPECT_TRUE(page && *page);
    return page && *page ? records::to_json_text(**page) : std::string();
  };

  // Starts from a cold index, where a quick read must be refused and must not load the index
  // itself.
  evict_transcript_index("q");
  EXPECT_FALSE(quick(last)) << "a cold index";
  const std::string first = worker_read(last);
  EXPECT_EQ(quick_read(last), first);

  std::ofstream(path, std::ios::app | std::ios::binary) << text_line("m8", "user", "appended");
  // The index is warm but ends before the new line. Accepting it would give a page without m8, so
  // it must be refused until worker_read has brought it up to date.
  EXPECT_FALSE(quick(last)) << "an append";
  const std::string grown = worker_read(last);
  EXPECT_NE(grown.find("appended"), std::string::npos);
  EXPECT_EQ(quick_read(last), grown);

  // A file of the same size renamed over the transcript.
  std::string replaced = lines + text_line("m8", "user", "replaced");
  // "appended" and "replaced" both have 8 letters, so the size gives the change away to nobody.
  // The assertion keeps this premise true if the texts are ever edited.
  ASSERT_EQ(replaced.size(), std::filesystem::file_size(path));
  std::ofstream(path + ".new", std::ios::binary) << replaced;
  std::filesystem::rename(path + ".new", path);
  // The size matches what the index covers, so the refusal has to rest on something other than the
  // file's length.
  EXPECT_FALSE(quick(last)) << "a replaced file";
  const std::string after = worker_read(last);
  EXPECT_NE(after.find("replaced"), std::string::npos);
  EXPECT_EQ(quick_read(last), after);

  // One more than the 100 messages a quick window may ask for; the index is warm at this point, so
  // the limit alone causes the refusal.
  EXPECT_FALSE(quick(MessagePageParams{{}, 101, {}, {}}));
  // An anchored window is refused even when it is as small as this one.
  EXPECT_FALSE(quick(MessagePageParams{{}, 3, {}, "m4"}));
  EXPECT_FALSE(quick(last, QuickWindowLimits{100, 100})) << "three lines of more than 100 bytes";
  // The two messages before position 2 are m0 and m1, whose short lines fit together into 400
  // bytes, so the same warm index does serve a window within its limits.
  EXPECT_TRUE(quick(MessagePageParams{2, 2, {}, {}}, QuickWindowLimits{100, 400}));

  // The index in memory outlives the file, so a quick read has to look at the file itself. A
  // missing one is refused without an error.
  std::filesystem::remove(path);
  EXPECT_FALSE(quick(last)) << "a removed file";
}

}  // namespace
}  // namespace host::sessions
