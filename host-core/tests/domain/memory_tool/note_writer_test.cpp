#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/fs/faulty_fs.hpp"
#include "domain/memory_tool/note_writer.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace mt = memory_tool;
namespace stdfs = std::filesystem;

class NoteWriter : public ::testing::Test {
 protected:
  TempDir tmp;
  std::string data = tmp / "data";
  std::string global = data + "/memory";

  auto save(std::string_view name, std::string_view content, mt::WriteMode mode = mt::WriteMode::replace,
            fs::Filesystem& fs = fs::real()) {
    return mt::write_memory_note(data, "global", std::nullopt, name, content, mode, fs);
  }
  // The names in the global folder, temporaries included.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(global)) out.insert(e.path().filename());
    return out;
  }
};

TEST_F(NoteWriter, ReplacesAndAppendsTrimmedText) {
  auto first = save("Style.md", "  hello  ");
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(first->path, global + "/style.md");
  EXPECT_EQ(first->bytes, 5u);
  EXPECT_TRUE(first->created);
  EXPECT_EQ(read_all(global + "/style.md"), "hello");

  auto again = save("style", "\n\nb\n", mt::WriteMode::append);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(read_all(global + "/style.md"), "hello\n\nb");

  write_all(global + "/blank.md", " \n\t");
  ASSERT_TRUE(save("blank", "x", mt::WriteMode::append));
  EXPECT_EQ(read_all(global + "/blank.md"), "x");
  ASSERT_TRUE(save("fresh", "y", mt::WriteMode::append));
  EXPECT_EQ(read_all(global + "/fresh.md"), "y");

  auto project = mt::write_memory_note(data, "project", std::optional<std::string>(" k1 "), "p", "z",
                                       mt::WriteMode::replace);
  ASSERT_TRUE(project);
  EXPECT_EQ(project->path, data + "/projects/k1/memory/p.md");
}

TEST_F(NoteWriter, SizeLimitsHoldAndKeepTheNote) {
  ASSERT_TRUE(save("full", std::string(32768, 'a')));
  auto over = save("over", std::string(32769, 'a'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "content exceeds 32768 bytes");

  ASSERT_TRUE(save("grow", std::string(32766, 'a')));
  auto append = save("grow", "b", mt::WriteMode::append);
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().message, "note exceeds 32768 bytes after append");
  EXPECT_EQ(read_all(global + "/grow.md"), std::string(32766, 'a'));
}

TEST_F(NoteWriter, RefusesBadInputBeforeWriting) {
  struct Case {
    std::string scope;
    std::optional<std::string> id;
    std::string name, content, message;
  };
  for (const auto& c : std::vector<Case>{
           {"Global", std::nullopt, "a", "x", "invalid memory scope"},
           {"project", std::nullopt, "a", "x", "projectId required"},
           {"project", "../up", "a", "x", "invalid projectId"},
           {"global", std::nullopt, "a/b", "x", "name must be a single file name without path separators"},
           {"global", std::nullopt, "a", " \n ", "content is empty"},
       }) {
    auto got = mt::write_memory_note(data, c.scope, c.id, c.name, c.content, mt::WriteMode::replace);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message, c.message);
  }
  EXPECT_FALSE(stdfs::exists(data));
}

TEST_F(NoteWriter, NeverWritesThroughALink) {
  stdfs::create_directories(global);
  write_all(tmp / "target.md", "theirs");
  stdfs::create_symlink(tmp / "target.md", global + "/linked.md");
  auto note = save("linked", "mine");
  ASSERT_FALSE(note);
  EXPECT_EQ(note.error().message, "refusing to write through a symlinked memory note");
  EXPECT_EQ(read_all(tmp / "target.md"), "theirs");

  // A link under the name an older host gave the temporary is neither written through nor
  // taken for the temporary: each write's temporary is a fresh file.
  stdfs::create_symlink(tmp / "target.md", global + "/.plain.md.4242.tmp");
  ASSERT_TRUE(save("plain", "mine"));
  EXPECT_EQ(read_all(tmp / "target.md"), "theirs");
  EXPECT_EQ(read_all(global + "/plain.md"), "mine");

  stdfs::remove_all(global);
  stdfs::create_directories(tmp / "outside");
  stdfs::create_directory_symlink(tmp / "outside", global);
  auto through = save("style", "x");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message, "memory folder is a symbolic link");
  EXPECT_TRUE(stdfs::is_empty(tmp / "outside"));
}

TEST_F(NoteWriter, FailedStepsLeaveTheOldNote) {
  ASSERT_TRUE(save("keep", "old"));
  struct Case {
    fs::Op op;
    std::string prefix;
  };
  for (const auto& c : std::vector<Case>{{fs::Op::CreateNew, "create temporary for " + global + "/keep.md: "},
                                         {fs::Op::Write, "write " + global + "/keep.md.tmp-"},
                                         {fs::Op::Sync, "sync " + global + "/keep.md.tmp-"},
                                         {fs::Op::Rename, "replace " + global + "/keep.md: "}}) {
    fs::FaultyFilesystem faulty;
    faulty.fail(c.op, 1, ENOSPC);
    auto got = save("keep", "new", mt::WriteMode::replace, faulty);
    ASSERT_FALSE(got) << c.prefix;
    EXPECT_TRUE(got.error().message.starts_with(c.prefix)) << got.error().message;
    EXPECT_TRUE(got.error().message.ends_with("No space left on device (os error 28)")) << got.error().message;
    EXPECT_EQ(read_all(global + "/keep.md"), "old");
    // A failed write leaves no temporary behind.
    EXPECT_EQ(names(), std::set<std::string>{"keep.md"}) << c.prefix;
  }
  ASSERT_TRUE(save("keep", "new"));
  EXPECT_EQ(read_all(global + "/keep.md"), "new");
  EXPECT_EQ(names(), std::set<std::string>{"keep.md"});
}

}  // namespace
}  // namespace host::test
