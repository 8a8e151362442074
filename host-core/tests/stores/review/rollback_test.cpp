/*
 * Tests the undoing of a recorded file change: a snapshot of a tool call is stored, the file may
 * change again, and a rollback must then restore, remove, refuse or fail. The first fixture holds
 * two temporary folders, one for stored snapshots and one for the workspace. Captured snapshots go
 * through prepare, file change and finalize in that order, while planted ones are written straight
 * to disk. The second fixture wraps the same store in recording callbacks to test the request
 * layer, whose forget and update calls are expected once a rollback has gone through. Removal and
 * sweeping of whole snapshot folders are tested in between.
 */
#include <gtest/gtest.h>

#include <filesystem>

using namespace std::string_literals;

#include "core/base/ids.hpp"
#include "core/fs/faulty_fs.hpp"
#include "stores/review/capture.hpp"
#include "stores/review/meta.hpp"
#include "stores/review/rollback.hpp"
#include "support/temp_dir.hpp"

namespace host::review {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::TempDir;
using test::write_all;

// GoogleTest builds a new fixture object for each test, so no snapshot or file carries over.
// Captures use the fixed ids s1 and call-1, and later assertions compare against those literals,
// so changing them here breaks the expected entries and updates.
class Rollback : public ::testing::Test {
 protected:
  // Runs one captured tool call that turns `path` into `after` (nullopt: deletes it).
  std::string capture(std::string_view tool, const std::string& path, const std::optional<std::string>& after) {
    // Must run before the file is touched, because the content to restore is gone once the tool
    // has written. The result has two layers, an error or a success that may be empty, so both are
    // checked before it is used.
    auto p = prepare_snapshot(data.path(), "s1", "call-1", ws.path(), std::nullopt, tools::find_tool(tool), {{"path", path}});
    EXPECT_TRUE(p && *p);
    // Folders are made after the prepare step: for new/deep/f.txt the snapshot is prepared while
    // new does not exist yet, just as when a tool creates them itself.
    stdfs::create_directories(stdfs::path(ws / path).parent_path());
    if (after) {
      write_all(ws / path, *after);
    } else {
      stdfs::remove(ws / path);
    }
    // Runs after the change so that the state the tool left can be recorded; a checked rollback
    // later compares the file with it.
    EXPECT_TRUE(finalize_snapshot(**p));
    return (*p)->snapshot_id;
  }
  // A snapshot written by hand, for states a capture cannot reach on its own.
  std::string plant(SnapshotMeta meta, const std::optional<std::string>& before = std::nullopt) {
    // The session id in the meta has to agree with the s1 folder the snapshot is planted in, so
    // whatever the caller set is overwritten. The random folder name serves as the snapshot id.
    meta.session_id = "s1";
    std::string id = base::new_random_uuid();
    std::string dir = data / ("review-changes/s1/" + id);
    stdfs::create_directories(dir);
    if (before) write_all(dir + "/before", *before);
    EXPECT_TRUE(write_snapshot_meta(dir + "/meta.json", meta));
    return id;
  }
  // With check on, a file that no longer matches what the tool left gives a conflict; with it off,
  // the rollback goes ahead regardless. Tests that inject faults pass their own filesystem.
  Result<RollbackEntry> roll(const std::string& id, bool check = true, fs::Filesystem& fs = fs::real()) {
    return rollback_snapshot(data.path(), "s1", id, ws.path(), check, fs);
  }
  // Dereferences the read without testing it, so call it only for a snapshot whose meta is known
  // to exist and parse.
  SnapshotState state_of(const std::string& id) { return read_snapshot_meta(data.path(), "s1", id)->state; }

