// A capture reads a skill package itself, beneath the package's folder; what it gives must be
// what the skills store's own walk gives for the same folder: the same files in path order,
// or the same refusal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/domains_capture/package_reads.hpp"
#include "domain/user_skills/package.hpp"
#include "support/temp_dir.hpp"

namespace host::config_sync::domains_capture::test {
namespace {

namespace sfs = std::filesystem;

void write(const std::string& path, const std::string& text) {
  sfs::create_directories(sfs::path(path).parent_path());
  host::test::write_all(path, text);
}

// The store's walk, sorted as its package listing sorts it.
Result<std::vector<user_skills::SkillPackageFile>> store_walk(const std::string& root) {
  std::vector<user_skills::SkillPackageFile> files;
  std::uint64_t total = 0;
  if (auto st = user_skills::walk_skill_package(root, root, files, total); !st) return std::unexpected(st.error());
  // Folder iteration has no fixed order, and the test compares entry by entry. The first case, for
  // example, sorts to a/c.txt, b.txt, empty.txt, z/y/x.bin.
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return files;
}

// The expected answer is computed by the store's walk for each case, not written in the table, so
// a changed limit or rule in the store is demanded of the capture's reader as well.
TEST(PackageReads, GiveWhatTheStoresWalkGives) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"nested files, SKILL.md at every depth left out",
       [](const std::string& r) {
         write(r + "/SKILL.md", "doc");
         write(r + "/b.txt", "two");
         write(r + "/a/c.txt", "one");
         write(r + "/a/Skill.MD", "inner doc");
         // The length is given because the text begins with a zero byte, where a plain literal
         // would end. All three bytes have to come back.
         write(r + "/z/y/x.bin", std::string("\0\xff\x01", 3));
         write(r + "/empty.txt", "");
         // Folders without files sit in the tree so that both readers have to treat them alike.
         sfs::create_directories(r + "/nothing/here");
       }},
      {"a folder named like the document is walked",
       [](const std::string& r) { write(r + "/skill.md/inside.txt", "in"); }},
      {"a link to a file", [](const std::string& r) {
         write(r + "/real.txt", "r");
         sfs::create_symlink(r + "/real.txt", r + "/link.txt");
       }},
      {"a link to a folder", [](const std::string& r) {
         write(r + "/d/f.txt", "f");
         sfs::create_directory_symlink(r + "/d", r + "/e");
       }},
      {"a name with a backslash", [](const std::string& r) { write(r + "/sub\\dir/f.txt", "f"); }},
      {"a name that is not UTF-8", [](const std::string& r) { write(r + "/bad\xff/f.txt", "f"); }},
      {"a file over the resource limit",
       [](const std::string& r) { write(r + "/big.bin", std::string(user_skills::kMaxResourceBytes + 1, 'b')); }},
      {"a file at the resource limit",
       [](const std::string& r) { write(r + "/edge.bin", std::string(user_skills::kMaxResourceBytes, 'e')); }},
      {"too many files",
       [](const std::string& r) {
         // The loop includes its bound, so it writes kMaxPackageFiles + 1 files, one more than the
         // limit.
         for (std::size_t i = 0; i <= user_skills::kMaxPackageFiles; ++i) write(r + "/f" + std::to_string(i), "x");
       }},
      {"the most files allowed",
       [](const std::string& r) {
         // Here the bound is left out, which gives exactly kMaxPackageFiles files, the other side
         // of the same edge.
         for (std::size_t i = 0; i < user_skills::kMaxPackageFiles; ++i) write(r + "/f" + std::to_string(i), "x");
       }},
      {"too many bytes in all",
       [](const std::string& r) {
         // No part is larger than the limit for one file, so it is their sum, nine times
         // kMaxResourceBytes, that this case puts to both readers.
         for (int i = 0; i < 9; ++i) write(r + "/part" + std::to_string(i), std::string(user_skills::kMaxResourceBytes, 'p'));
       }},
  };
  crypto::Key key{};
  key[3] = 9;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::test::TempDir dir;
    const std::string root = dir / "pkg";
    sfs::create_directories(root);
    c.make(root);
    auto want = store_walk(root);
    auto got = read_package_resources(root, key, fs::real());
    // If the two disagree, exactly one of them holds an error, and the condition picks that one
    // for the message.
    ASSERT_EQ(got.has_value(), want.has_value()) << (want ? got.error().message : want.error().message);
    if (!want) {
      // A refusal has to match in text and in code; there are no files to compare after it, so the
      // loop moves on.
      EXPECT_EQ(got.error().message, want.error().message);
      EXPECT_EQ(got.error().code, want.error().code);
      continue;
    }
    ASSERT_EQ(got->size(), want->size());
    for (std::size_t i = 0; i < want->size(); ++i) {
      const auto& [path, content] = (*got)[i];
      EXPECT_EQ(path, (*want)[i].path);
      EXPECT_EQ(std::string(content.bytes.begin(), content.bytes.end()), (*want)[i].bytes) << path;
      // The id is derived again from the store's bytes under the same key, so an id made from
      // other bytes or another key shows up even where path and content agree.
      EXPECT_EQ(content.id, crypto::derive_resource_id(key, (*want)[i].bytes)) << path;
    }
  }
}

TEST(PackageReads, AFifoIsRefusedWithoutWaitingForAWriter) {
  host::test::TempDir dir;
  const std::string root = dir / "pkg";
  write(root + "/notes.txt", "n");
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here, so a reader that simply opened each entry would hang this test.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  auto got = read_package_resources(root, crypto::Key{}, fs::real());
  ASSERT_FALSE(got.has_value());
  // The refusal must name the pipe, which shows that the ordinary file next to it was not the
  // cause.
  EXPECT_NE(got.error().message.find(root + "/pipe"), std::string::npos) << got.error().message;
}

}  // namespace
}  // namespace host::config_sync::domains_capture::test
