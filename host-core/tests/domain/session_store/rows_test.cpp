/*
 * Follows a session row through its life: normalising and validating its words, creating, listing,
 * renaming, moving, configuring and deleting it. Most tests change a row through the domain
 * functions and then read the columns by SQL, so what was stored is checked apart from what was
 * answered. Refusals come in two forms that the tests keep apart: an error for input that breaks a
 * rule, and a success holding false or nothing for a session that is not there.
 */
#include <algorithm>
#include <filesystem>
#include <regex>

#include "fixture.hpp"
#include "core/fs/faulty_fs.hpp"
#include "domain/sessions/configure.hpp"
#include "domain/sessions/create.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/summary.hpp"
#include "domain/sessions/titles.hpp"
#include "domain/sessions/vocabulary.hpp"

namespace host::sessions::test {
namespace {

using nlohmann::json;

TEST(Vocabulary, NormalisesModesAndKnowsDefaultTitles) {
  struct Case {
    std::optional<std::string> in;
    std::string mode;
    std::optional<std::string> vode;
  };
  // The mode is matched exactly, with "chat" read as "plan" and anything unknown, such as "Plan",
  // falling back to "agent". The vode mode is trimmed and lowercased first, so " CODE " gives
  // "code", and unknown text gives "general". A missing value stays missing for the vode mode but
  // becomes "agent" for the mode.
  const Case cases[] = {
      {std::nullopt, "agent", std::nullopt}, {"chat", "plan", "general"}, {"plan", "plan", "general"},
      {"Plan", "agent", "general"},          {"goal", "goal", "general"}, {" CODE ", "agent", "code"},
      {"Design", "agent", "design"},         {"writing", "agent", "general"}, {"", "agent", "general"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_session_mode(c.in), c.mode) << c.in.value_or("<none>");
    EXPECT_EQ(normalize_vode_mode(c.in), c.vode) << c.in.value_or("<none>");
  }
  // Default titles are recognised in several languages after trimming, and a blank title counts as
  // one. Case matters, so "new task" is taken as the user's own.
  for (std::string t : {"New task", " New chat ", "Tarefa sem título", "新对话", "", "   "})
    EXPECT_TRUE(is_default_title(t)) << t;
  for (std::string t : {"new task", "New Task!", "Hello"}) EXPECT_FALSE(is_default_title(t)) << t;
}

// Each kana takes three bytes in UTF-8, so 80 of them are 240 bytes and must pass, while the 81st
// is refused just like an 81st "x". A byte count would refuse the third case.
TEST(Vocabulary, TitleRuleCountsCharactersNotBytes) {
  std::string kana;
  for (int i = 0; i < 80; ++i) kana += "あ";
  struct Case {
    std::string title;
    std::optional<std::string> stored;  // none: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {"  Hello  ", "Hello", ""},
      {std::string(80, 'x'), std::string(80, 'x'), ""},
      {kana, kana, ""},
      {std::string(81, 'x'), std::nullopt, "session title must be at most 80 characters"},
      {kana + "あ", std::nullopt, "session title must be at most 80 characters"},
      {" \t ", std::nullopt, "session title must not be empty"},
  };
  for (const auto& c : cases) {
    auto got = validate_session_title(c.title);
    // The two branches must stay apart: error() is meant for a refused title, and the value for an
    // accepted one.
    if (c.stored) {
      ASSERT_TRUE(got) << c.title;
      EXPECT_EQ(*got, *c.stored);
    } else {
      ASSERT_FALSE(got) << c.title;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // Unlike the mode, a level with the wrong case is refused rather than replaced by a default.
  EXPECT_EQ(validate_thinking_level("High").error().message,
            "thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit");
  EXPECT_EQ(validate_permission_mode("deny").error().message,
            "permissionMode must be one of inherit, ask, accept-edits, auto");
}

class Rows : public StoreTest {};

TEST_F(Rows, CreationStoresTheRowAndAnswersItsSummary) {
  auto s = create_session(conn, {});
  ASSERT_TRUE(s) << s.error().message;
  // The pattern asks for a random UUID: the third group starts with the version digit 4 and the
  // fourth with one of the variant digits 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(s->id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(s->createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  EXPECT_EQ(s->createdAt, s->updatedAt);
  // An unset project path, model and provider are written as null, while an unset vode mode,
  // project group and execution have no member at all. Comparing the whole object catches a member
  // that slips in.
  EXPECT_EQ(json(serialize_session_summary(*s)),
            (json{{"id", s->id}, {"title", "New task"}, {"messageCount", 0}, {"projectPath", nullptr},
                  {"modelId", nullptr}, {"providerId", nullptr}, {"mode", "agent"}, {"thinkingLevel", "off"},
                  {"permissionMode", "inherit"}, {"updatedAt", s->updatedAt}, {"createdAt", s->createdAt},
                  {"sideChat", false}, {"scheduledRun", false}}));
  auto read = get_session_summary(conn, s->id);
  ASSERT_TRUE(read && *read);
  // The answer of creation has to equal a fresh read, so a caller can use it without loading the
  // row again.
  EXPECT_EQ(**read, *s);
  // The two columns are joined without a separator: "default" and "local".
  EXPECT_EQ(text("SELECT title_source || execution_kind FROM sessions"), "defaultlocal");
}

TEST_F(Rows, CreationTitleSourceModeAndGroup) {
  struct Case {
    CreateSessionInput in;
    std::string title, source, mode;
    std::optional<std::string> vode, group;
  };
  // The title is stored with its blanks, and trimming serves just to decide the source: "  New
  // chat  " stays as typed yet counts as default, and "new task" is manual. A blank group id
  // becomes none and " g1 " becomes "g1". No group of that id exists here, so creation does not
  // look it up.
  const Case cases[] = {
      {{.title = "  New chat  "}, "  New chat  ", "default", "agent", {}, {}},
      {{.title = "Tarefa sem título"}, "Tarefa sem título", "default", "agent", {}, {}},
      {{.title = "new task"}, "new task", "manual", "agent", {}, {}},
      {{.title = "   "}, "   ", "default", "agent", {}, {}},
      {{.mode = "chat", .vodeMode = " CODE "}, "New task", "default", "plan", "code", {}},
      {{.mode = "Plan", .projectGroupId = "   ", .vodeMode = "other"}, "New task", "default", "agent", "general", {}},
      {{.projectGroupId = " g1 "}, "New task", "default", "agent", {}, "g1"},
  };
  for (const auto& c : cases) {
    auto s = create_session(conn, c.in);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(text("SELECT title FROM sessions WHERE id = '" + s->id + "'"), c.title);
    EXPECT_EQ(text("SELECT title_source FROM sessions WHERE id = '" + s->id + "'"), c.source) << c.title;
    EXPECT_EQ(s->mode, c.mode);
    EXPECT_EQ(s->vodeMode, c.vode);
    EXPECT_EQ(s->projectGroupId, c.group);
  }
}

// The project row is seeded under the canonical path while the session is created with the plain
// one. Finding one row afterwards shows that both were resolved to the same key. last_opened_at
// stays 7, as creating a session does not count as opening the project.
TEST_F(Rows, CreationReusesTheProjectRowWithoutOpeningIt) {
  const std::string folder = dir.path() + "/proj";
  std::filesystem::create_directories(folder);
  exec("INSERT INTO projects (path, name, created_at, last_opened_at) VALUES ('" +
       std::filesystem::canonical(folder).string() + "', 'proj', 5, 7)");
  auto s = create_session(conn, {.projectPath = folder});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->projectPath, std::filesystem::canonical(folder).string());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM projects"), 1);
  EXPECT_EQ(scalar("SELECT last_opened_at FROM projects"), 7);
  auto blank = create_session(conn, {.projectPath = "  "});
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->projectPath);
  EXPECT_FALSE(create_session(conn, {.thinkingLevel = "HIGH"}));
  EXPECT_FALSE(create_session(conn, {.permissionMode = "deny"}));
  // The two accepted creations are the only rows, so a refused level or permission mode leaves
  // nothing behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 2);
}

// updated_at runs from 1 to 4 so that newest first can be checked. "gone" is the newest and would
// lead the list if deleted rows were not hidden.
TEST_F(Rows, ListReadsFlagsExecutionAndHidesDeletedRows) {
  add_session("local", "", "", 1);
  // The directory is blank, so despite its kind and key this row reads as having no execution and
  // names no remote workspace.
  add_session("blank-host", ", execution_kind, execution_host_key, execution_working_dir", ", 'host', 'h', '  '", 2);
  add_session("host", ", execution_kind, execution_host_key, execution_working_dir, vode_mode",
              ", 'host', 'h', '/w', 'code'", 3);
  add_session("gone", ", deleted_at", ", 9", 4);
  exec("INSERT INTO scheduled_tasks (id, title, prompt, created_at, updated_at) VALUES ('t', 't', 'p', 0, 0)");
  // The run makes "local" a scheduled run, and the side chat row below marks "blank-host". Its
  // owner "local" is not itself a side chat, which the last flag check covers.
  exec("INSERT INTO task_runs (id, task_id, session_id, status, started_at) VALUES ('r', 't', 'local', 'done', 0)");
  exec("INSERT INTO side_chats (side_chat_id, owner_session_id, label_ordinal, title, anchor_message_id, "
       "last_activity_at, created_at, updated_at) VALUES ('blank-host', 'local', 1, 'x', 'm', 0, 0, 0)");
  auto all = list_sessions(conn);
  ASSERT_TRUE(all) << all.error().message;
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[0].id, "host");
  EXPECT_EQ((*all)[0].execution, records::SessionExecution::host("h", "/w"));
  EXPECT_EQ(serialize_session_summary((*all)[0])["vodeMode"], "code");
  EXPECT_EQ(session_value((*all)[0])["remoteWorkspace"], (json{{"hostKey", "h"}, {"path", "/w"}}));
  EXPECT_EQ((*all)[1].id, "blank-host");
  EXPECT_FALSE((*all)[1].execution);
  EXPECT_FALSE(session_value((*all)[1]).contains("remoteWorkspace"));
  EXPECT_TRUE((*all)[1].sideChat);
  EXPECT_TRUE((*all)[2].scheduledRun);
  EXPECT_FALSE((*all)[2].sideChat);
  EXPECT_FALSE(*get_session_summary(conn, "gone"));
  // The count includes the deleted row, so it is 4 where the list has 3.
  EXPECT_EQ(*count_sessions(conn), 4);
  auto ids = list_live_session_ids(conn);
  ASSERT_TRUE(ids) << ids.error().message;
  // Sorted first, because the test makes no claim about the order of the ids.
  std::sort(ids->begin(), ids->end());
  EXPECT_EQ(*ids, (std::vector<std::string>{"blank-host", "host", "local"}));
}

// The unknown member "pinned" is ignored and absent settings take defaults. The mode has no
// default, and its absence is an error that names it. A fractional messageCount is refused, not
// rounded.
TEST_F(Rows, SummaryDecodesWithDefaultsAndRefusesBadMembers) {
  auto s = deserialize_session_summary(
      json{{"id", "a"}, {"title", "t"}, {"mode", "agent"}, {"updatedAt", "u"}, {"createdAt", "c"}, {"pinned", 1}});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->messageCount, 0);
  EXPECT_EQ(s->thinkingLevel, "off");
  EXPECT_EQ(s->permissionMode, "inherit");
  EXPECT_FALSE(s->sideChat || s->scheduledRun);
  EXPECT_NE(deserialize_session_summary(json{{"id", "a"}, {"title", "t"}, {"updatedAt", "u"}, {"createdAt", "c"}})
                .error()
                .message.find("mode"),
            std::string::npos);
  EXPECT_FALSE(deserialize_session_summary(
      json{{"id", "a"}, {"title", "t"}, {"mode", "m"}, {"updatedAt", "u"}, {"createdAt", "c"}, {"messageCount", 1.5}}));
}