  TempDir data, ws;
};

TEST_F(Rollback, RestoresByteForByteThenReportsAlreadyRolledBack) {
  // Mixes CRLF, a two-byte UTF-8 character and a zero byte to catch text conversion on the way.
  // The s suffix keeps all 17 bytes; a plain literal would end at the zero byte after 12.
  const std::string original = "line one\r\n\xC3\xA9\0tail"s;
  write_all(ws / "a.txt", original);
  auto id = capture("Edit", "a.txt", "rewritten\n");
  auto first = roll(id);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(serialize_rollback_entry(*first),
            (json{{"status", "rolledBack"}, {"snapshotId", id}, {"messageId", "call-1"}, {"path", "a.txt"}}));
  EXPECT_EQ(read_all(ws / "a.txt"), original);
  EXPECT_EQ(state_of(id), SnapshotState::rolled_back);

  // The file now matches neither recorded state, yet the second call answers already rolled back
  // and not conflict. The stored state therefore decides before the file is compared, and the hand
  // edit survives.
  write_all(ws / "a.txt", "edited by hand\n");
  auto second = roll(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, RollbackStatus::already_rolled_back);
  EXPECT_EQ(read_all(ws / "a.txt"), "edited by hand\n");
}

// Each row runs before, tool, user, rollback. A checked rollback needs the file to be as the tool
// left it, and absence counts as a state: a file created as new and then deleted by the user is a
// conflict when checked, although the rollback would have removed it anyway. Forced, the same
// history succeeds and the file stays absent.
TEST_F(Rollback, ConflictsAndForcedRollbacks) {
  struct Case {
    const char* name;
    const char* tool;
    std::optional<std::string> before;      // the file before the tool; nullopt: absent
    std::optional<std::string> after;       // what the tool left
    std::optional<std::string> later;       // what the user left afterwards
    bool check;
    RollbackStatus status;
    std::optional<std::string> file_after;  // the file after the rollback; nullopt: absent
  } cases[] = {
      {"hand edit, checked", "Edit", "v1\n", "v2\n", "v3\n", true, RollbackStatus::conflict, "v3\n"},
      {"hand edit, forced", "Edit", "v1\n", "v2\n", "v3\n", false, RollbackStatus::rolled_back, "v1\n"},
      {"created then deleted, checked", "Write", std::nullopt, "new\n", std::nullopt, true, RollbackStatus::conflict,
       std::nullopt},
      {"created then deleted, forced", "Write", std::nullopt, "new\n", std::nullopt, false,
       RollbackStatus::rolled_back, std::nullopt},
      {"created, untouched", "Write", std::nullopt, "new\n", "new\n", true, RollbackStatus::rolled_back, std::nullopt},
      {"deleted by the tool, still gone", "Edit", "keep\n", std::nullopt, std::nullopt, true,
       RollbackStatus::rolled_back, "keep\n"},
      {"deleted by the tool, recreated", "Edit", "keep\n", std::nullopt, "other\n", true, RollbackStatus::conflict,
       "other\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one path, so the folder is rebuilt to keep the file of one row from becoming
    // the before state of the next.
    stdfs::remove_all(ws / "d");
    stdfs::create_directories(ws / "d");
    if (c.before) write_all(ws / "d/f.txt", *c.before);
    auto id = capture(c.tool, "d/f.txt", c.after);
    if (c.later) {
      write_all(ws / "d/f.txt", *c.later);
    } else {
      // Removing a file that is already gone is not an error here, which the row where the tool
      // itself deleted the file relies on.
      stdfs::remove(ws / "d/f.txt");
    }
    auto entry = roll(id, c.check);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(to_text(entry->status), to_text(c.status));
    EXPECT_EQ(stdfs::exists(ws / "d/f.txt"), c.file_after.has_value());
    if (c.file_after) {
      EXPECT_EQ(read_all(ws / "d/f.txt"), *c.file_after);
    }
    // Only a completed rollback moves the state. After a conflict it stays active, so the user can
    // still force the rollback later.
    EXPECT_EQ(state_of(id), c.status == RollbackStatus::rolled_back ? SnapshotState::rolled_back : SnapshotState::active);
  }
}

// The undo of a creation covers the file alone. The folders new and new/deep remain even though
// they are empty and did not exist before the tool ran.
TEST_F(Rollback, RemovingACreatedFileKeepsTheFoldersTheToolMade) {
  auto id = capture("Write", "new/deep/f.txt", "x\n");
  ASSERT_EQ(roll(id)->status, RollbackStatus::rolled_back);
  EXPECT_FALSE(stdfs::exists(ws / "new/deep/f.txt"));
  EXPECT_TRUE(stdfs::is_directory(ws / "new/deep"));
}

// Unavailable is a successful answer, not an error, and it leaves the snapshot active. Every row
// runs with the check off, so forcing cannot get past these refusals and a conflict cannot mask
// them.
TEST_F(Rollback, UnavailableCases) {
  TempDir outside;
  write_all(outside / "secret.txt", "outside");
  stdfs::create_symlink(outside / "secret.txt", ws / "link.txt");
  stdfs::create_directories(ws / "now-a-folder");
  auto meta = [](std::string path, bool reversible, bool before_exists) {
    SnapshotMeta m;
    m.path = std::move(path);
    m.reversible = reversible;
    m.before_exists = before_exists;
    return m;
  };
  struct Case {
    const char* name;
    SnapshotMeta meta;
    bool workspace;
  } cases[] = {
      {"not reversible", meta("a.txt", false, true), true},
      {"no workspace", meta("a.txt", true, true), false},
      {"climbs out", meta("../x.txt", true, true), true},
      {"absolute outside", meta(outside / "secret.txt", true, true), true},
      {"link leading out", meta("link.txt", true, true), true},
      {"created file replaced by a folder", meta("now-a-folder", true, false), true},
  };
  for (const auto& c : cases) {
    auto id = plant(c.meta, "before\n");
    // The row without a workspace needs an empty optional, which is why this loop calls
    // rollback_snapshot directly: the fixture helper passes the workspace path each time.
    std::optional<std::string> workspace;
    if (c.workspace) workspace = ws.path();
    auto entry = rollback_snapshot(data.path(), "s1", id, workspace, false);
    ASSERT_TRUE(entry) << c.name << ": " << entry.error().message;
    EXPECT_EQ(entry->status, RollbackStatus::unavailable) << c.name;
    EXPECT_EQ(state_of(id), SnapshotState::active) << c.name;
  }
  // Following the link or the absolute path would have replaced this text with the planted before
  // copy.
  EXPECT_EQ(read_all(outside / "secret.txt"), "outside");
  EXPECT_TRUE(stdfs::is_directory(ws / "now-a-folder"));
}

TEST_F(Rollback, FailuresLeaveTheMetaActive) {
  // A well-formed but unknown id and an id with a slash fail with different messages, so the id
  // format is checked apart from the lookup.
  EXPECT_EQ(roll("no-such-snapshot").error().message, "review snapshot not found: no-such-snapshot");
  EXPECT_EQ(roll("a/b").error().message, "invalid snapshot id");

  write_all(ws / "a.txt", "v1\n");
  auto edit = capture("Edit", "a.txt", "v2\n");
  fs::FaultyFilesystem faulty;
  // An armed failure is used up by the call it hits. The same object can therefore be armed again
  // below for Unlink and Rename without the earlier failure coming back.
  faulty.fail(fs::Op::OpenWrite);
  auto restore = roll(edit, true, faulty);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().message, "restore review rollback snapshot");
  EXPECT_EQ(read_all(ws / "a.txt"), "v2\n");
  EXPECT_EQ(state_of(edit), SnapshotState::active);

  auto created = capture("Write", "b.txt", "new\n");
  faulty.fail(fs::Op::Unlink);
  auto removal = roll(created, true, faulty);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().message, "remove created file during rollback");
  EXPECT_TRUE(stdfs::exists(ws / "b.txt"));

