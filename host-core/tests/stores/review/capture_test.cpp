/*
 * Follows a file change from prepare_snapshot, which records the earlier side, through a write or
 * removal done by the test in place of the tool, to finalize_snapshot, which compares both sides
 * and writes meta.json. The order matters: the earlier side must be captured before the file
 * changes. Other tests cover calls that yield no snapshot, links, size limits and injected
 * filesystem faults. The workspace and the data directory are separate temporary directories.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/faulty_fs.hpp"
#include "stores/review/capture.hpp"
#include "stores/review/meta.hpp"
#include "support/temp_dir.hpp"

namespace host::review {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using test::read_all;
using test::TempDir;
using test::write_all;

class Capture : public ::testing::Test {
 protected:
  // The result has two layers: an error means the capture failed, while a success holding nothing
  // means the call is not one to capture.
  Result<std::optional<PreparedSnapshot>> prepare(std::string_view tool, const json& args,
                                                  const std::string& session = "s1") {
    return prepare_snapshot(data.path(), session, "call-1", ws.path(), scratch, tools::find_tool(tool), args);
  }
  // For calls that must be captured; it unwraps both layers of prepare().
  PreparedSnapshot must_prepare(std::string_view tool, const std::string& path) {
    auto p = prepare(tool, {{"path", path}});
    EXPECT_TRUE(p && *p);
    return **p;
  }
  // Only for use after a successful finalize_snapshot, which is the step that writes meta.json.
  SnapshotMeta meta_of(const PreparedSnapshot& p) {
    auto m = deserialize_snapshot_meta(read_all(p.snapshot_dir + "/meta.json"));
    EXPECT_TRUE(m);
    return *m;
  }
  TempDir data, ws;
  // Built from data, so it must be declared after it. The path lies outside ws, and the directory
  // doesn't exist until a test creates it.
  std::string scratch = data / "scratch/s1";
};

TEST_F(Capture, NewFileSummarisesAsAddedAndReversible) {
  auto p = must_prepare("Write", "a.txt");
  EXPECT_FALSE(p.before_exists);
  // before_file names a path even when there was nothing to copy, so its presence on disk has to
  // be checked separately.
  EXPECT_FALSE(stdfs::exists(p.before_file));
  write_all(ws / "a.txt", "a\nb\nc\n");
  auto summary = finalize_snapshot(p);
  ASSERT_TRUE(summary) << summary.error().message;
  json j = serialize_snapshot_summary(*summary);
  EXPECT_EQ(j["version"], 1);
  EXPECT_EQ(j["operation"], "write");
  EXPECT_EQ(j["status"], "added");
  EXPECT_EQ(j["additions"], 3);
  EXPECT_EQ(j["deletions"], 0);
  EXPECT_EQ(j["reversible"], true);
  EXPECT_EQ(j["path"], "a.txt");
  EXPECT_EQ(j["messageId"], "call-1");
  // The earlier side is empty, so the header gives it 0 lines and the new side 3.
  EXPECT_EQ(j["hunks"][0]["header"], "@@ -1,0 +1,3 @@");
  EXPECT_EQ(j["hunks"][0]["lines"][0], (json{{"type", "add"}, {"text", "a"}}));
  // The hash of a side that doesn't exist is left out, not written as null.
  EXPECT_FALSE(j.contains("beforeHash"));
  EXPECT_EQ(j["afterHash"], *hash_file(ws / "a.txt"));

  SnapshotMeta m = meta_of(p);
  EXPECT_FALSE(m.before_exists);
  EXPECT_FALSE(m.before_hash);
  EXPECT_TRUE(m.after_exists);
  EXPECT_TRUE(m.reversible);
  EXPECT_EQ(m.state, SnapshotState::active);
  std::string text = read_all(p.snapshot_dir + "/meta.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n"));
  EXPECT_TRUE(text.ends_with("\"state\": \"active\"\n}"));
}

TEST_F(Capture, EditKeepsAByteCopyAndSummarisesTheChange) {
  stdfs::create_directories(ws / "src");
  write_all(ws / "src/f.txt", "one\ntwo\n");
  auto p = must_prepare("Edit", "src/f.txt");
  EXPECT_EQ(p.display_path, "src/f.txt");
  // This copy is what allows the edit to be undone once the tool has overwritten the file.
  EXPECT_EQ(read_all(p.before_file), "one\ntwo\n");
  // "one" is unchanged and "two" becomes "2", which counts as one deletion plus one addition.
  write_all(ws / "src/f.txt", "one\n2\n");
  auto s = finalize_snapshot(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, ChangeKind::modified);
  EXPECT_EQ(s->operation, SnapshotOperation::edit);
  EXPECT_EQ(s->additions, 1u);
  EXPECT_EQ(s->deletions, 1u);
  EXPECT_NE(s->before_hash, s->after_hash);
  stdfs::remove(ws / "src/f.txt");  // a tool that deletes the file
  // A new prepare looks at the disk again, so an Edit on a path that is now gone is captured as
  // having no earlier file.
  auto p2 = must_prepare("Edit", "src/f.txt");
  EXPECT_FALSE(p2.before_exists);
}

TEST_F(Capture, DeletedFileSummarisesAsDeleted) {
  write_all(ws / "gone.txt", "x\ny");
  auto p = must_prepare("Edit", "gone.txt");
  stdfs::remove(ws / "gone.txt");
  auto s = finalize_snapshot(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status, ChangeKind::deleted);
  // "x\ny" has no final newline, yet its last line counts, which makes 2.
  EXPECT_EQ(s->deletions, 2u);
  EXPECT_FALSE(s->after_hash);
  // A deletion can be undone because the earlier bytes were stored.
  EXPECT_TRUE(s->reversible);
}

TEST_F(Capture, CopiesUpTo16MiBAndOnlyDigestsLargerFiles) {
  // The limit is inclusive: 16,777,216 bytes are copied, and one byte more gets a hash but no
  // copy. Without a copy there is nothing to restore, so reversible follows before_stored here.
  for (std::uint64_t size : {kMaxBeforeCopyBytes, kMaxBeforeCopyBytes + 1}) {
    write_all(ws / "big.bin", std::string(size, 'z'));
    auto p = must_prepare("Edit", "big.bin");
    EXPECT_TRUE(p.before_exists);
    EXPECT_TRUE(p.before_hash);
    const bool stored = size <= kMaxBeforeCopyBytes;
    EXPECT_EQ(p.before_stored, stored) << size;
    EXPECT_EQ(stdfs::exists(p.before_file), stored) << size;
    write_all(ws / "big.bin", "small\n");
    auto s = finalize_snapshot(p);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->reversible, stored);
    EXPECT_TRUE(s->truncated);  // the earlier side is far over the summary limit either way
    SnapshotMeta m = meta_of(p);
    EXPECT_TRUE(m.before_exists);
    EXPECT_TRUE(m.before_hash);
    EXPECT_EQ(m.reversible, stored);
  }
}

TEST_F(Capture, AFolderAtThePathCountsAsNoFile) {
  stdfs::create_directories(ws / "dir");
  // A directory is no error; it is captured as if nothing were at the path.
  auto p = must_prepare("Write", "dir");
  EXPECT_FALSE(p.before_exists);
  EXPECT_FALSE(p.before_hash);
  EXPECT_FALSE(stdfs::exists(p.before_file));
}

// The tool writes through a dangling link to where it points; the snapshot names that file.
TEST_F(Capture, ADanglingLinkIsCapturedAtItsTarget) {
  stdfs::create_symlink("missing.txt", ws / "link");
  stdfs::create_directories(ws / "sub");
  // A relative link counts from the directory that holds it: hop leads to sub/chain, whose
  // "../gone/deep.txt" starts at sub and so ends at gone/deep.txt in the workspace.
  stdfs::create_symlink("../gone/deep.txt", ws / "sub/chain");
  stdfs::create_symlink("sub/chain", ws / "hop");
  // Targets are reported in canonical form, so the expected root must be canonical too in case the
  // temporary path itself contains a link.
  const std::string root = stdfs::canonical(ws.path()).string();
  struct Case {
    const char* path;
    const char* target;
  } cases[] = {{"link", "missing.txt"}, {"hop", "gone/deep.txt"}};
  for (const auto& c : cases) {
    auto p = must_prepare("Write", c.path);
    EXPECT_EQ(p.target, root + "/" + c.target) << c.path;
    EXPECT_EQ(p.display_path, c.target) << c.path;
    EXPECT_FALSE(p.before_exists) << c.path;
    // The folder "gone" doesn't exist yet, and the write below needs it.
    stdfs::create_directories(stdfs::path(p.target).parent_path());
    write_all(p.target, "x\n");
    auto summary = finalize_snapshot(p);
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->status, ChangeKind::added) << c.path;
    EXPECT_TRUE(summary->reversible) << c.path;
  }
}

// Each case must succeed with an empty result, and review-changes must not even be created:
// whether to capture is settled before anything is written to the data directory.
TEST_F(Capture, CallsThatAreNotCapturedLeaveNothing) {
  stdfs::create_directories(scratch);
  stdfs::create_symlink("../elsewhere/escape.txt", ws / "escape");
  struct Case {
    const char* name;
    std::string tool;
    json args;
    // False passes no workspace at all, which leaves a relative path nothing to be resolved
    // against.
    bool workspace;
  } cases[] = {
      {"lower-case tool", "write", {{"path", "a.txt"}}, true},
      {"other tool", "Read", {{"path", "a.txt"}}, true},
      {"no path", "Write", {{"content", "x"}}, true},
      {"path is a number", "Write", {{"path", 5}}, true},
      {"args not an object", "Write", json::array({"a.txt"}), true},
      {"no workspace", "Write", {{"path", "a.txt"}}, false},
      {"scratch file", "Write", {{"path", scratch + "/notes.md"}}, true},
      {"outside everything", "Write", {{"path", "/etc/passwd"}}, true},
      {"climbs out", "Edit", {{"path", "../elsewhere.txt"}}, true},
      {"dangling link out", "Write", {{"path", "escape"}}, true},
  };
  for (const auto& c : cases) {
    std::optional<std::string> workspace;
    if (c.workspace) workspace = ws.path();
    auto p = prepare_snapshot(data.path(), "s1", "call-1", workspace, scratch, tools::find_tool(c.tool), c.args);
    ASSERT_TRUE(p) << c.name;
    EXPECT_FALSE(*p) << c.name;
    EXPECT_FALSE(stdfs::exists(data / "review-changes")) << c.name;
  }
}

TEST_F(Capture, InvalidSessionIdFailsAndCreatesNothing) {
  // Unlike the calls above, a bad session id is an error. The id becomes one folder name under
  // review-changes, so a slash would add a level and an empty id would drop one.
  for (const char* id : {"a.b", "a/b", ""}) {
    auto p = prepare("Write", {{"path", "a.txt"}}, id);
    ASSERT_FALSE(p) << id;
    EXPECT_EQ(p.error().message, "invalid session id");
  }
  EXPECT_FALSE(stdfs::exists(data / "review-changes"));
}

TEST_F(Capture, DisplayPathIsRelativeToTheCanonicalWorkspace) {
  TempDir links;
  stdfs::create_directory_symlink(ws.path(), links / "ws-link");
  stdfs::create_directories(ws / "sub");
  // The workspace is given through a link, while the target is resolved to its real location. The
  // display path must therefore be taken relative to the canonical workspace, as the target
  // doesn't begin with the link's path.
  auto p = prepare_snapshot(data.path(), "s1", "m", links / "ws-link", std::nullopt, tools::find_tool("Write"),
                            {{"path", "sub/x.txt"}});
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->display_path, "sub/x.txt");
  EXPECT_EQ((*p)->target, stdfs::canonical(ws.path()).string() + "/sub/x.txt");
}

TEST_F(Capture, FailedFinalisationIsReportedAndDiscardRemovesTheSnapshot) {
  write_all(ws / "a.txt", "old\n");
  // One fault hits reading and the other the rename; neither may leave a meta.json behind, since
  // its presence marks a finished snapshot.
  for (fs::Op op : {fs::Op::OpenRead, fs::Op::Rename}) {
    // Prepared on the real filesystem, so that only finalisation meets the fault.
    auto p = must_prepare("Edit", "a.txt");
    write_all(ws / "a.txt", "new\n");
    fs::FaultyFilesystem faulty;
    faulty.fail(op);
    EXPECT_FALSE(finalize_snapshot(p, faulty));
    EXPECT_FALSE(stdfs::exists(p.snapshot_dir + "/meta.json"));
    // Cleaning up after a failed finalisation is a separate call for the caller to make.
    discard_snapshot(p);
    EXPECT_FALSE(stdfs::exists(p.snapshot_dir));
    EXPECT_EQ(read_all(ws / "a.txt"), "new\n");  // the tool's own change stands
  }
  fs::FaultyFilesystem broken;
  broken.fail(fs::Op::RemoveTree);
  discard_snapshot(must_prepare("Edit", "a.txt"), broken);  // a failed removal is swallowed
}

TEST_F(Capture, AFailedCopyIsNotStoredAndNotReversible) {
  write_all(ws / "a.txt", "old\n");
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::Write);
  // A copy that fails doesn't fail the capture: the file is still recorded as existing, but with
  // before_stored false and no partial copy on disk.
  auto p = prepare_snapshot(data.path(), "s1", "m", ws.path(), std::nullopt, tools::find_tool("Edit"), {{"path", "a.txt"}}, faulty);
  ASSERT_TRUE(p && *p);
  EXPECT_TRUE((*p)->before_exists);
  EXPECT_FALSE((*p)->before_stored);
  EXPECT_FALSE(stdfs::exists((*p)->before_file));
  auto s = finalize_snapshot(**p);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->reversible);
  // Truncated in spite of the tiny file, because the earlier text isn't there to compare.
  EXPECT_TRUE(s->truncated);
}

}  // namespace
}  // namespace host::review