TEST_F(Rows, RenameMoveAndModeReads) {
  add_session("a", ", mode", ", 'chat'", 1);
  add_session("b", "", "", 2);
  ASSERT_TRUE(*rename_session(conn, "a", "  Mine  "));
  EXPECT_EQ(text("SELECT title || '/' || title_source FROM sessions WHERE id = 'a'"), "Mine/manual");
  EXPECT_FALSE(*rename_session(conn, "zzz", "x"));
  EXPECT_EQ(rename_session(conn, "a", "  ").error().message, "session title must not be empty");
  // b was seeded with the later time, 2 against 1. Had the rename touched updated_at, a would now
  // lead.
  EXPECT_EQ((*list_sessions(conn))[0].id, "b");  // a rename does not reorder

  // The row still holds "chat"; the reader normalises it on the way out.
  EXPECT_EQ(*get_session_mode(conn, "a"), "plan");
  EXPECT_FALSE(*get_session_mode(conn, "zzz"));

  const std::string folder = dir.path();
  auto moved = move_session_project(conn, "a", folder);
  ASSERT_TRUE(moved) << moved.error().message;
  ASSERT_EQ(moved->kind, MoveOutcome::Kind::moved);
  EXPECT_EQ(moved->summary->projectPath, std::filesystem::canonical(folder).string());
  // A move, unlike a rename, does bring the session to the front.
  EXPECT_EQ((*list_sessions(conn))[0].id, "a");
  EXPECT_EQ(move_session_project(conn, "zzz", folder)->kind, MoveOutcome::Kind::not_found);
  // No status is given, and the turn still counts as running, which blocks the move of b.
  exec("INSERT INTO turns (id, session_id, started_at) VALUES ('t', 'b', 0)");
  EXPECT_EQ(move_session_project(conn, "b", folder)->kind, MoveOutcome::Kind::running);
  // An unknown or running session is an outcome with its own kind, but a blank path is an error.
  EXPECT_EQ(move_session_project(conn, "a", "  ").error().message, "project path must not be blank");
}