  // The meta cannot be rewritten: the file is already back, the meta still says active.
  faulty.fail(fs::Op::Rename);
  // The restore itself gets past the armed Rename failure, since a.txt reads v1 afterwards. That
  // fixes the order: file content first, meta second, so a snapshot is not marked rolled back
  // before its file is restored.
  EXPECT_FALSE(roll(edit, true, faulty));
  EXPECT_EQ(read_all(ws / "a.txt"), "v1\n");
  EXPECT_EQ(state_of(edit), SnapshotState::active);
}

TEST_F(Rollback, RefusesAnOversizedBeforeCopyBeforeWriting) {
  write_all(ws / "a.txt", "current\n");
  SnapshotMeta m;
  m.path = "a.txt";
  m.reversible = true;
  m.before_exists = true;
  // One byte over the limit is the smallest refused size. The rollback below is forced because
  // this planted meta records no after state to compare with, and the refusal must come before the
  // target is opened for writing, or the current text would be lost.
  auto id = plant(m, std::string(kMaxBeforeCopyBytes + 1, 'b'));
  auto entry = roll(id, false);
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().message, "review rollback snapshot exceeds the size limit");
  EXPECT_EQ(read_all(ws / "a.txt"), "current\n");
}

// Marking changes only the stored state; a.txt keeps the text the tool wrote. The call yields true
// when it changed the state and false when there was nothing left to change.
TEST_F(Rollback, MarkSetsTheStateOnce) {
  write_all(ws / "a.txt", "v1\n");
  auto id = capture("Edit", "a.txt", "v2\n");
  EXPECT_EQ(mark_snapshot_rolled_back(data.path(), "s1", id), true);
  EXPECT_EQ(read_all(ws / "a.txt"), "v2\n");
  // No failure is armed, so this filesystem merely counts calls. Zero renames and zero opens for
  // writing prove that the second mark does not rewrite the meta.
  fs::FaultyFilesystem counting;
  EXPECT_EQ(mark_snapshot_rolled_back(data.path(), "s1", id, counting), false);
  EXPECT_EQ(counting.calls(fs::Op::Rename), 0);
  EXPECT_EQ(counting.calls(fs::Op::OpenWrite), 0);
  // Here the result itself is false, meaning an error, unlike the successful result holding false
  // above.
  EXPECT_FALSE(mark_snapshot_rolled_back(data.path(), "s1", "missing"));
}

