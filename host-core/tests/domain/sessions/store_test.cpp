#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "stores/db/database.hpp"
#include "domain/sessions/recovery.hpp"
#include "core/records/session_answers.hpp"
#include "core/records/json_writer.hpp"
#include "domain/sessions/readers.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/inflight_replies.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/transcripts/inflight.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/transcripts/write_scope.hpp"
#include "stores/db/steps.hpp"

#include <filesystem>
#include <functional>
#include <set>
#include <fstream>

namespace host::sessions {
namespace {

records::UiMessage ui(std::string id, std::string role, std::string content, std::string at = "2024-01-01T00:00:01.000Z") {
  records::UiMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.createdAt = std::move(at);
  return m;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(opened) << opened.error().chain();
    conn = std::move(*opened);
    add_session("s1");
    add_session("s2");
  }
  void add_session(const std::string& id, const std::string& title = "Title") {
    ASSERT_TRUE(conn.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, 0, 0)", id, title));
  }
  void add_turn(const std::string& id, const std::string& session, const std::string& status = "running") {
    ASSERT_TRUE(conn.execute("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, 0)", id,
                             session, status));
  }
  std::int64_t scalar(const std::string& sql) {
    return *conn.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.int64(0); });
  }
  std::string text(const std::string& sql) {
    return *conn.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.text(0); });
  }
  std::vector<records::MessageRecord> transcript(const std::string& id = "s1") {
    return *transcripts::load_messages(dir.path(), id);
  }
  void append(const std::string& session, const records::UiMessage& m, std::optional<std::string> turn = {}) {
    auto st = append_message(ctx, session, m, std::move(turn));
    ASSERT_TRUE(st) << st.error().chain();
  }

  test::TempDir dir;
  db::DbConnection conn;
  StoreContext ctx{conn, dir.path()};
};

TEST_F(Store, AppendsNumberMessagesAndRepeatsAreHarmless) {
  append("s1", ui("m1", "user", "hello"));
  append("s1", ui("m2", "user", "again"));
  append("s1", ui("m1", "user", "hello"));
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's1'"), 2);
  EXPECT_EQ(scalar("SELECT seq FROM messages WHERE id = 'm2'"), 1);
  EXPECT_EQ(transcript().size(), 2u);
  EXPECT_EQ(text("SELECT text FROM messages WHERE id = 'm1'"), "hello");
}

// The index reads a message's text in place; one with a NUL inside is still stored whole.
TEST_F(Store, TextWithANulInsideIsIndexedWhole) {
  const std::string content("before\0after words", 18);
  append("s1", ui("m1", "user", content));
  EXPECT_EQ(text("SELECT text FROM messages WHERE id = 'm1'"), content);
  EXPECT_EQ(transcript().at(0).blocks.at(0).at("text"), content);
}

TEST_F(Store, StreamingReplyEndsAsOneRowOneLineAndNoCheckpoint) {
  add_turn("t1", "s1");
  auto reply = ui("r1", "assistant", "par");
  reply.status = "streaming";
  append("s1", reply, "t1");
  EXPECT_EQ(scalar("SELECT streaming FROM messages WHERE id = 'r1'"), 1);
  auto saved = transcripts::load_inflight_checkpoint(dir.path(), "s1");
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ((*saved)->turnId, "t1");

  reply.content = "partial";
  append("s1", reply, "t1");
  // A row without the streaming mark asks the transcript record.
  ASSERT_TRUE(conn.execute("UPDATE messages SET streaming = NULL WHERE id = 'r1'"));
  EXPECT_EQ(get_message_role_streaming(ctx, "s1", "r1"), true);
  EXPECT_EQ(get_message_role_streaming(ctx, "s1", "none"), false);
  reply.content = "partial answer";
  reply.status = "done";
  append("s1", reply, "t1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_id = 's1'"), 1);
  EXPECT_EQ(scalar("SELECT streaming FROM messages WHERE id = 'r1'"), 0);
  auto lines = transcript();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(build_ui_message(lines.back()).content, "partial answer");
  EXPECT_EQ(dedupe_entries_by_id(lines).size(), 1u);
  EXPECT_EQ(*transcripts::load_inflight_checkpoint(dir.path(), "s1"), std::nullopt);
  auto hits = search_messages(conn, "answer", 20);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
}