// Deletion also clears the scratch and review-changes directories named after the session,
// including what they contain. A second call finds no row and answers false.
TEST_F(Rows, DeleteRemovesFilesBeforeTheRow) {
  add_session("a");
  write_transcript_line("a", text_entry("m1", "hi"));
  const std::string scratch = dir.path() + "/scratch/a";
  const std::string snapshots = dir.path() + "/review-changes/a";
  std::filesystem::create_directories(scratch + "/work");
  std::filesystem::create_directories(snapshots + "/snap");
  const std::string transcript = dir.path() + "/sessions/a.jsonl";

  ASSERT_TRUE(*delete_session(ctx, "a"));
  EXPECT_FALSE(std::filesystem::exists(transcript));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
  EXPECT_FALSE(std::filesystem::exists(scratch));
  EXPECT_FALSE(std::filesystem::exists(snapshots));
  EXPECT_FALSE(*delete_session(ctx, "a"));

  // A transcript without a row is not ours to delete.
  write_transcript_line("b", text_entry("m1", "hi"));
  EXPECT_FALSE(*delete_session(ctx, "b"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/sessions/b.jsonl"));
}

// If the row went first and the unlink then failed, the transcript would be left without a row,
// and delete_session refuses to touch such a file. Keeping the row means the same call can be
// repeated once the file system works again.
TEST_F(Rows, DeleteKeepsTheRowWhenTheTranscriptCannotBeRemoved) {
  add_session("a");
  write_transcript_line("a", text_entry("m1", "hi"));
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::Unlink, 1);
  // Shares the connection and data directory with ctx and differs just in its file system, so the
  // row can be checked through the usual helpers.
  StoreContext failing{conn, dir.path(), faulty};
  EXPECT_FALSE(delete_session(failing, "a"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 1);
  faulty.clear();
  EXPECT_TRUE(*delete_session(failing, "a"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM sessions"), 0);
}

// A generated title is written if the stored title still equals the one the caller saw and its
// source is still default. The first call turns the source to generated, so the second is turned
// away.
TEST_F(Rows, GeneratedAndDerivedTitlesNeverReplaceAChosenOne) {
  auto s = create_session(conn, {});
  const std::string id = s->id;
  EXPECT_TRUE(*set_generated_title(conn, id, "New task", " Fixing the build "));
  EXPECT_EQ(text("SELECT title || '/' || title_source FROM sessions"), "Fixing the build/generated");
  EXPECT_FALSE(*set_generated_title(conn, id, "New task", "Again"));

  auto t = create_session(conn, {});
  EXPECT_FALSE(*set_generated_title(conn, t->id, " New task ", "x"));  // compared untrimmed
  // The user picks the very text of the default title. The source is now manual, so neither path
  // may replace it, even though the text matches.
  ASSERT_TRUE(*rename_session(conn, t->id, "New task"));
  EXPECT_FALSE(*set_generated_title(conn, t->id, "New task", "x"));
  EXPECT_FALSE(*refresh_default_title(conn, t->id, "x"));

  auto u = create_session(conn, {.title = "新对话"});
  EXPECT_TRUE(*refresh_default_title(conn, u->id, "  Derived  "));
  // A derived title leaves the source at default, so the source alone would allow another refresh.
  // The text "Derived" is what stops the next one.
  EXPECT_EQ(text("SELECT title || '/' || title_source FROM sessions WHERE id = '" + u->id + "'"), "Derived/default");
  EXPECT_FALSE(*refresh_default_title(conn, u->id, "Other"));  // no longer a default title
  EXPECT_FALSE(*refresh_default_title(conn, "zzz", "x"));
  // Not dereferenced, unlike the calls above: a title of 81 characters is an error, not a quiet
  // false.
  EXPECT_FALSE(refresh_default_title(conn, u->id, std::string(81, 'x')));
}

class Configure : public StoreTest {
 protected:
  Result<std::optional<records::SessionSummary>> configure(const std::string& id, ConfigureInput in) {
    return configure_session(conn, id, in);
  }
};

TEST_F(Configure, WritesSettingsAndKeepsWhatIsNotGiven) {
  add_session("a", ", provider_id, model_id", ", 'p', 'm'");
  // Members left out keep their stored value, so the model stays "m". An empty provider is a given
  // value and replaces "p". The mode and vode mode are normalised as they are at creation.
  auto s = configure("a", {.mode = "chat", .providerId = "", .thinkingLevel = "high", .vodeMode = " Design"});
  ASSERT_TRUE(s && *s) << (s ? "none" : s.error().message);
  EXPECT_EQ((*s)->mode, "plan");
  EXPECT_EQ((*s)->providerId, "");
  EXPECT_EQ((*s)->modelId, "m");
  EXPECT_EQ((*s)->thinkingLevel, "high");
  EXPECT_EQ((*s)->vodeMode, "design");
  EXPECT_NE(scalar("SELECT updated_at FROM sessions"), 0);
  EXPECT_FALSE(*configure("zzz", {.mode = "agent"}));
}

TEST_F(Configure, RefusalsLeaveTheRowAlone) {
  // Three states block changes in different ways: "busy" has a running turn, "used" has a last_seq
  // above 0, and "planning" has a pending approval.
  add_session("busy", ", model_id", ", 'm'");
  exec("INSERT INTO turns (id, session_id, started_at) VALUES ('t', 'busy', 0)");
  add_session("used", ", last_seq, vode_mode", ", 1, 'code'");
  add_session("planning", ", model_id", ", 'm'");
  exec("INSERT INTO plan_approvals (request_id, session_id, turn_id, tool_call_id, plan_json, title, question, "
       "status, created_at, updated_at) VALUES ('r', 'planning', 't0', 'c', '{}', 't', 'q', 'pending', 0, 0)");
  add_session("gone", ", deleted_at", ", 5");
  struct Case {
    std::string id;
    ConfigureInput in;
    std::string error;  // empty: accepted
  };
  // For "busy", a new vode mode gives AGENT_BUSY and a new model gives PLAN_CONFIGURATION_BLOCKED.
  // "Agent" is refused outright here, though creation would fall back to a default. The last two
  // rows repeat stored values and are accepted, so a client may send its full settings again
  // during a turn or a pending approval.
  const Case cases[] = {
      {"busy", {.mode = "agent", .vodeMode = "code"}, "AGENT_BUSY"},
      {"used", {.mode = "agent", .vodeMode = "code"}, "vode mode is fixed after the first message"},
      {"used", {.mode = "Agent"}, "mode must be plan or agent"},
      {"used", {.mode = "agent", .permissionMode = "deny"},
       "permissionMode must be one of inherit, ask, accept-edits, auto"},
      {"busy", {.mode = "agent", .modelId = "other"}, "PLAN_CONFIGURATION_BLOCKED"},
      {"planning", {.mode = "plan"}, "PLAN_CONFIGURATION_BLOCKED"},
      {"planning", {.mode = "agent", .modelId = "m"}, ""},  // the stored values again
      {"busy", {.mode = "agent", .modelId = "m", .thinkingLevel = "off"}, ""},
  };
  for (const auto& c : cases) {
    // updated_at is part of the text, so a refusal that merely touched the row would show too.
    // IFNULL is needed because joining with NULL gives NULL, and "used" has no model.
    auto before = text("SELECT updated_at || mode || IFNULL(model_id, '') FROM sessions WHERE id = '" + c.id + "'");
    auto got = configure(c.id, c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(got && *got) << c.id;
    } else {
      ASSERT_FALSE(got) << c.id << " " << c.error;
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(text("SELECT updated_at || mode || IFNULL(model_id, '') FROM sessions WHERE id = '" + c.id + "'"),
                before);
    }
  }
  // A deleted session is never changed.
  auto gone = configure("gone", {.mode = "plan"});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(text("SELECT mode FROM sessions WHERE id = 'gone'"), "agent");
}

}  // namespace
}  // namespace host::sessions::test
