// Instruction files on a real folder: what reading yields, and that replace and remove never
// act through a link or leave a half-written file.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "services/config_sync/domains_capture/instruction_files.hpp"
#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"

namespace host::config_sync::domains_capture {
namespace {

using host::test::read_all;
using host::test::write_all;
namespace stdfs = std::filesystem;

// Missing, blank, linked and folder paths are all successes holding no text; only bytes that are
// not UTF-8 make reading fail. The test therefore checks the result first and the optional inside
// it second.
TEST(InstructionFiles, Reading) {
  host::test::TempDir dir;
  const std::string file = dir / "AGENTS.md";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> text;  // none: no instructions
  } cases[] = {
      {"missing", [] {}, std::nullopt},
      {"blank", [&] { write_all(file, " \n\t\r\n\u3000"); }, std::nullopt},
      {"text keeps its newlines", [&] { write_all(file, "Be brief.\n\n"); }, "Be brief.\n\n"},
      {"link", [&] {
         write_all(dir / "real.md", "hidden");
         stdfs::create_symlink(dir / "real.md", file);
       }, std::nullopt},
      {"folder", [&] { stdfs::create_directory(file); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever kind of entry the last case left at the path. For a symbolic link this
    // removes the link itself and not its target.
    stdfs::remove_all(file);
    c.make();
    auto got = read_instruction_file(file);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.text);
  }
  stdfs::remove_all(file);
  // The bytes 0xff and 0xfe never occur in UTF-8, so the readable start of the text must not be
  // enough for it to be accepted.
  write_all(file, "ok \xff\xfe");
  auto bad = read_instruction_file(file);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "CONFIG_SYNC_INVALID: instruction file is not UTF-8");
}

TEST(InstructionFiles, ReplaceAndRemove) {
  host::test::TempDir dir;
  const std::string file = dir / "home/.kiv/agent/AGENTS.md";
  ASSERT_TRUE(replace_instruction_file(file, "first"));  // both folders are made
  ASSERT_TRUE(replace_instruction_file(file, "second\n"));
  EXPECT_EQ(read_all(file), "second\n");
  // One entry means that two replacements left the instruction file and nothing beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir / "home/.kiv/agent"), stdfs::directory_iterator{}), 1);

  ASSERT_TRUE(remove_instruction_file(file));
  EXPECT_FALSE(stdfs::exists(file));
  EXPECT_TRUE(remove_instruction_file(file));  // nothing there is no failure

  const std::string folder = dir / "AGENTS.md";
  stdfs::create_directory(folder);
  // Removing reports success for a folder too, but must leave it in place.
  EXPECT_TRUE(remove_instruction_file(folder));
  EXPECT_TRUE(stdfs::is_directory(folder));

  const std::string link = dir / "linked/AGENTS.md";
  stdfs::create_directories(dir / "linked");
  write_all(dir / "target.md", "theirs");
  stdfs::create_symlink(dir / "target.md", link);
  // Both calls run, in this order, before the loop body starts, so the link has met a replace and
  // a remove by the first check.
  for (auto st : {replace_instruction_file(link, "mine"), remove_instruction_file(link)}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message, "CONFIG_SYNC_INVALID: instruction file is a symbolic link");
  }
  EXPECT_TRUE(stdfs::is_symlink(link));
  EXPECT_EQ(read_all(dir / "target.md"), "theirs");
}

TEST(InstructionFiles, AFailedMoveKeepsTheOldTextAndNoTemporary) {
  host::test::TempDir dir;
  const std::string file = dir / "AGENTS.md";
  write_all(file, "old");
  fs::FaultyFilesystem faulty;
  // With the rename failing, the new text must never reach the path. The single entry counted at
  // the end is the old file, so anything written on the way has been cleaned up.
  faulty.fail(fs::Op::Rename);
  auto st = replace_instruction_file(file, "new", faulty);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message.starts_with("CONFIG_SYNC_IO: replace instruction file: ")) << st.error().message;
  EXPECT_EQ(read_all(file), "old");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace host::config_sync::domains_capture