TEST_F(Store, MissingRowsTurnsAndTakenIdsAreHandled) {
  // No row and no transcript: a "Recovered session" row takes the message as its first.
  append("s3", ui("m1", "user", "first"));
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = 's3'"), "Recovered session");
  EXPECT_EQ(scalar("SELECT seq FROM messages WHERE id = 'm1'"), 0);

  // The same id in another session is stored under the scoped id.
  append("s2", ui("m1", "user", "copy"));
  EXPECT_EQ(text("SELECT session_id FROM messages WHERE id = 's2:m1'"), "s2");
  EXPECT_EQ(transcript("s2").at(0).id, "s2:m1");

  // A turn of another session is not kept on the message.
  add_turn("t9", "s1");
  append("s2", ui("m5", "user", "x"), "t9");
  EXPECT_EQ(scalar("SELECT turn_id IS NULL FROM messages WHERE id = 'm5'"), 1);

  auto bad = append_message(ctx, "bad id", ui("m7", "user", "x"), std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid session id: \"bad id\"");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE id = 'bad id'"), 0);
}

TEST_F(Store, CompactionsAreCheckedAndAppended) {
  records::CompactionRecord c{"c1", "   ", std::nullopt, "m1", 0, {}, {}, {}, {}, {}, "2024-01-01T00:00:00.000Z"};
  EXPECT_EQ(append_compaction_record(ctx, "s1", c).error().message, "invalid compaction record");
  c.summary = "sum";
  c.tokensBefore = -1;
  EXPECT_EQ(append_compaction_record(ctx, "s1", c).error().message, "invalid compaction record");
  c.tokensBefore = 0;
  EXPECT_EQ(append_compaction_record(ctx, "nope", c).error().message, "session not found: nope");
  ASSERT_TRUE(append_compaction_record(ctx, "s1", c));
  EXPECT_EQ(transcripts::load_compactions(dir.path(), "s1")->size(), 1u);
}

TEST_F(Store, SearchPicksItsStatementByLength) {
  add_session("s4", "Other");
  struct Msg {
    const char* id;
    const char* text;
    const char* at;
  };
  const Msg msgs[] = {{"a", "Price 5% off", "2024-01-01T00:00:01.000Z"},
                      {"b", "5 apples", "2024-01-01T00:00:02.000Z"},
                      {"c", "snake_case name", "2024-01-01T00:00:03.000Z"},
                      {"d", "she said \"hi there\" loudly", "2024-01-01T00:00:04.000Z"},
                      {"e", "caf\xC3\xA9 au lait", "2024-01-01T00:00:05.000Z"}};
  for (const auto& m : msgs) append("s4", ui(m.id, "user", m.text, m.at));
  auto ids = [&](std::string_view q, std::int64_t limit = 20) {
    std::vector<std::string> out;
    auto hits = search_messages(conn, q, limit);
    EXPECT_TRUE(hits) << hits.error().chain();
    for (const auto& h : *hits) out.push_back(h.messageId);
    return out;
  };
  EXPECT_TRUE(ids("   ").empty());
  EXPECT_EQ(ids("5%"), std::vector<std::string>{"a"});
  EXPECT_EQ(ids("e_"), std::vector<std::string>{"c"});
  EXPECT_EQ(ids("\"hi"), std::vector<std::string>{"d"});
  EXPECT_EQ(ids(" APPLES "), std::vector<std::string>{"b"});
  EXPECT_EQ(ids("\xC3\xA9\xC3\xA9\xC3\xA9").size(), 0u);  // three characters: the full-text statement
  EXPECT_EQ(ids("a", 0).size(), 1u);
  EXPECT_EQ(ids("a", -5).size(), 1u);
  EXPECT_EQ(ids("a", 1000).size(), 4u);
  EXPECT_EQ(ids("a"), (std::vector<std::string>{"e", "d", "c", "b"}));  // newest first

  auto hit = search_messages(conn, "5%", 5)->at(0);
  EXPECT_EQ(serialize_search_hit(hit),
            nlohmann::json::parse(R"({"sessionId":"s4","sessionTitle":"Other","messageId":"a","role":"user",
                                      "snippet":"Price 5% off","createdAt":"2024-01-01T00:00:01.000Z"})"));
  EXPECT_EQ(search_messages(conn, "apples", 5)->at(0).snippet, "5 apples");
  // A NUL cannot be searched for: the query is refused, not failed.
  for (const std::string& q : {std::string("app\0les", 7), std::string("a\0", 2)}) {
    auto refused = search_messages(conn, q, 5);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::invalid_params);
  }
}