TEST_F(Rollback, SessionRemovalAndSweepNeverFollowLinks) {
  TempDir outside;
  write_all(outside / "keep.txt", "precious");
  write_all(ws / "a.txt", "v1\n");
  capture("Edit", "a.txt", "v2\n");
  stdfs::create_symlink(outside / "keep.txt", data / "review-changes/s1/planted");
  stdfs::create_directories(data / "review-changes/s2/x");
  stdfs::create_directories(data / "review-changes/live/x");
  // This link sits in the snapshot root like a session folder. The sweep must delete the link and
  // leave the folder it points to alone.
  stdfs::create_directory_symlink(outside.path(), data / "review-changes/linked");
  write_all(data / "review-changes/loose-file", "left alone");

  remove_session_snapshots(data.path(), "s1");
  // Joined to the snapshot root, this id would resolve to the root itself, so accepting it would
  // also delete s2, which is checked next.
  remove_session_snapshots(data.path(), "../review-changes");  // refused id: nothing happens
  remove_session_snapshots(data.path(), "never-existed");
  EXPECT_FALSE(stdfs::exists(data / "review-changes/s1"));
  EXPECT_TRUE(stdfs::exists(data / "review-changes/s2"));

  sweep_snapshots(data.path(), {"live"});
  EXPECT_FALSE(stdfs::exists(data / "review-changes/s2"));
  EXPECT_TRUE(stdfs::exists(data / "review-changes/live/x"));
  EXPECT_FALSE(stdfs::is_symlink(data / "review-changes/linked"));
  EXPECT_TRUE(stdfs::exists(data / "review-changes/loose-file"));
  EXPECT_EQ(read_all(outside / "keep.txt"), "precious");

  // An empty list of live sessions is not a reason to skip the sweep: the remaining session folder
  // goes, and plain files in the root stay.
  sweep_snapshots(data.path(), {});
  EXPECT_FALSE(stdfs::exists(data / "review-changes/live"));
  EXPECT_TRUE(stdfs::exists(data / "review-changes/loose-file"));
  TempDir empty;
  sweep_snapshots(empty.path(), {});  // no root: nothing to do
}

