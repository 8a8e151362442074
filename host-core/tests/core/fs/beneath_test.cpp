/*
 * Checks file operations confined to a root folder, where a path is given as a root and a relative
 * part and no link below the root may be followed. The fixture builds a workspace with links into
 * a second folder outside it, and its tests run once for each way of resolving. Some tests go by
 * path, others from a held directory handle, and the last ones cover the OpenRoot wrapper and
 * atomic replacement. Files outside hold different text, so a followed link would show in the
 * content as well as in the result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/fs/beneath.hpp"
#include "core/fs/beneath_real.hpp"
#include "support/temp_dir.hpp"

namespace host::fs {
namespace {

using test::read_all;
using test::TempDir;
using test::write_all;

TEST(Beneath, NamesAPathFromItsRootOnlyWithPlainComponents) {
  EXPECT_EQ(beneath("/w", "/w/a/b.txt")->relative, "a/b.txt");
  EXPECT_EQ(beneath("/w/", "/w/a")->root, "/w");
  EXPECT_EQ(beneath("/w", "/w")->relative, "");
  EXPECT_EQ(beneath("/", "/etc/x")->relative, "etc/x");
  EXPECT_EQ(beneath("/w", "/w/a")->full(), "/w/a");
  // /w2/a begins with the letters of /w but lies in another folder, so comparing text alone is not
  // enough. Dots and doubled slashes are refused, not normalised.
  for (const char* bad : {"/w2/a", "/w/../x", "/w/a/./b", "/w/a//b", "/x"}) EXPECT_FALSE(beneath("/w", bad)) << bad;
  EXPECT_EQ(parent_of(Beneath{"/w", "a/b"})->relative, "a");
  EXPECT_EQ(parent_of(Beneath{"/w", "a"})->relative, "");
  // The root itself has no parent within the root, so the result is empty and nobody can climb out
  // through it.
  EXPECT_FALSE(parent_of(Beneath{"/w", ""}));
}

// Every operation through both ways of resolving: openat2, and folder by folder as where the
// kernel has no openat2.
class BeneathOps : public ::testing::TestWithParam<beneath_real::Resolve> {
 protected:
  // The outside folder has f.txt and sub/f.txt of its own, so paths through dirlink lead to files
  // that exist. A refusal in the tests therefore comes from the link, not from a missing entry.
  void SetUp() override {
    std::filesystem::create_directories(ws_ / "real/sub");
    write_all(ws_ / "real/sub/f.txt", "inside");
    write_all(out_ / "f.txt", "outside");
    std::filesystem::create_directory(out_ / "sub");
    write_all(out_ / "sub/f.txt", "outside");
    std::filesystem::create_directory_symlink(out_.path(), ws_ / "dirlink");
    std::filesystem::create_symlink(out_ / "f.txt", ws_ / "filelink");
  }
  Beneath at(const std::string& relative) const { return Beneath{ws_.path(), relative}; }
  beneath_real::Resolve how() const { return GetParam(); }

  TempDir ws_, out_;
};

TEST_P(BeneathOps, RealEntriesWork) {
  auto file = beneath_real::open_read(at("real/sub/f.txt"), how());
  ASSERT_TRUE(file) << file.error().message;
  char buf[16];
  EXPECT_EQ(std::string(buf, *(*file)->read(buf, sizeof buf)), "inside");

  auto w = beneath_real::open_write(at("real/sub/f.txt"), WriteOpen::in_place, 0644, how());
  ASSERT_TRUE(w) << w.error().message;
  ASSERT_TRUE((*w)->append("new"));
  ASSERT_TRUE((*w)->close());
  // The old text "inside" is longer than "new"; finding exactly "new" shows that opening in place
  // emptied the file first.
  EXPECT_EQ(read_all(ws_ / "real/sub/f.txt"), "new");

  ASSERT_TRUE(beneath_real::make_dirs(at("real/a/b"), 0755));
  EXPECT_TRUE(std::filesystem::is_directory(ws_ / "real/a/b"));
  auto listed = beneath_real::list_dir(at("real"), how());
  ASSERT_TRUE(listed);
  // The entries are sub and the new a; b lies one level further down and is not listed.
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_TRUE(beneath_real::stat(at("real/sub/f.txt"), how()).is_file);
  // An empty relative part names the root itself.
  EXPECT_TRUE(beneath_real::stat(at(""), how()).is_dir);
  ASSERT_TRUE(beneath_real::rename(at("real/sub/f.txt"), at("real/g.txt"), how()));
  ASSERT_TRUE(beneath_real::unlink(at("real/g.txt"), how()));
  EXPECT_FALSE(std::filesystem::exists(ws_ / "real/g.txt"));
}

TEST_P(BeneathOps, NoOperationFollowsALinkBelowTheRoot) {
  // Three positions for a link: as the folder holding the file, further up with a real folder
  // after it, and as the last component.
  for (const char* path : {"dirlink/f.txt", "dirlink/sub/f.txt", "filelink"}) {
    EXPECT_FALSE(beneath_real::open_read(at(path), how())) << path;
    EXPECT_FALSE(beneath_real::open_write(at(path), WriteOpen::in_place, 0644, how())) << path;
    // stat describes the entry and not its target, so filelink is no file here although it points
    // to one.
    EXPECT_FALSE(beneath_real::stat(at(path), how()).is_file) << path;
  }
  // filelink is left out because unlink and rename act on the entry itself; removing a link is
  // allowed, as shown further down.
  for (const char* path : {"dirlink/f.txt", "dirlink/sub/f.txt"}) {
    EXPECT_FALSE(beneath_real::unlink(at(path), how())) << path;
    EXPECT_FALSE(beneath_real::rename(at(path), at("real/moved"), how())) << path;
  }
  EXPECT_FALSE(beneath_real::open_write(at("dirlink/new.txt"), WriteOpen::create_new, 0644, how()));
  EXPECT_FALSE(beneath_real::make_dirs(at("dirlink/made"), 0755));
  EXPECT_FALSE(beneath_real::list_dir(at("dirlink"), how()));
  EXPECT_FALSE(beneath_real::list_dir(at("dirlink/sub"), how()));
  // The links themselves are entries like any other: removable, never walked through.
  EXPECT_TRUE(beneath_real::stat(at("filelink"), how()).is_symlink);
  EXPECT_TRUE(beneath_real::unlink(at("filelink"), how()));

  // A refused call could still have changed something before it failed, so the outside folder is
  // inspected as well.
  EXPECT_EQ(read_all(out_ / "f.txt"), "outside");
  EXPECT_EQ(read_all(out_ / "sub/f.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(out_ / "new.txt"));
  EXPECT_FALSE(std::filesystem::exists(out_ / "made"));
}

TEST_P(BeneathOps, WritesRefuseAnythingButARegularFileBeforeTouchingIt) {
  ASSERT_EQ(::mkfifo((ws_ / "real/fifo").c_str(), 0644), 0);
  // A FIFO without a reader must neither block the open nor be written.
  EXPECT_FALSE(beneath_real::open_write(at("real/fifo"), WriteOpen::in_place, 0644, how()));
  EXPECT_FALSE(beneath_real::open_write(at("real/sub"), WriteOpen::in_place, 0644, how()));
  // create_new must fail because the file is already there.
  EXPECT_FALSE(beneath_real::open_write(at("real/sub/f.txt"), WriteOpen::create_new, 0644, how()));
  // The content is intact, so the refused open didn't empty the file first.
  EXPECT_EQ(read_all(ws_ / "real/sub/f.txt"), "inside");
}

// A listing by types tells every kind of entry as the full listing's lstat does.
TEST_P(BeneathOps, AListingByTypesTellsWhatAFullListingTells) {
  ASSERT_EQ(::mkfifo((ws_ / "fifo").c_str(), 0644), 0);
  write_all(ws_ / "plain.txt", "x");
  auto root = beneath_real::hold_root(ws_.path());
  ASSERT_TRUE(root) << root.error().message;
  auto full = beneath_real::list_dir_from(*root, at(""), how());
  auto typed = beneath_real::list_types_from(*root, at(""), how());
  ::close(*root);
  ASSERT_TRUE(full && typed);
  // Writes each entry as its name and the flags set on it. A FIFO sets none and shows as a bare
  // name, and a link to a folder shows as a link, not as a folder. Sorting is needed because a
  // folder is listed in no fixed order.
  auto kinds = [](std::vector<DirEntry> entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
      out.push_back(e.name + (e.is_dir ? " dir" : "") + (e.is_file ? " file" : "") + (e.is_symlink ? " link" : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> want = {"dirlink link", "fifo", "filelink link", "plain.txt file", "real dir"};
  EXPECT_EQ(kinds(*full), want);
  EXPECT_EQ(kinds(*typed), want);
}

// From a held handle: the same answers, no link followed, and a root renamed away and
// replaced by a link to elsewhere after it was held leads nowhere new.
TEST_P(BeneathOps, AHeldRootOpensAndListsOnlyWhatLiesBeneathIt) {
  // The handle is a plain descriptor that the test has to close itself.
  auto root = beneath_real::hold_root(ws_.path());
  ASSERT_TRUE(root) << root.error().message;
  auto file = beneath_real::open_read_from(*root, at("real/sub/f.txt"), how());
  ASSERT_TRUE(file) << file.error().message;
  char buf[16];
  EXPECT_EQ(std::string(buf, *(*file)->read(buf, sizeof buf)), "inside");
  auto listed = beneath_real::list_dir_from(*root, at("real"), how());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(beneath_real::list_dir_from(*root, at(""), how()));
  for (const char* path : {"dirlink/f.txt", "dirlink/sub/f.txt", "filelink"})
    EXPECT_FALSE(beneath_real::open_read_from(*root, at(path), how())) << path;
  EXPECT_FALSE(beneath_real::list_dir_from(*root, at("dirlink"), how()));
  EXPECT_FALSE(beneath_real::list_dir_from(*root, at("dirlink/sub"), how()));
  EXPECT_FALSE(beneath_real::list_types_from(*root, at("dirlink"), how()));
  EXPECT_FALSE(beneath_real::list_types_from(*root, at("dirlink/sub"), how()));
  // Only a regular file, told by its open handle; a FIFO neither blocks nor opens.
  auto regular = beneath_real::open_file_from(*root, at("real/sub/f.txt"), how());
  ASSERT_TRUE(regular) << regular.error().message;
  EXPECT_TRUE(regular->info.is_file);
  EXPECT_EQ(regular->info.size, 6u);
  EXPECT_EQ(std::string(buf, *regular->file->read(buf, sizeof buf)), "inside");
  ASSERT_EQ(::mkfifo((ws_ / "real/pipe").c_str(), 0644), 0);
  // In turn: a folder, a FIFO, a file behind a linked folder, and a link whose target is a regular
  // file.
  for (const char* path : {"real", "real/pipe", "dirlink/f.txt", "filelink"})
    EXPECT_FALSE(beneath_real::open_file_from(*root, at(path), how())) << path;

  const std::string moved = ws_.path() + ".moved";
  // From here the root's old name leads to the outside folder, while the handle still refers to
  // the moved one. real/sub/f.txt exists only in the moved folder and sub/f.txt only outside, so
  // the first must open and the second must fail.
  ASSERT_EQ(::rename(ws_.path().c_str(), moved.c_str()), 0);
  std::filesystem::create_directory_symlink(out_.path(), ws_.path());
  auto after = beneath_real::open_read_from(*root, at("real/sub/f.txt"), how());
  ASSERT_TRUE(after);
  EXPECT_EQ(std::string(buf, *(*after)->read(buf, sizeof buf)), "inside");
  EXPECT_FALSE(beneath_real::open_read_from(*root, at("sub/f.txt"), how()));
  ::close(*root);
  // Removes only the link, not its target. It has to go first, since a folder can't be renamed
  // onto a link; afterwards the fixture's path names the real workspace again.
  std::filesystem::remove(ws_.path());
  ASSERT_EQ(::rename(moved.c_str(), ws_.path().c_str()), 0);
}

// The filesystem-level handle: paths beneath another root are resolved as open_read_at does.
TEST(OpenRoot, OpensBeneathItsOwnRootAndHandsOthersToTheCheckedOpen) {
  TempDir ws, other, out;
  write_all(ws / "a.txt", "ws");
  write_all(other / "b.txt", "other");
  write_all(out / "f.txt", "outside");
  std::filesystem::create_directory_symlink(out.path(), other / "dirlink");
  // The root is given with a trailing slash and the paths below without one; both spellings mean
  // the same folder.
  const OpenRoot root(real(), ws.path() + "/");
  char buf[16];
  auto own = root.open_read(Beneath{ws.path(), "a.txt"});
  ASSERT_TRUE(own);
  EXPECT_EQ(std::string(buf, *(*own)->read(buf, sizeof buf)), "ws");
  auto foreign = root.open_read(Beneath{other.path(), "b.txt"});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(std::string(buf, *(*foreign)->read(buf, sizeof buf)), "other");
  // Handing a path to the other route doesn't loosen the rule: links below that root are refused
  // too.
  EXPECT_FALSE(root.open_read(Beneath{other.path(), "dirlink/f.txt"}));
  EXPECT_FALSE(root.list_dir(Beneath{other.path(), "dirlink"}));
  ASSERT_TRUE(root.list_dir(Beneath{ws.path(), ""}));
  EXPECT_EQ(root.list_dir(Beneath{ws.path(), ""})->size(), 1u);

  // A root that cannot be held leaves every open to the checked path.
  const OpenRoot missing(real(), ws.path() + "/nothing");
  EXPECT_FALSE(missing.open_read(Beneath{ws.path() + "/nothing", "a.txt"}));
  // The workspace is a different root from the one that couldn't be held, and its files still
  // open.
  EXPECT_TRUE(missing.open_read(Beneath{ws.path(), "a.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Resolve, BeneathOps,
                         ::testing::Values(beneath_real::Resolve::openat2, beneath_real::Resolve::by_folder),
                         [](const auto& info) {
                           return info.param == beneath_real::Resolve::openat2 ? "Openat2" : "ByFolder";
                         });

TEST(AtomicWriteAt, ReplacesThroughAFreshTemporaryAndNeverThroughALinkedFolder) {
  TempDir ws, out;
  std::filesystem::create_directory(ws / "d");
  write_all(ws / "d/doc.json", "old");
  // The mode given here applies to the finished file, although the file it replaces was created
  // without it.
  ASSERT_TRUE(atomic_write_at(real(), Beneath{ws.path(), "d/doc.json"}, "new", 0600));
  EXPECT_EQ(read_all(ws / "d/doc.json"), "new");
  EXPECT_EQ(std::filesystem::status(ws / "d/doc.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int entries = 0;
  // Only the document may be left; a second entry would be a forgotten temporary.
  for (auto& e : std::filesystem::directory_iterator(ws / "d")) entries += e.exists();
  EXPECT_EQ(entries, 1);

  std::filesystem::create_directory_symlink(out.path(), ws / "l");
  EXPECT_FALSE(atomic_write_at(real(), Beneath{ws.path(), "l/doc.json"}, "new"));
  // Not even a temporary was created behind the link.
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

}  // namespace
}  // namespace host::fs
