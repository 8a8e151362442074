/*
 * Runs the session store's operations against a SQLite database and transcript files in a
 * temporary directory, then checks that both sides tell the same story. Tests build a session
 * through the History fixture, either with append, which feeds transcript and index together, or
 * with write_transcript and raw SQL, which let the two disagree on purpose. They then call one
 * operation, such as recovery, revision, cut, branch, import or replay, and read the results back
 * through ids() for the file and scalar() or text() for the tables. Across these tests
 * messages.seq counts from 0 while sessions.last_seq holds the number of messages, so it is also
 * the next seq to hand out.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "core/base/utf8.hpp"
#include "stores/db/database.hpp"
#include "domain/sessions/branching.hpp"
#include "domain/sessions/edit.hpp"
#include "domain/sessions/import.hpp"
#include "domain/sessions/provenance.hpp"
#include "domain/sessions/recovery.hpp"
#include "domain/sessions/replay.hpp"
#include "domain/sessions/revisions.hpp"
#include "domain/sessions/title_context.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/transcripts/inflight.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/steps.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;
using records::MessageRecord;
using records::UiMessage;

// Builds the UI form of a message, which append, the revision calls and import take. Fields such
// as status, revisionRootId and sessionMessage stay at their defaults, so a test that needs one
// sets it afterwards.
UiMessage ui(std::string id, std::string role, std::string content = "text") {
  UiMessage m;
  m.id = std::move(id);
  m.role = std::move(role);
  m.content = std::move(content);
  m.createdAt = "2024-01-01T00:00:01.000Z";
  return m;
}

// Builds the stored form of a message, with its text in a single text block and no meta. Tests
// pass their own time where the order or span of messages matters.
MessageRecord rec(std::string id, std::string role, std::string text, std::string at = "2024-01-01T00:00:01.000Z") {
  MessageRecord r;
  r.id = std::move(id);
  r.role = std::move(role);
  r.blocks = Json::array({Json{{"type", "text"}, {"text", std::move(text)}}});
  r.createdAt = std::move(at);
  return r;
}

// Gives each test its own directory and database, so ids like "s" or "u1" can be reused from test
// to test without clashing.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = *db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options());
    std::filesystem::create_directories(dir.path() + "/sessions");
  }
  // Inserts the row alone and writes no transcript. The ASSERT in this and the other void helpers
  // leaves just the helper, so after a failure the test body still runs on.
  void add_session(const std::string& id, const std::string& title = "Title") {
    ASSERT_TRUE(conn.execute("INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, 0, 0)", id, title));
  }
  // The default status matters: a turn left "running" is what makes a branch refuse, a cut abort
  // the turn and a checkpoint end as aborted.
  void add_turn(const std::string& id, const std::string& session, const std::string& status = "running") {
    ASSERT_TRUE(conn.execute("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, 0)", id,
                             session, status));
  }
  // Goes through append_message, so the message lands in the transcript and in the messages table.
  // Without a turn id it belongs to no turn.
  void append(const std::string& session, const UiMessage& m, std::optional<std::string> turn = {}) {
    auto st = append_message(ctx, session, m, std::move(turn));
    ASSERT_TRUE(st) << st.error().chain();
  }
  // A session with user and assistant messages u1 a1 u2 a2 ...
  void conversation(const std::string& session, int pairs, const std::string& prefix = "") {
    add_session(session);
    // With pairs = 2 this stores u1, a1, u2, a2 at seq 0 to 3 and leaves last_seq at 4. The prefix
    // is needed when one test makes several conversations, because message ids must not repeat
    // between sessions.
    for (int i = 1; i <= pairs; ++i) {
      append(session, ui(prefix + "u" + std::to_string(i), "user", "question " + std::to_string(i)));
      append(session, ui(prefix + "a" + std::to_string(i), "assistant", "answer " + std::to_string(i)));
    }
  }
  // Writes the file and leaves the database untouched, which is how tests set up a transcript that
  // the index knows nothing about, or only part of.
  void write_transcript(const std::string& session, const std::vector<MessageRecord>& messages) {
    ASSERT_TRUE(transcripts::write_transcript(dir.path(), session, "2024-01-01T00:00:00.000Z", messages, {}));
  }
  // The query has to yield a row, since the result is dereferenced directly. COUNT(*) meets that
  // even when nothing matches.
  std::int64_t scalar(const std::string& sql) { return *conn.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.int64(0); }); }
  std::string text(const std::string& sql) { return *conn.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.text(0); }); }
  // Reads the transcript and not the messages table, so pairing it with scalar() on the same
  // session covers both sides of a change.
  std::vector<std::string> ids(const std::string& session) {
    std::vector<std::string> out;
    auto loaded = transcripts::load_messages(dir.path(), session);
    for (const auto& m : *loaded) out.push_back(m.id);
    return out;
  }
  // Saves a half-finished reply, stamped one second after the default message time. An empty turn
  // gives a checkpoint that names no turn, which recovery handles differently from one whose turn
  // has completed.
  void checkpoint(const std::string& session, const MessageRecord& message, std::optional<std::string> turn) {
    records::InflightRecord r{1, session, std::move(turn), "2024-01-01T00:00:02.000Z", message};
    ASSERT_TRUE(transcripts::save_inflight_checkpoint(dir.path(), session, r));
  }
  // Looks at the file itself, so the answer doesn't depend on the loading code that is under test.
  bool has_checkpoint(const std::string& session) {
    return std::filesystem::exists(dir.path() + "/sessions/" + session + ".inflight.json");
  }

  // Declared first because conn and ctx depend on it: members are destroyed in reverse order, so
  // the connection closes before the directory object goes.
  test::TempDir dir;
  db::DbConnection conn;
  // Built while conn is still default-constructed. SetUp then assigns the opened connection into
  // that same conn object, so a test must not use ctx before SetUp has run.
  StoreContext ctx{conn, dir.path()};
};

TEST(RecoveredTitle, FirstUserMessageCollapsedAndCut) {
  const std::string sixty(60, 'x');
  // The title comes from the first user message, with runs of whitespace collapsed and the ends
  // trimmed. A blank first user message gives the fallback; the later one isn't tried. The last
  // case shows the limit of 48 counts characters, not bytes: 47 x and one two-byte letter make 48
  // characters in 49 bytes, and the letter stays whole.
  const std::pair<std::vector<MessageRecord>, std::string> cases[] = {
      {{}, "Recovered session"},
      {{rec("a", "assistant", "hi"), rec("u", "user", "  fix \n\n the   build\t")}, "fix the build"},
      {{rec("u", "user", sixty)}, std::string(48, 'x')},
      {{rec("u", "user", "   "), rec("v", "user", "later")}, "Recovered session"},
      {{rec("u", "user", std::string(47, 'x') + "\xC3\xA9\xC3\xA9")}, std::string(47, 'x') + "\xC3\xA9"},
  };
  for (const auto& [messages, title] : cases) EXPECT_EQ(recovered_title(messages), title);
}

TEST_F(History, TranscriptWithoutRowIsIndexedAgainAndTakenIdsAreScoped) {
  // Takes the id "shared" before recovery runs. Message ids are unique over the whole database, so
  // the lost transcript's own "shared" can't be indexed under that name.
  add_session("other");
  append("other", ui("shared", "user", "mine"));
  write_transcript("lost", {rec("m1", "user", "hello", "2024-02-01T00:00:00.000Z"),
                            rec("shared", "assistant", "reply", "2024-02-01T00:00:09.000Z")});
  write_transcript("empty", {});
  // This session has its row but no indexed messages. Recovery goes by the missing row alone, so
  // it leaves this one as it is, and the count for 'kept' below stays 0.
  add_session("kept");
  write_transcript("kept", {rec("k1", "user", "x")});

  // Counts "lost" and "empty". A transcript with no messages still gets a row, under the fallback
  // title.
  EXPECT_EQ(*restore_orphaned_session(ctx), 2);
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = 'lost'"), "hello");
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 'lost'"), 2);
  // Midnight UTC on 1 February 2024 in milliseconds, the time of the first message. updated_at is
  // 9000 more, taken from the last message nine seconds later.
  EXPECT_EQ(scalar("SELECT created_at FROM sessions WHERE id = 'lost'"), 1706745600000);
  EXPECT_EQ(scalar("SELECT updated_at FROM sessions WHERE id = 'lost'"), 1706745609000);
  // The clashing id gets the session id as a prefix, and the transcript is rewritten to match, so
  // file and index go on naming the same message.
  EXPECT_EQ(ids("lost"), (std::vector<std::string>{"m1", "lost:shared"}));
  EXPECT_EQ(scalar("SELECT seq FROM messages WHERE id = 'lost:shared'"), 1);
  EXPECT_EQ(text("SELECT title FROM sessions WHERE id = 'empty'"), "Recovered session");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_id = 'kept'"), 0);
  // Every transcript has a row by now, so running recovery again changes nothing.
  EXPECT_EQ(*restore_orphaned_session(ctx), 0);
}

TEST_F(History, CheckpointsAreFinishedOnceWithTheirTurnsOutcome) {
  struct Case {
    const char* name;
    std::optional<std::string> turn_status;  // none: the checkpoint names no turn
    // Asks for the reply to be finished even though its turn is no longer running.
    bool force;
    std::optional<std::string> finished;     // meta status of the answer; none: nothing written
    bool checkpoint_left;
  };
  // An unfinished turn, or none, turns the partial reply into an aborted one. Once the turn has
  // completed, the checkpoint is left alone unless force is set, and then the reply takes the
  // turn's outcome and is stored as "complete".
  const Case cases[] = {
      {"running turn", "running", false, "aborted", false},
      {"no turn", std::nullopt, false, "aborted", false},
      {"completed turn at start-up", "completed", false, std::nullopt, true},
      {"completed turn on request", "completed", true, "complete", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "s" + std::to_string(++n);
    add_session(session);
    std::optional<std::string> turn;
    if (c.turn_status) {
      turn = "t" + session;
      add_turn(*turn, session, *c.turn_status);
    }
    // The stored partial says "streaming"; the status checks below prove that this value is
    // replaced and not copied through.
    auto streaming = rec("r-" + session, "assistant", "partial");
    streaming.meta = Json{{"status", "streaming"}};
    checkpoint(session, streaming, turn);
    auto out = finish_inflight_reply(ctx, session, c.force);
    ASSERT_TRUE(out) << c.name << out.error().chain();
    EXPECT_EQ(out->has_value(), c.finished.has_value()) << c.name;
    EXPECT_EQ(has_checkpoint(session), c.checkpoint_left) << c.name;
    // When nothing was finished there is no stored message to look at; the checkpoint still being
    // there was checked just above.
    if (!c.finished) continue;
    EXPECT_EQ((*out)->status, c.finished) << c.name;
    auto stored = *transcripts::load_messages(dir.path(), session);
    ASSERT_EQ(stored.size(), 1u) << c.name;
    EXPECT_EQ((*stored[0].meta)["status"], *c.finished) << c.name;
    EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = '" + session + "'"), 1) << c.name;
    // A second run finds nothing left to do.
    EXPECT_FALSE(*finish_inflight_reply(ctx, session, true)) << c.name;
  }
}

TEST_F(History, CheckpointOfAMissingSessionGoesAFinishedOneIsDropped) {
  auto reply = rec("r1", "assistant", "partial");
  // No session row "gone" exists, so there is nothing to attach the reply to. The checkpoint is
  // removed and the call reports that nothing was finished, not an error.
  checkpoint("gone", reply, std::nullopt);
  EXPECT_FALSE(*finish_inflight_reply(ctx, "gone", true));
  EXPECT_FALSE(has_checkpoint("gone"));

  add_session("s");
  // The reply is already stored in its finished form, so the leftover checkpoint with the older
  // text must not overwrite it or add it again. last_seq staying at 1 shows that no second message
  // was counted.
  append("s", ui("r1", "assistant", "done"));
  checkpoint("s", reply, std::nullopt);
  EXPECT_FALSE(*finish_inflight_reply(ctx, "s", true));
  EXPECT_FALSE(has_checkpoint("s"));
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's'"), 1);
}

TEST_F(History, StreamingMessageStoredAlreadyIsFinishedInPlace) {
  add_session("s");
  add_turn("t", "s");
  // The index holds "par" as a streaming message while the checkpoint has the longer text.
  // Finishing must update that row, since inserting r1 a second time would clash with its id.
  auto partial = ui("r1", "assistant", "par");
  partial.status = "streaming";
  append("s", partial, "t");
  auto more = rec("r1", "assistant", "partial and more");
  more.meta = Json{{"status", "streaming"}};
  checkpoint("s", more, "t");
  auto out = finish_inflight_reply(ctx, "s", false);
  ASSERT_TRUE(out && *out);
  // A newer line of the same id stands for the message.
  auto stored = dedupe_entries_by_id(*transcripts::load_messages(dir.path(), "s"));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ((*stored[0].meta)["status"], "aborted");
  // The checkpoint's text wins over what was stored earlier, and the streaming flag is cleared so
  // the reply no longer looks live.
  EXPECT_EQ(text("SELECT text FROM messages WHERE id = 'r1'"), "partial and more");
  EXPECT_EQ(scalar("SELECT streaming FROM messages WHERE id = 'r1'"), 0);
}

TEST_F(History, RevisionsAreNumberedAndOneStaysActive) {
  conversation("s", 1);
  const std::vector<UiMessage> branch{ui("u1", "user")};
  // Numbers start at 1 and rise by one per root, whether or not the revision is saved as active.
  EXPECT_EQ(save_revision(ctx, "s", "u1", branch, false)->revisionIndex, 1);
  EXPECT_EQ(save_revision(ctx, "s", "u1", branch, true)->revisionIndex, 2);
  auto third = save_revision(ctx, "s", "u1", branch, false);
  EXPECT_EQ(third->revisionIndex, 3);
  // Saving an inactive revision leaves the active one in place, so the second stays active after
  // the third is added. Listing is in index order, which puts it at listed[1].
  EXPECT_FALSE(third->isActive);
  auto listed = *list_revisions(conn, "s", "u1");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](auto& r) { return r.isActive; }), 1);
  EXPECT_TRUE(listed[1].isActive);
  // A root of blanks counts as missing. These checks return an error and add no revision.
  EXPECT_EQ(save_revision(ctx, "s", "  ", branch, true).error().message, "rootUserId required");
  EXPECT_EQ(save_revision(ctx, "s", "u1", {}, true).error().message, "messages required");
  EXPECT_EQ(update_revision_message_count(ctx, "s", "u1", 9, branch).error().message, "revision not found");
  // A root without revisions gives an empty list, not an error.
  EXPECT_TRUE(list_revisions(conn, "s", "none")->empty());
}

TEST_F(History, OrphanRootsAreThoseNoNewUserMessageNames) {
  conversation("s", 1);
  // None of these roots is a message of the session: save_revision accepts a root id without
  // looking for it in the transcript.
  for (const char* root : {"r-excluded", "r-by-id", "r-by-user", "r-by-assistant"})
    ASSERT_TRUE(save_revision(ctx, "s", root, {ui("x", "user")}, false));
  auto by_user = ui("n1", "user");
  by_user.revisionRootId = "r-by-user";
  auto by_assistant = ui("n2", "assistant");
  by_assistant.revisionRootId = "r-by-assistant";
  // Of the four roots, one is excluded by the argument, one is the id of a listed user message and
  // one is named by a user message's revisionRootId. The fourth is named by an assistant message,
  // which doesn't count, so it is the one reported.
  auto roots = *list_revision_roots(conn, "s", {ui("r-by-id", "user"), by_user, by_assistant}, {"r-excluded"});
  EXPECT_EQ(roots, (std::vector<std::string>{"r-by-assistant"}));
}

TEST_F(History, FindsAMessageInAnyWindow) {
  add_session("s");
  std::vector<MessageRecord> many;
  // Enough messages that the search can't rely on looking at one end alone: m0 is the oldest line
  // and m129 the newest, and both must be found.
  for (int i = 0; i < 130; ++i) many.push_back(rec(std::string("m").append(std::to_string(i)), "user", "x"));
  write_transcript("s", many);
  EXPECT_EQ((*find_transcript_message(ctx, "s", "m0"))->id, "m0");
  EXPECT_EQ((*find_transcript_message(ctx, "s", "m129"))->id, "m129");
  EXPECT_FALSE(*find_transcript_message(ctx, "s", "nope"));
  // A session without a transcript file answers "not found" in the same way as an unknown id.
  add_session("empty");
  EXPECT_FALSE(*find_transcript_message(ctx, "empty", "m0"));
}

TEST_F(History, ReplacingTheListRewritesTranscriptIndexAndKeepsValidCompactions) {
  conversation("s", 2);
  auto compaction = [](std::string id, std::string through, std::optional<std::string> first) {
    records::CompactionRecord c;
    c.id = std::move(id);
    c.summary = "sum";
    c.throughMessageId = std::move(through);
    c.firstKeptMessageId = std::move(first);
    c.createdAt = "2024-01-01T00:00:00.000Z";
    return c;
  };
  // A compaction survives when both its ends are in the new list and the first kept message
  // doesn't come after the through message. "keep" runs from u1 (position 0) to a1 (position 1).
  // "late-first" has them reversed, "gone" points at a2, which is dropped, and "missing-first"
  // names an unknown id.
  for (const auto& c : {compaction("keep", "a1", "u1"), compaction("late-first", "u1", "a1"),
                        compaction("gone", "a2", std::nullopt), compaction("missing-first", "a1", "zz")})
    ASSERT_TRUE(append_compaction_record(ctx, "s", c));
  // Shrinks the session from four messages to two. Rows for u2 and a2 must go and last_seq must
  // fall back with them.
  ASSERT_TRUE(reindex_session_messages(ctx, "s", {ui("u1", "user"), ui("a1", "assistant")}, {}));
  EXPECT_EQ(ids("s"), (std::vector<std::string>{"u1", "a1"}));
  auto kept = *transcripts::load_compactions(dir.path(), "s");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, "keep");
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's'"), 2);
  EXPECT_EQ(scalar("SELECT MAX(seq) FROM messages WHERE session_id = 's'"), 1);
  // Proves that numbering resumes right after the rewritten list: the new message takes seq 2, the
  // value last_seq had before the append.
  append("s", ui("u3", "user"));
  EXPECT_EQ(scalar("SELECT seq FROM messages WHERE id = 'u3'"), 2);

  // An empty list is a valid replacement that clears the session but keeps its row, whereas an
  // unknown session is an error.
  ASSERT_TRUE(reindex_session_messages(ctx, "s", {}, {}));
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_id = 's'"), 0);
  EXPECT_EQ(reindex_session_messages(ctx, "nobody", {}, {}).error().message, "session not found: nobody");
}

TEST_F(History, ReplacingTheListArchivesARootItDrops) {
  conversation("s", 2);
  // Gives u2 one revision beforehand. The rewrite then drops u2 from the list, so the discarded
  // tail is archived as a second revision of the same root.
  ASSERT_TRUE(save_revision(ctx, "s", "u2", {ui("u2", "user")}, false));
  ASSERT_TRUE(reindex_session_messages(ctx, "s", {ui("u1", "user")}, {}));
  auto revisions = *list_revisions(conn, "s", "u2");
  ASSERT_EQ(revisions.size(), 2u);
  EXPECT_EQ(revisions[1].messageCount, 2);  // u2 and a2, taken before the rewrite
  EXPECT_TRUE(revisions[1].isActive);
}

TEST_F(History, CutsAtAPositionOrAMessage) {
  struct Case {
    const char* name;
    std::optional<std::string> from;
    std::optional<std::int64_t> before;
    // Number of messages left out of the four; the discarded count is derived from it as 4 - kept.
    std::int64_t kept;
    // The user message at which the cut starts, under which the removed part is archived. None
    // when nothing is removed or the cut starts at a reply.
    std::optional<std::string> root;
  };
  // A position past the end is clamped: 99 keeps all 4 and discards nothing. Cutting at u2
  // (position 2) keeps 2 and archives u2 and a2. Cutting at a2 keeps 3 and archives nothing, since
  // a reply can't be a revision root.
  const Case cases[] = {
      {"everything", std::nullopt, 0, 0, "u1"},
      {"past the end", std::nullopt, 99, 4, std::nullopt},
      {"at a user message", std::string("u2"), std::nullopt, 2, "u2"},
      {"at the last reply", std::string("a2"), std::nullopt, 3, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string session = "s" + std::to_string(++n);
    // Message ids are unique across sessions: each case names its own.
    const std::string p = session + "-";
    conversation(session, 2, p);
    // The id is padded with spaces to check that the call trims it before searching.
    auto from = c.from ? std::optional<std::string>(" " + p + std::string(base::trim(*c.from)) + " ") : std::nullopt;
    auto result = truncate_from_message(ctx, session, from, c.before);
    ASSERT_TRUE(result) << c.name << result.error().chain();
    EXPECT_EQ(result->keptCount, c.kept) << c.name;
    EXPECT_EQ(result->discardedCount, 4 - c.kept) << c.name;
    EXPECT_EQ(ids(session).size(), static_cast<std::size_t>(c.kept)) << c.name;
    ASSERT_EQ(result->revision.has_value(), c.root.has_value()) << c.name;
    if (!c.root) continue;
    EXPECT_EQ(result->revision->rootUserId, p + *c.root) << c.name;
    // One more than the single archived row: the count already includes the version that will take
    // the removed part's place.
    EXPECT_EQ(result->revision->revisionCount, 2) << c.name;
    auto stored = *list_revisions(conn, session, p + *c.root);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].messageCount, 4 - c.kept) << c.name;
    // The archived tail is no longer what the transcript shows, so it isn't marked active.
    EXPECT_FALSE(stored[0].isActive) << c.name;
  }
  // At least one of the two arguments is needed, and a blank id counts as none. Position 0 is
  // valid and cuts everything; only below that is it refused. The first word of each message is
  // its error code.
  const std::pair<std::pair<std::optional<std::string>, std::optional<std::int64_t>>, std::string> refused[] = {
      {{std::nullopt, std::nullopt}, "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {{std::string("  "), std::nullopt}, "INVALID_PARAMS: fromMessageId or truncateBefore required"},
      {{std::nullopt, -1}, "INVALID_PARAMS: truncateBefore must be non-negative"},
      {{std::string("zz"), std::nullopt}, "NOT_FOUND: truncateFromMessageId is not in this session"},
  };
  for (const auto& [args, message] : refused)
    EXPECT_EQ(truncate_from_message(ctx, "s2", args.first, args.second).error().message, message);
  EXPECT_EQ(truncate_from_message(ctx, "nobody", std::nullopt, 0).error().message, "NOT_FOUND: session not found");
}

TEST_F(History, CutAbortsTheRunningTurnAndDropsTheCheckpoint) {
  conversation("s", 1);
  add_turn("t", "s");
  // The checkpoint belongs to the running turn. If it outlived the cut, later recovery could add
  // the reply back to a conversation that has moved on.
  checkpoint("s", rec("r", "assistant", "partial"), "t");
  auto result = truncate_from_message(ctx, "s", std::string("a1"), std::nullopt);
  ASSERT_TRUE(result) << result.error().chain();
  EXPECT_EQ(result->abortedTurnId, "t");
  EXPECT_EQ(text("SELECT status FROM turns WHERE id = 't'"), "aborted");
  EXPECT_EQ(text("SELECT error_code FROM turns WHERE id = 't'"), "TURN_ABORTED");
  // An abort caused by a cut is recorded on the turn and raises no notification.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM notifications"), 0);
  EXPECT_FALSE(has_checkpoint("s"));
}

TEST_F(History, DeliveredMessagesCannotBeCutForgedOrAltered) {
  add_session("s");
  auto delivered = rec("d1", "user", "from elsewhere");
  delivered.meta = Json{{"sessionMessage", {{"messageId", "x"}}}};
  write_transcript("s", {delivered});
  // The transcript and the row are set up by hand, so last_seq has to be raised to 1 to agree with
  // them.
  ASSERT_TRUE(conn.execute("UPDATE sessions SET last_seq = 1 WHERE id = 's'"));
  ASSERT_TRUE(insert_message(conn, "s", 0, std::nullopt, delivered, std::string("from elsewhere")));
  // Position 0 would remove d1, which arrived from another session, so the whole cut is refused.
  EXPECT_EQ(truncate_from_message(ctx, "s", std::nullopt, 0).error().message,
            "PERMISSION_DENIED: session messages cannot be edited or regenerated");

  // Converting the stored record gives exactly what the guard compares with, so sending it back
  // unchanged passes. Changing the content breaks the match.
  auto same = build_ui_message(delivered);
  auto changed = same;
  changed.content = "altered";
  auto forged = ui("f1", "user");
  forged.sessionMessage = Json{{"messageId", "y"}};
  EXPECT_TRUE(guard_transcript_rewrite(ctx, "s", {same}));
  // Leaving a delivered message out of the new list passes this guard, although cutting it away
  // with truncate_from_message was refused above.
  EXPECT_TRUE(guard_transcript_rewrite(ctx, "s", {}));
  EXPECT_EQ(guard_transcript_rewrite(ctx, "s", {changed}).error().message,
            "PERMISSION_DENIED: session message provenance is immutable");
  EXPECT_EQ(guard_transcript_rewrite(ctx, "s", {forged}).error().message,
            "PERMISSION_DENIED: cannot forge a session message during transcript rewrite");
}

TEST_F(History, BranchCopiesUpToTheMessageUnderFreshIds) {
  conversation("s", 2);
  // The title of 150 characters is cut to 100, and the padded " a1 " is trimmed before the lookup.
  // The copy then holds u1 and a1.
  auto branched = branch_session(ctx, "s", std::string(150, 'b'), std::string(" a1 "));
  ASSERT_TRUE(branched) << branched.error().chain();
  ASSERT_EQ(branched->kind, BranchOutcome::Kind::created);
  const auto& page = *branched->page;
  EXPECT_EQ(page.summary.title, std::string(100, 'b'));
  ASSERT_EQ(page.messages.size(), 2u);
  // A copy that kept its source's ids would collide in the messages table, so no copied message
  // may carry one of these.
  const std::set<std::string> source{"u1", "a1", "u2", "a2"};
  for (const auto& m : page.messages) EXPECT_FALSE(source.contains(m.id));
  const std::string id = page.summary.id;
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = '" + id + "'"), 2);
  EXPECT_EQ(scalar("SELECT MAX(seq) FROM messages WHERE session_id = '" + id + "'"), 1);
  EXPECT_EQ(ids(id).size(), 2u);

  // A blank title counts as none and falls back to the source title with " (branch)" added. With
  // no message named, all four are copied.
  auto whole = branch_session(ctx, "s", std::string("  "), std::nullopt);
  EXPECT_EQ(whole->page->summary.title, "Title (branch)");
  EXPECT_EQ(whole->page->messages.size(), 4u);
  // An unknown message or session is reported as an outcome with a value, not as an error, so
  // callers must look at kind.
  EXPECT_EQ(branch_session(ctx, "s", std::nullopt, std::string("zz"))->kind, BranchOutcome::Kind::not_found);
  EXPECT_EQ(branch_session(ctx, "nobody", std::nullopt, std::nullopt)->kind, BranchOutcome::Kind::not_found);
}

TEST_F(History, BranchOfARunningSessionOnlyThroughASettledReply) {
  conversation("s", 1);
  add_turn("t", "s");
  append("s", ui("u2", "user"), "t");
  using Kind = BranchOutcome::Kind;
  // While a turn runs, the end of the session can still change, so a full copy is refused.
  // Branching through a1, a finished reply, works. A user message is refused even when it precedes
  // the running turn, as u1 does. An unknown id is still reported as not_found.
  const std::pair<std::optional<std::string>, Kind> cases[] = {
      {std::nullopt, Kind::running},
      {std::string("a1"), Kind::created},
      {std::string("u1"), Kind::running},
      {std::string("u2"), Kind::running},
      {std::string("zz"), Kind::not_found},
  };
  for (const auto& [through, kind] : cases) EXPECT_EQ(branch_session(ctx, "s", std::nullopt, through)->kind, kind);
}

TEST_F(History, ImportWritesTranscriptRowAndIndexOrNothing) {
  records::SessionSummary summary;
  summary.id = "import-codex-1";
  summary.title = "Imported";
  // "chat" is not kept: the row is stored with mode "plan", as checked below.
  summary.mode = "chat";
  summary.createdAt = "2024-01-01T00:00:00.000Z";
  summary.updatedAt = "2024-01-02T00:00:00.000Z";
  std::vector<UiMessage> messages;
  for (int i = 0; i < 5; ++i) messages.push_back(ui("im" + std::to_string(i), i % 2 ? "assistant" : "user"));
  // Imported data claims to have been delivered by another session. The claim must be dropped, or
  // the message would gain the protection that delivered messages have.
  messages[0].sessionMessage = Json{{"messageId", "claimed"}};
  ASSERT_EQ(*import_external_session(ctx, summary, messages), true);
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 'import-codex-1'"), 5);
  EXPECT_EQ(text("SELECT source FROM sessions WHERE id = 'import-codex-1'"), "codex");
  EXPECT_EQ(text("SELECT mode FROM sessions WHERE id = 'import-codex-1'"), "plan");
  EXPECT_FALSE((*transcripts::load_messages(dir.path(), "import-codex-1"))[0].meta.value_or(Json::object()).contains(
      "sessionMessage"));
  // Importing the same id again is no error; false says that the session was already there and
  // nothing was written.
  EXPECT_EQ(*import_external_session(ctx, summary, messages), false);

  // Message ids held by another session fail the index: neither row nor file stays.
  summary.id = "import-codex-2";
  EXPECT_FALSE(import_external_session(ctx, summary, messages));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions WHERE id = 'import-codex-2'"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sessions/import-codex-2.jsonl"));

  // The id becomes part of the transcript's file name, so one that would lead out of the sessions
  // directory is refused.
  summary.id = "../escape";
  EXPECT_FALSE(import_external_session(ctx, summary, {}));
  summary.id = "fine";
  summary.thinkingLevel = "huge";
  EXPECT_EQ(import_external_session(ctx, summary, {}).error().message,
            "thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit");
}

TEST_F(History, ReplayedTaskResultReplacesItsRunningSnapshot) {
  add_session("s");
  // The id and callId stay the same in every record, so only the status, the delegation and the
  // text decide whether a replay replaces the stored one.
  auto task = [](const std::string& status, const std::string& delegation, const std::string& result_text) {
    MessageRecord r;
    r.id = "t1";
    r.role = "tool";
    r.toolName = "Task";
    r.createdAt = "2024-01-01T00:00:01.000Z";
    r.blocks = Json::array({{{"type", "tool_call"},
                             {"callId", "c1"},
                             {"text", result_text},
                             {"result", {{"details", {{"delegationId", delegation}, {"status", status}}}}}}});
    return r;
  };
  write_transcript("s", {task("running", "d1", "working")});
  struct Case {
    const char* name;
    MessageRecord replay;
    std::string text_after;
  };
  // The cases run in order on one transcript. A replay replaces the stored result only if it has
  // ended itself, names the same delegation and finds a running snapshot. The third case satisfies
  // this and stores "all done"; the fourth then meets a completed result, so the late failure is
  // ignored.
  const Case cases[] = {
      {"still running", task("running", "d1", "x"), "working"},
      {"other delegation", task("completed", "d2", "x"), "working"},
      {"finished", task("completed", "d1", "all done"), "all done"},
      {"snapshot no longer running", task("failed", "d1", "late"), "all done"},
  };
  for (const auto& c : cases) {
    // Succeeds whether or not anything was replaced, and writes the transcript when it does, so
    // the text has to be read back to tell the cases apart.
    ASSERT_TRUE(check_delegation_snapshot(ctx, "s", c.replay)) << c.name;
    auto stored = *transcripts::load_messages(dir.path(), "s");
    EXPECT_EQ(stored.back().blocks[0]["text"], c.text_after) << c.name;
  }
}

TEST_F(History, ReplayFoundInTheTranscriptRebuildsTheIndex) {
  add_session("s");
  add_session("other");
  add_turn("mine", "s", "completed");
  add_turn("theirs", "other", "completed");
  write_transcript("s", {rec("m0", "user", "a"), rec("m1", "assistant", "b")});
  // The index knows m0 but not m1, though the transcript has both. The replay of m1 has to repair
  // that gap.
  ASSERT_TRUE(insert_message(conn, "s", 0, std::string("mine"), rec("m0", "user", "a"), std::string("a")));
  // An id that isn't in the transcript gives false and is left for the caller to store as a new
  // message.
  EXPECT_FALSE(*reconcile_replayed_message(ctx, "s", rec("zz", "user", "c")));
  ASSERT_TRUE(*reconcile_replayed_message(ctx, "s", rec("m1", "assistant", "b, replayed")));
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's'"), 2);
  EXPECT_EQ(scalar("SELECT seq FROM messages WHERE id = 'm1'"), 1);
  // The rebuild must carry over the turn of rows that were already indexed, because the transcript
  // records passed in here don't name one.
  EXPECT_EQ(text("SELECT turn_id FROM messages WHERE id = 'm0'"), "mine");
  // The indexed text comes from the replayed record, not from the line "b" in the file.
  EXPECT_EQ(text("SELECT text FROM messages WHERE id = 'm1'"), "b, replayed");
}

}  // namespace
}  // namespace host::sessions

namespace host::sessions {
namespace {

TEST_F(History, TitleContextOfADefaultTitledSession) {
  add_session("s", "New task");
  ASSERT_TRUE(conn.execute("UPDATE sessions SET title_source = 'default', provider_id = 'p' WHERE id = 's'"));
  add_turn("t", "s", "completed");
  add_turn("other", "s", "completed");
  // The prompt has 1001 characters, the last two of them two bytes long. It is cut to 1000
  // characters, so one of those letters remains and isn't split.
  append("s", ui("u", "user", std::string(999, 'q') + "\xC3\xA9\xC3\xA9"), "t");
  // This reply comes first but belongs to another turn. The context must pair the prompt with the
  // reply of its own turn, "the reply".
  append("s", ui("x", "assistant", "of another turn"), "other");
  append("s", ui("r", "assistant", "the reply"), "t");
  auto context = *load_title_context(conn, "s");
  ASSERT_TRUE(context);
  EXPECT_EQ(context->expectedTitle, "New task");
  EXPECT_EQ(context->userPrompt, std::string(999, 'q') + "\xC3\xA9");
  EXPECT_EQ(context->assistantReply, "the reply");
  // A provider id alone doesn't make a model key.
  EXPECT_FALSE(context->modelKey);
  EXPECT_EQ(serialize_title_request(*context).dump().substr(0, 18), R"({"assistantReply":)");

  // A title set by hand must not be replaced, so no context is offered even though the messages
  // are still there.
  ASSERT_TRUE(conn.execute("UPDATE sessions SET title_source = 'manual' WHERE id = 's'"));
  EXPECT_FALSE(*load_title_context(conn, "s"));
  add_session("blank");
  ASSERT_TRUE(conn.execute("UPDATE sessions SET title_source = 'default' WHERE id = 'blank'"));
  // A prompt of blanks gives nothing to base a title on.
  append("blank", ui("b", "user", "   "));
  EXPECT_FALSE(*load_title_context(conn, "blank"));
}

}  // namespace
}  // namespace host::sessions

namespace host::sessions {
namespace {

TEST_F(History, ActivationThatCannotCommitPutsTheOldTranscriptBack) {
  conversation("s", 2);
  // Archives u2 and a2 as revision 1 of root u2 and leaves u1 and a1. The edited message then
  // takes their place, so the transcript reads u1, a1, u2b.
  auto cut = truncate_from_message(ctx, "s", std::string("u2"), std::nullopt);
  ASSERT_TRUE(cut) << cut.error().chain();
  auto edited = ui("u2b", "user", "edited");
  edited.revisionRootId = "u2";
  edited.revisionCount = 2;
  edited.activeRevision = 2;
  append("s", edited);
  const auto before = ids("s");

  // A revision row without a payload line.
  ASSERT_TRUE(conn.execute("INSERT INTO message_revisions (id, session_id, root_user_id, revision_index, is_active, "
                           "message_count, created_at) VALUES ('x', 's', 'u2', 7, 0, 1, 0)"));
  // Both failures come before the transcript is changed: index 99 has no row, and index 7 has a
  // row but no stored messages to bring back.
  EXPECT_EQ(activate_revision(ctx, "s", "u2", 99, {}).error().message, "revision not found");
  EXPECT_EQ(activate_revision(ctx, "s", "u2", 7, {}).error().message, "revision payload missing from revisions file");
  EXPECT_EQ(ids("s"), before);

  // Makes the database refuse u2, which revision 1 must insert again. Activation then fails while
  // updating the index, and the file has to be brought back in line with it.
  ASSERT_TRUE(conn.execute_batch(
      "CREATE TRIGGER refuse_u2 BEFORE INSERT ON messages WHEN NEW.id = 'u2' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;"));
  auto failed = activate_revision(ctx, "s", "u2", 1, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(ids("s"), before);
  // The index is back as well: u2b, which the activation would have removed, still has its row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages WHERE session_id = 's' AND id = 'u2b'"), 1);

  ASSERT_TRUE(conn.execute_batch("DROP TRIGGER refuse_u2;"));
  // The same call succeeds once the trigger is gone, so the failed attempt left nothing behind
  // that blocks a retry.
  auto back = activate_revision(ctx, "s", "u2", 1, {});
  ASSERT_TRUE(back) << back.error().chain();
  EXPECT_EQ(ids("s"), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  EXPECT_EQ(scalar("SELECT last_seq FROM sessions WHERE id = 's'"), 4);
}

}  // namespace
}  // namespace host::sessions

namespace host::sessions {
namespace {

TEST_F(History, CheckpointSurvivesAFailingSessionLookup) {
  add_session("s");
  checkpoint("s", rec("r1", "assistant", "partial"), std::nullopt);
  // With the table renamed the lookup fails with an error, which is not the same as finding no
  // row. A missing session lets the checkpoint go; a failed lookup must keep it, or the partial
  // reply would be lost.
  ASSERT_TRUE(conn.execute_batch("ALTER TABLE sessions RENAME TO sessions_away;"));
  EXPECT_FALSE(finish_inflight_reply(ctx, "s", true));
  EXPECT_TRUE(has_checkpoint("s"));
  ASSERT_TRUE(conn.execute_batch("ALTER TABLE sessions_away RENAME TO sessions;"));
  // After the table is back, the kept checkpoint is finished as usual and then removed.
  EXPECT_TRUE(*finish_inflight_reply(ctx, "s", true));
  EXPECT_FALSE(has_checkpoint("s"));
}

}  // namespace
}  // namespace host::sessions