class RollbackRequest : public Rollback {
 protected:
  // The callbacks capture the fixture, so changes to remote and update_fails take effect even in a
  // context built earlier, and a context must not outlive its test.
  RollbackRequestContext context() {
    RollbackRequestContext ctx;
    ctx.data_dir = data.path();
    ctx.is_remote_session = [this](const std::string& id) -> Result<bool> {
      if (id == "unknown") return std::unexpected(Error::session_not_found("session not found"));
      return remote;
    };
    ctx.working_dir = [this](const std::string&) -> Result<std::optional<std::string>> {
      return std::optional<std::string>(ws.path());
    };
    ctx.forget_viewed_path = [this](const std::string& s, const std::string& p) { forgotten.push_back(s + " " + p); };
    ctx.update_snapshot_tool_status = [this](const std::string& s, const std::string& m, const std::string& snap,
                                             const std::string& status) -> Status {
      // The call is recorded before the simulated failure, so updates lists attempts and not
      // successes.
      updates.push_back(s + " " + m + " " + snap + " " + status);
      if (update_fails) return fail("database is locked");
      return {};
    };
    return ctx;
  }
  bool remote = false;
  bool update_fails = false;
  std::vector<std::string> forgotten, updates;
};

// The second row names a snapshot that does not exist, yet the answer is about the remote session,
// so that test comes before the snapshot lookup. None of the refusals may reach the forget or
// update callbacks.
TEST_F(RollbackRequest, RefusesBadParametersRemoteSessionsAndUnknownSnapshots) {
  struct Case {
    std::string session;
    std::string snapshot;
    bool remote;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {"unknown", "x", false, ErrorCode::session_not_found, "session not found"},
      {"s1", "x", true, ErrorCode::capability_unavailable, "remote workspace rollback is unavailable"},
      {"s1", "nope", false, ErrorCode::internal, "review snapshot not found: nope"},
      {"s1", "a/b", false, ErrorCode::internal, "invalid snapshot id"},
  };
  for (const auto& c : cases) {
    remote = c.remote;
    auto answer = rollback_request(c.session, c.snapshot, context());
    ASSERT_FALSE(answer) << c.session << " " << c.snapshot;
    EXPECT_EQ(answer.error().code, c.code) << c.session << " " << c.snapshot;
    EXPECT_EQ(answer.error().message, c.message) << c.session << " " << c.snapshot;
  }
  EXPECT_TRUE(forgotten.empty());
  EXPECT_TRUE(updates.empty());
}

TEST_F(RollbackRequest, RollsBackThenMarksTheMessagesEachTime) {
  write_all(ws / "a.txt", "v1\n");
  auto id = capture("Edit", "a.txt", "v2\n");
  auto first = rollback_request("s1", id, context());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ((*first)["status"], "rolledBack");
  EXPECT_EQ(read_all(ws / "a.txt"), "v1\n");
  // Repeating the request is not a silent no-op: both callbacks run again, and the update still
  // says rolledBack while the answer says alreadyRolledBack. A message update missed earlier is
  // thus sent again.
  auto second = rollback_request("s1", id, context());
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["status"], "alreadyRolledBack");
  // The forget callback receives the full path under the workspace, not the relative path stored
  // in the snapshot.
  const std::string forget = "s1 " + ws.path() + "/a.txt";
  EXPECT_EQ(forgotten, (std::vector<std::string>{forget, forget}));
  const std::string update = "s1 call-1 " + id + " rolledBack";
  EXPECT_EQ(updates, (std::vector<std::string>{update, update}));
}

// The caller must read the status field to notice a conflict, because the request itself succeeds.
TEST_F(RollbackRequest, ConflictIsAnAnswerAndTouchesNothing) {
  write_all(ws / "a.txt", "v1\n");
  auto id = capture("Edit", "a.txt", "v2\n");
  write_all(ws / "a.txt", "by hand\n");
  auto answer = rollback_request("s1", id, context());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["status"], "conflict");
  EXPECT_EQ(read_all(ws / "a.txt"), "by hand\n");
  EXPECT_TRUE(forgotten.empty());
  EXPECT_TRUE(updates.empty());
}

// The file work comes before the message update and is not undone when the update fails. The
// callback's error reaches the caller unchanged, so an error answer does not mean the file was
// left as it was.
TEST_F(RollbackRequest, AFailedMessageUpdateIsTheAnswerButTheFileStaysRestored) {
  write_all(ws / "a.txt", "v1\n");
  auto id = capture("Edit", "a.txt", "v2\n");
  update_fails = true;
  auto answer = rollback_request("s1", id, context());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().code, ErrorCode::internal);
  EXPECT_EQ(answer.error().message, "database is locked");
  EXPECT_EQ(read_all(ws / "a.txt"), "v1\n");
}

}  // namespace
}  // namespace host::review
