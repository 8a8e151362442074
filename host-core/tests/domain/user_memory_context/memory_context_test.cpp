/*
 * Builds the memory block from note files in temporary folders and compares it with the exact text
 * expected. Notes are collected by a folder walk, trimmed, framed under a heading for the global
 * or project part, and cut to a byte budget. The walk's own limits are tested directly through
 * collect_note_files, the rest through build().
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "domain/user_memory/scopes.hpp"
#include "domain/user_memory_context/memory_context.hpp"

namespace host::test {
namespace {

namespace umc = user_memory_context;
namespace stdfs = std::filesystem;

class MemoryContext : public ::testing::Test {
 protected:
  // The three strings below are derived from this and from each other, so the order of declaration
  // matters.
  TempDir tmp;
  std::string data = tmp.path();
  std::string global = data + "/memory";
  std::string project_dir = user_memory::memory_dir(data, user_memory::project_key_for_path("/work/app"));

  void note(const std::string& path, const std::string& text) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    write_all(path, text);
  }
  // Defaults to the global part alone; note that the project comes last here but second in the
  // call.
  std::optional<std::string> build(bool global_on = true, bool project_on = false,
                                   std::optional<std::string> project = std::nullopt) {
    return umc::build_memory_context(data, project, global_on, project_on);
  }
  std::string preamble(std::string_view heading) {
    return std::string(heading) + "\n" + std::string(umc::kPreface) + "\n\n";
  }
};

TEST_F(MemoryContext, FramesNotesInPathOrder) {
  note(global + "/b.txt", "  second\n");
  note(global + "/a.md", "first");
  note(global + "/c.pdf", "ignored");
  note(global + "/NOTES.MD", "upper");
  note(global + "/blank.md", " \n\t ");
  note(global + "/bad.md", std::string("\xff\xfe", 2));
  // Order is by bytes, so "NOTES.MD" precedes "a.md". The extension is matched whatever its case,
  // and the blank, non-UTF-8 and .pdf files leave no heading behind.
  EXPECT_EQ(*build(), preamble(umc::kGlobalHeading) + "## " + global + "/NOTES.MD\nupper\n\n## " + global +
                          "/a.md\nfirst\n\n## " + global + "/b.txt\nsecond");
}

TEST_F(MemoryContext, NothingWithoutSwitchesOrNotes) {
  note(global + "/a.md", "x");
  EXPECT_FALSE(build(false, false));
  stdfs::remove_all(global);
  EXPECT_FALSE(build(true, false));
  // A blank project path yields no block even with both switches on.
  EXPECT_FALSE(build(true, true, "   "));
}

TEST_F(MemoryContext, BudgetsCutAtCharactersAndPassOnWhatIsLeft) {
  // 16383 bytes of ASCII, then a two-byte character that does not fit.
  note(global + "/a.md", std::string(16383, 'g') + "\u00e9" + "tail");
  note(global + "/b.md", "left out");
  note(project_dir + "/p.md", std::string(20000, 'p'));
  auto block = build(true, true, "  /work/app ");
  ASSERT_TRUE(block);
  const std::string global_part = preamble(umc::kGlobalHeading) + "## " + global + "/a.md\n" +
                                  std::string(16383, 'g') + std::string(umc::kTruncatedMark);
  const std::string project_part = preamble(umc::kProjectHeading) + "## " + project_dir + "/p.md\n" +
                                   std::string(16384, 'p') + std::string(umc::kTruncatedMark);
  EXPECT_EQ(*block, global_part + "\n\n" + project_part);

  note(global + "/a.md", std::string(1000, 'g'));
  stdfs::remove(global + "/b.md");
  note(project_dir + "/p.md", std::string(40000, 'p'));
  auto small = build(true, true, "/work/app");
  // The global note now uses 1000 of its 16384 bytes, and the other 15384 go to the project: 16384
  // + 15384 = 31768. Headings and the preface are not charged, or the figure would be lower.
  EXPECT_NE(small->find(std::string(16384 + 15384, 'p') + std::string(umc::kTruncatedMark)), std::string::npos);
  EXPECT_EQ(small->find(std::string(16384 + 15385, 'p')), std::string::npos);
}

TEST_F(MemoryContext, WalkLimits) {
  for (int i = 0; i < 14; ++i) note(global + "/n" + std::string(1, static_cast<char>('a' + i)) + ".md", "x");
  std::vector<std::string> files;
  umc::collect_note_files(global, 0, files);
  ASSERT_EQ(files.size(), 12u);
  // Fourteen notes run from na to nn; the twelfth in order is nl, so the cap keeps the first ones
  // by path.
  EXPECT_EQ(files.back(), global + "/nl.md");

  stdfs::remove_all(global);
  std::string deep = global;
  // One note per level keeps the count under the cap of twelve, so it is depth that leaves out the
  // ninth.
  for (int level = 1; level <= 9; ++level) {
    deep += "/d" + std::to_string(level);
    note(deep + "/at" + std::to_string(level) + ".md", "x");
  }
  files.clear();
  umc::collect_note_files(global, 0, files);
  ASSERT_EQ(files.size(), 8u);
  EXPECT_TRUE(files.back().ends_with("/at8.md"));
}

TEST_F(MemoryContext, LinksAreNeverFollowed) {
  note(data + "/elsewhere/secret.md", "secret");
  stdfs::create_directories(global);
  // Covers a linked folder as well as a linked file; following either would bring in the note and
  // give a block.
  stdfs::create_directory_symlink(data + "/elsewhere", global + "/linked");
  stdfs::create_symlink(data + "/elsewhere/secret.md", global + "/direct.md");
  EXPECT_FALSE(build());
}

}  // namespace
}  // namespace host::test
