/*
 * Checks on real temporary folders that a file is either replaced whole or left as it was, with no
 * temporary remaining in either case. Failures come from a filesystem that breaks one chosen
 * operation, once for each row of the parameter table. The last tests cover the making of nested
 * folders and the modes that new entries receive.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"

namespace host::fs {
namespace {

using test::read_all;
using test::TempDir;
using test::write_all;

// Counts every entry, so a result of 1 means that the document stands alone, with no temporary
// beside it.
int leftover_files(const std::string& dir) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporary) {
  TempDir dir;
  auto path = dir / "doc.json";
  write_all(path, "old");
  ASSERT_TRUE(atomic_write(real(), path, "new content"));
  EXPECT_EQ(read_all(path), "new content");
  EXPECT_EQ(leftover_files(dir.path()), 1);
}

// One way for the write to fail. With short_write set, op is not looked at.
struct Fault {
  const char* name;
  Op op;
  bool short_write;
};

class AtomicWriteFault : public ::testing::TestWithParam<Fault> {};

TEST_P(AtomicWriteFault, KeepsPreviousContent) {
  TempDir dir;
  auto path = dir / "doc.json";
  write_all(path, "previous");
  FaultyFilesystem faulty;
  if (GetParam().short_write) {
    faulty.short_write(3);
  } else {
    faulty.fail(GetParam().op, 1, GetParam().op == Op::Write ? ENOSPC : EIO);
  }
  auto st = atomic_write(faulty, path, "replacement that must not land");
  ASSERT_FALSE(st);
  // Whichever step failed, the error chain must name the write and its target path.
  EXPECT_NE(st.error().chain().find("write " + path), std::string::npos) << st.error().chain();
  EXPECT_EQ(read_all(path), "previous");
  EXPECT_EQ(leftover_files(dir.path()), 1) << "temporary left behind";
}

INSTANTIATE_TEST_SUITE_P(Faults, AtomicWriteFault,
                         ::testing::Values(Fault{"enospc", Op::Write, false}, Fault{"short", Op::Write, true},
                                           Fault{"fsync", Op::Sync, false}, Fault{"rename", Op::Rename, false},
                                           Fault{"create", Op::CreateNew, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CreateDirs, MakesNestedFoldersAndRefusesAFile) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(real(), dir / "a/b/c"));
  EXPECT_TRUE(real().stat(dir / "a/b/c").is_dir);
  write_all(dir / "file", "x");
  // An existing file in the folder's place is an error, not a folder that is already there.
  EXPECT_FALSE(create_dirs(real(), dir / "file"));
}

// What is created inside a private folder is private; elsewhere the usual modes stand and the
// umask decides, so a workspace keeps the modes its user expects.
TEST(CreationModes, FollowThePrivacyOfTheFolder) {
  TempDir dir;
  // The umask belongs to the whole process and would otherwise depend on who runs the test. With
  // 022, the usual 0666 and 0777 become the 0644 and 0755 expected below.
  const mode_t mask = ::umask(022);
  for (const auto& [folder, private_folder] : {std::pair{"open", false}, std::pair{"closed", true}}) {
    const std::string base = dir / folder;
    ASSERT_TRUE(create_dirs(real(), base));
    // Set before anything is created inside, since the modes of new entries follow this folder's
    // mode.
    ASSERT_TRUE(real().set_mode(base, private_folder ? 0700 : 0755));
    const unsigned file_mode = private_folder ? 0600 : 0644;
    const unsigned folder_mode = private_folder ? 0700 : 0755;
    ASSERT_TRUE(atomic_write(real(), base + "/atomic", "x"));
    ASSERT_TRUE(real().open_write(base + "/opened", true, false));
    ASSERT_TRUE(real().create_new(base + "/new"));
    ASSERT_TRUE(real().create_new_beneath(dir.path(), {folder, "beneath"}));
    ASSERT_TRUE(create_dirs(real(), base + "/sub/deeper"));
    for (const char* name : {"atomic", "opened", "new", "beneath"})
      EXPECT_EQ(real().stat(base + "/" + name).mode, file_mode) << folder << " " << name;
    EXPECT_EQ(real().stat(base + "/sub").mode, folder_mode) << folder;
    // Privacy passes down: sub is made private inside the private base, and deeper inside sub in
    // turn.
    EXPECT_EQ(real().stat(base + "/sub/deeper").mode, folder_mode) << folder;
  }
  ::umask(mask);
}

}  // namespace
}  // namespace host::fs