TEST_F(Store, InflightRepliesAreSavedAndHandedBackWhileTheirTurnRuns) {
  add_turn("t1", "s1");
  auto reply = ui("r1", "assistant", "partial");
  EXPECT_EQ(save_inflight_message(ctx, "s1", "t1", ui("u", "user", "x")).error().message,
            "in-flight checkpoint must be an assistant message");
  EXPECT_FALSE(save_inflight_message(ctx, "s1", "t1", ui("u", "Assistant", "x")));
  EXPECT_EQ(save_inflight_message(ctx, "s1", "t1", ui("r1", "assistant", " \n ")), false);
  auto thinking = ui("r1", "assistant", " ");
  thinking.thinking = "pondering";
  EXPECT_EQ(save_inflight_message(ctx, "s1", "t1", thinking), true);
  EXPECT_EQ(save_inflight_message(ctx, "s1", "t1", reply), true);
  auto got = get_inflight_message(ctx, "s1");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->message.content, "partial");
  auto json = serialize_inflight_reply(**got);
  EXPECT_EQ(json["turnId"], "t1");
  EXPECT_EQ(json["message"]["content"], "partial");

  // An ended turn hides the checkpoint but leaves the file for recovery.
  ASSERT_TRUE(conn.execute("UPDATE turns SET status = 'completed' WHERE id = 't1'"));
  EXPECT_EQ(*get_inflight_message(ctx, "s1"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/sessions/s1.inflight.json"));

  // A reply stored for good removes the checkpoint instead of saving.
  append("s1", reply);
  EXPECT_EQ(save_inflight_message(ctx, "s1", std::nullopt, reply), false);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sessions/s1.inflight.json"));
}

TEST_F(Store, InflightSaveInsideARequestIsStagedUntilCommit) {
  transcripts::RequestTranscriptScope scope;
  {
    transcripts::TranscriptScopeBinding bind(scope);
    EXPECT_EQ(save_inflight_message(ctx, "s1", std::nullopt, ui("r1", "assistant", "x")), true);
    EXPECT_EQ(*get_inflight_message(ctx, "s1"), std::nullopt);  // not yet on disk
  }
  ASSERT_TRUE(transcripts::commit_transcript_writes(scope.take()));
  auto got = get_inflight_message(ctx, "s1");
  ASSERT_TRUE(got && *got);
  EXPECT_FALSE((*got)->turnId);
}

// The host stopped after a message's line was written and before its row was committed.
TEST_F(Store, AMessageWrittenButNeverIndexedIsIndexedWithoutASecondLine) {
  append("s1", ui("m1", "user", "a"));
  ASSERT_TRUE(transcripts::append_messages(dir.path(), "s1", "T0", ui_message_to_record(ui("m2", "user", "lost")).first));
  append("s2", ui("x1", "user", "elsewhere"));
  ASSERT_TRUE(transcripts::append_messages(dir.path(), "s2", "T0", ui_message_to_record(ui("x2", "user", "b")).first));

  // Start-up indexes a live session's unindexed last line under the next number.
  EXPECT_EQ(*index_unindexed_tails(ctx, {"s1", "s2"}), 2);
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's1'"), 2);
  EXPECT_EQ(scalar("SELECT seq FROM messages WHERE id = 'm2'"), 1);
  EXPECT_EQ(text("SELECT text FROM messages WHERE id = 'm2'"), "lost");
  EXPECT_EQ(*index_unindexed_tails(ctx, {"s1", "s2"}), 0);

  // A re-send of a written but unindexed message indexes it and writes no second line.
  ASSERT_TRUE(transcripts::append_messages(dir.path(), "s1", "T0", ui_message_to_record(ui("m3", "user", "c")).first));
  append("s1", ui("m3", "user", "c"));
  append("s1", ui("m3", "user", "c"));
  EXPECT_EQ(transcript().size(), 3u);
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's1'"), 3);
}

// A line that was written and never indexed (the host died between the two) is found by the
// next start whatever the last stop left: no mark, a mark it cannot trust, or a clean mark
// with the write logged after it.
TEST_F(Store, StartUpIndexesALostLineUnlessTheLastStopWasClean) {
  append("s1", ui("m0", "user", "first"));
  const std::string folder = dir.path() + "/sessions";
  const auto move_folder_time = [&] {
    std::filesystem::last_write_time(folder, std::filesystem::last_write_time(folder) + std::chrono::seconds(1));
  };
  const auto damage_mark = [&](const std::string& value_json) {
    ASSERT_TRUE(mark_clean_stop(ctx));
    ASSERT_TRUE(conn.execute("UPDATE kv SET value_json = ?1 WHERE ns = 'host'", value_json));
  };
  struct Case {
    const char* name;
    std::function<void()> stop;
  };
  const Case cases[] = {
      {"no mark: the host died", [] {}},
      {"a clean stop, the folder unchanged", [&] { ASSERT_TRUE(mark_clean_stop(ctx)); }},
      {"a mark the start before took",
       [&] {
         ASSERT_TRUE(mark_clean_stop(ctx));
         run_startup_recovery(ctx);
       }},
      {"a transcript added or replaced since the mark",
       [&] {
         ASSERT_TRUE(mark_clean_stop(ctx));
         move_folder_time();
       }},
      {"a cut mark", [&] { damage_mark(R"({"sessionsFolderMtimeNs":)"); }},
      {"a mark of another shape", [&] { damage_mark(R"({"sessionsFolderMtimeNs":"1"})"); }},
      {"a mark that is no object", [&] { damage_mark("[1]"); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "lost" + std::to_string(n++);
    c.stop();
    ASSERT_TRUE(transcripts::append_messages(dir.path(), "s1", "T0", ui_message_to_record(ui(id, "user", "x")).first));
    run_startup_recovery(ctx);
    EXPECT_EQ(scalar("SELECT count(*) FROM messages WHERE id = '" + id + "'"), 1);
  }

  // A transcript copied in after a clean stop still gets its row.
  ASSERT_TRUE(mark_clean_stop(ctx));
  ASSERT_TRUE(transcripts::append_messages(dir.path(), "s3", "T0", ui_message_to_record(ui("c1", "user", "copied")).first));
  move_folder_time();
  run_startup_recovery(ctx);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE id = 's3'"), 1);
}

// After a crash the start checks the sessions the last run's log names; a folder with no log
// (an older host's) has every transcript checked, and a transcript with no row is always found.
TEST_F(Store, AStartAfterACrashChecksTheLoggedSessionsOrEveryOneWithoutALog) {
  append("s1", ui("m0", "user", "first"));
  append("s2", ui("n0", "user", "first"));
  const std::string log = dir.path() + "/sessions-written.log";
  const auto lost_line = [&](const std::string& session, const std::string& id) {
    ASSERT_TRUE(transcripts::append_messages(dir.path(), session, "T0", ui_message_to_record(ui(id, "user", "x")).first));
  };
  const auto indexed = [&](const std::string& id) { return scalar("SELECT count(*) FROM messages WHERE id = '" + id + "'"); };

  run_startup_recovery(ctx);  // this run's log starts empty
  lost_line("s1", "a1");
  EXPECT_EQ(test::read_all(log), "s1\n");  // s2 was not written in this run
  run_startup_recovery(ctx);          // no mark: the host died
  EXPECT_EQ(indexed("a1"), 1);
  EXPECT_EQ(test::read_all(log), "");

  // A line cut by the crash names no session; the whole ones still count.
  lost_line("s2", "b1");
  std::ofstream(log, std::ios::app) << "s1-cut";
  run_startup_recovery(ctx);
  EXPECT_EQ(indexed("b1"), 1);

  // No log at all: every transcript is checked.
  lost_line("s1", "c1");
  std::filesystem::remove(log);
  run_startup_recovery(ctx);
  EXPECT_EQ(indexed("c1"), 1);
  EXPECT_TRUE(std::filesystem::exists(log));

  // A transcript that has no row, written by nobody in this run, gets its row.
  std::filesystem::copy_file(dir.path() + "/sessions/s2.jsonl", dir.path() + "/sessions/s9.jsonl");
  run_startup_recovery(ctx);
  EXPECT_EQ(scalar("SELECT count(*) FROM sessions WHERE id = 's9'"), 1);

  // A clean stop removes the log.
  ASSERT_TRUE(mark_clean_stop(ctx));
  EXPECT_FALSE(std::filesystem::exists(log));
}

// The list written row by row is the text the answer's value gives: a session run on another
// host keeps its extra member, hidden and deleted sessions stay out, odd texts are escaped.
TEST_F(Store, TheListWrittenAsItGoesIsTheAnswersEncodedText) {
  add_session("remote", "On \"another\" host\n");
  ASSERT_TRUE(conn.execute("UPDATE sessions SET execution_kind = 'host', execution_host_key = 'k', "
                           "execution_working_dir = '/srv/w', updated_at = 5 WHERE id = 'remote'"));
  add_session("side");
  add_session("gone");
  ASSERT_TRUE(conn.execute("UPDATE sessions SET deleted_at = 1 WHERE id = 'gone'"));
  ASSERT_TRUE(conn.execute("UPDATE sessions SET model_id = 'm', updated_at = 3 WHERE id = 's2'"));
  const std::set<std::string> hidden{"side"};

  auto written = encode_session_list_answer(conn, hidden);
  ASSERT_TRUE(written) << written.error().chain();
  records::SessionListAnswer answer;
  for (auto& view : session_list_views(*list_sessions(conn), hidden)) answer.sessions.push_back(std::move(view));
  std::string expected, got;
  records::append_json_text(expected, records::encode(answer));
  records::append_json_text(got, *written);
  EXPECT_EQ(got, expected);
  EXPECT_NE(got.find("remoteWorkspace"), std::string::npos);
  EXPECT_EQ(got.find("\"side\""), std::string::npos);
}

TEST_F(Store, IndexCacheAndMessagePage) {
  append("s1", ui("m1", "user", "a"));
  auto index = get_transcript_index(dir.path(), "s1");
  ASSERT_TRUE(index);
  EXPECT_EQ((*index)->message_offsets.size(), 1u);
  append("s1", ui("m2", "user", "b"));
  EXPECT_EQ((*get_transcript_index(dir.path(), "s1"))->message_offsets.size(), 2u);
  evict_transcript_index("s1");
  EXPECT_EQ((*get_transcript_index(dir.path(), "s1"))->message_offsets.size(), 2u);

  MessagePage page;
  page.summary.id = "s1";
  page.summary.title = "T";
  page.summary.mode = "agent";
  page.summary.updatedAt = page.summary.createdAt = "2024-01-01T00:00:00.000Z";
  page.hasMoreBefore = false;
  auto json = serialize_message_page(page);
  EXPECT_EQ(json["messages"], nlohmann::json::array());
  EXPECT_EQ(json["hasMoreBefore"], false);
  EXPECT_EQ(json["id"], "s1");
  EXPECT_FALSE(json.contains("planHistory") || json.contains("compactions") || json.contains("messageStart"));
}

}  // namespace
}  // namespace host::sessions
