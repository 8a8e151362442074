/*
 * Checks listing, describing, reading and deleting memory notes on real files in a temporary
 * folder. The fixture creates the global memory folder, and the tests fill it with ordinary notes
 * as well as links, folders and unreadable content. Every operation finds its folder from the data
 * folder, a scope and an optional project id, and read and delete then check the note name and
 * what kind of file it is. The last test puts a link in the middle of that path and expects all
 * three operations to refuse it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "domain/user_memory/notes.hpp"

namespace host::test {
namespace {

namespace um = user_memory;
namespace stdfs = std::filesystem;

class Notes : public ::testing::Test {
 protected:
  TempDir tmp;
  // Built from tmp, as global is built from data, so these three members must keep their order.
  std::string data = tmp / "data";
  std::string global = data + "/memory";
  void SetUp() override { stdfs::create_directories(global); }
  std::vector<std::string> names() {
    auto listing = um::list_notes(data, "global", std::nullopt);
    EXPECT_TRUE(listing) << listing.error().chain();
    std::vector<std::string> out;
    for (const auto& n : listing->notes) out.push_back(n.name);
    return out;
  }
};

TEST_F(Notes, ListsNoteFilesByName) {
  // The extension decides, whatever its case: notes.MD is listed, readme is not. Dot files,
  // folders and links are left out even when they end in .md.
  for (const char* f : {"b.md", "A.txt", "a.markdown", ".hidden.md", "notes.MD", "readme"}) write_all(global + "/" + f, "x");
  stdfs::create_directories(global + "/sub");
  stdfs::create_directories(global + "/dir.md");
  write_all(tmp / "target.md", "x");
  stdfs::create_symlink(tmp / "target.md", global + "/l.md");
  // Names sort by byte value, which puts A.txt before a.markdown. Ignoring case would turn those
  // two round.
  EXPECT_EQ(names(), (std::vector<std::string>{"A.txt", "a.markdown", "b.md", "notes.MD"}));

  // A project without a folder yet is an empty listing that still reports where its notes would
  // be. A missing project id is an error.
  auto missing = um::list_notes(data, "project", std::optional<std::string>("k9"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->folder, data + "/projects/k9/memory");
  EXPECT_TRUE(missing->notes.empty());
  auto no_id = um::list_notes(data, "project", std::nullopt);
  ASSERT_FALSE(no_id);
  EXPECT_EQ(no_id.error().message, "projectId required");
}

TEST_F(Notes, DescribesANote) {
  write_all(global + "/coding-style.md", "hello");
  // 2024-05-01T08:30:00.250999Z: the sub-millisecond part is dropped, not rounded.
  const struct timespec times[2] = {{1714552200, 250999000}, {1714552200, 250999000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (global + "/coding-style.md").c_str(), times, 0), 0);
  auto note = um::note_metadata(global + "/coding-style.md");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->name, "coding-style.md");
  EXPECT_EQ(note->title, "coding-style");
  EXPECT_EQ(note->bytes, 5u);
  EXPECT_EQ(note->updatedAt, "2024-05-01T08:30:00.250Z");
  EXPECT_EQ(records::encode(*note).dump(),
            R"({"bytes":5,"name":"coding-style.md","title":"coding-style","updatedAt":"2024-05-01T08:30:00.250Z"})");
}

TEST_F(Notes, ReadsWithinTheSizeLimit) {
  write_all(global + "/plan.md", "the plan");
  // 262144 bytes, or 256 KiB, is the last readable size; one byte more is refused.
  write_all(global + "/full.md", std::string(262144, 'a'));
  write_all(global + "/big.md", std::string(262145, 'a'));
  // Neither byte can occur in UTF-8.
  write_all(global + "/bad.md", std::string("\xff\xfe", 2));
  // Spaces around the name are trimmed before the file is looked up.
  auto plan = um::read_note(data, "global", std::nullopt, " plan.md ");
  ASSERT_TRUE(plan) << plan.error().chain();
  EXPECT_EQ(plan->content, "the plan");
  EXPECT_TRUE(um::read_note(data, "global", std::nullopt, "full.md"));

  struct Case {
    std::string name, message;
  };
  // The first five names fail before any file is looked at. The NUL case needs its explicit length
  // of 11, as the literal would otherwise end at plan.md, which exists. The remaining names are
  // valid and fail on the file: its size, its absence or its encoding.
  for (const auto& c : std::vector<Case>{
           {"plan", "invalid memory note name"},
           {"../x.md", "invalid memory note name"},
           {"a/b.md", "invalid memory note name"},
           {".plan.md", "invalid memory note name"},
           {std::string("plan.md\0.sh", 11), "invalid memory note name"},
           {"big.md", "memory note exceeds the readable size"},
           {"missing.md", "inspect " + global + "/missing.md: No such file or directory (os error 2)"},
           {"bad.md", "read " + global + "/bad.md: stream did not contain valid UTF-8"},
       }) {
    auto got = um::read_note(data, "global", std::nullopt, c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().chain(), c.message);
  }
  // Size and encoding are checked on reading only, so both files stay in the listing.
  const auto listed = names();
  EXPECT_NE(std::ranges::find(listed, "big.md"), listed.end());
  EXPECT_NE(std::ranges::find(listed, "bad.md"), listed.end());
}

TEST_F(Notes, DeletesOnlyRegularNotes) {
  write_all(global + "/gone.md", "x");
  stdfs::create_directories(global + "/x.md");
  write_all(tmp / "target.md", "theirs");
  stdfs::create_symlink(tmp / "target.md", global + "/l.md");
  ASSERT_TRUE(um::delete_note(data, "global", std::nullopt, "gone.md"));
  EXPECT_FALSE(stdfs::exists(global + "/gone.md"));
  // The kind of the entry itself counts. The link isn't followed, so neither it nor the file
  // behind it is taken for a note.
  for (const char* name : {"x.md", "l.md"}) {
    auto got = um::delete_note(data, "global", std::nullopt, name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "memory note is not a regular file");
  }
  EXPECT_TRUE(stdfs::is_directory(global + "/x.md"));
  EXPECT_EQ(read_all(tmp / "target.md"), "theirs");
  // Deleting twice is an error, not a silent success.
  auto missing = um::delete_note(data, "global", std::nullopt, "gone.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("inspect " + global + "/gone.md"));
}

TEST_F(Notes, LinkedScopeFolderIsNeitherListedNorRead) {
  stdfs::create_directories(tmp / "outside");
  write_all(tmp / "outside/secret.md", "s");
  stdfs::create_directories(data + "/projects");
  // The link is the project folder k1, one level above memory, so checking the last path component
  // alone would miss it.
  stdfs::create_directory_symlink(tmp / "outside", data + "/projects/k1");
  const std::optional<std::string> k1 = "k1";
  auto listed = um::list_notes(data, "project", k1);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "memory folder is a symbolic link");
  // Now the path leads to a real note, which leaves the link as the reason for both refusals.
  stdfs::create_directories(tmp / "outside/memory");
  write_all(tmp / "outside/memory/n.md", "n");
  EXPECT_FALSE(um::read_note(data, "project", k1, "n.md"));
  EXPECT_FALSE(um::delete_note(data, "project", k1, "n.md"));
  EXPECT_TRUE(stdfs::exists(tmp / "outside/memory/n.md"));
}

}  // namespace
}  // namespace host::test
