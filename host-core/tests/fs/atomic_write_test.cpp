/*
 * Checks that an atomic file replacement either lands whole or leaves the old content, with no
 * temporary file in either case. One test uses the real filesystem, and a parameterised one
 * injects a single fault per run.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"

namespace host::fs {
namespace {

using test::read_all;
using test::TempDir;
using test::write_all;

// Counts direct entries, the target included, so 1 means nothing extra was left.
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

struct Fault {
  const char* name;
  Op op;
  // When true, `op` is ignored.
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

// The last argument turns `name` into the test's suffix, so names must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Faults, AtomicWriteFault,
                         ::testing::Values(Fault{"enospc", Op::Write, false}, Fault{"short", Op::Write, true},
                                           Fault{"fsync", Op::Sync, false}, Fault{"rename", Op::Rename, false},
                                           Fault{"open", Op::OpenWrite, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CreateDirs, MakesNestedFoldersAndRefusesAFile) {
  TempDir dir;
  ASSERT_TRUE(create_dirs(real(), dir / "a/b/c"));
  EXPECT_TRUE(real().stat(dir / "a/b/c").is_dir);
  write_all(dir / "file", "x");
  // An existing regular file does not pass for a folder.
  EXPECT_FALSE(create_dirs(real(), dir / "file"));
}

}  // namespace
}  // namespace host::fs
