/*
 * Tests the package layer: resolving entry paths, unpacking and writing stored zip archives,
 * finding the folder with the manifest, and copying a package folder. Archives are assembled by
 * hand from local entries and an end record, so a test can declare sizes, methods and names that a
 * normal writer would not produce. Most expectations are exact messages, which also fix the check
 * that fires first. File access goes through a filesystem object, and one test swaps in a faulty
 * one to change the disk in the middle of a copy.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>

#include "core/fs/faulty_fs.hpp"
#include "domain/plugins/package/package.hpp"
#include "domain/plugins/zip_fixture.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace package = plugins::package;
namespace stdfs = std::filesystem;

// Folds success and failure into one string so that tables can compare it directly. Each caller
// creates dest beforehand.
std::string extract_error(const std::string& archive, const std::string& dest) {
  auto ok = package::extract_package_zip(fs::real(), archive, dest);
  return ok ? std::string("ok") : ok.error().message;
}

// Backslashes count as separators, so "..\x" and "\x" are refused like their slash forms. Empty
// and "." parts drop out, and a colon anywhere makes a path absolute: "a:b" fails like "C:/x". An
// empty path yields the root itself, which is why unpacking needs its own refusal for entries that
// name no file.
TEST(PackagePath, ResolvesInsideTheRootOrRefuses) {
  struct Case {
    const char* relative;
    const char* answer;  // the path under "/r", or the failure text
  } cases[] = {
      {"a\\b.txt", "/r/a/b.txt"},
      {"./a/./b", "/r/a/b"},
      {"a//b", "/r/a/b"},
      {"", "/r"},
      {"../x", "PLUGIN_INVALID: path traversal is not allowed"},
      {"a/../../x", "PLUGIN_INVALID: path traversal is not allowed"},
      {"..\\x", "PLUGIN_INVALID: path traversal is not allowed"},
      {"/etc/x", "PLUGIN_INVALID: absolute paths are not allowed"},
      {"\\x", "PLUGIN_INVALID: absolute paths are not allowed"},
      {"C:/x", "PLUGIN_INVALID: absolute paths are not allowed"},
      {"a:b", "PLUGIN_INVALID: absolute paths are not allowed"},
      {"a/b\x01.txt", "PLUGIN_INVALID: unsupported path component"},
  };
  for (const auto& c : cases) {
    auto out = package::check_package_path("/r", c.relative);
    EXPECT_EQ(out ? *out : out.error().message, c.answer) << c.relative;
  }
}

TEST(PackageArchive, RefusesBadArchivesInTheOrderOfItsChecks) {
  TempDir tmp;
  const std::string big(10, 'x');
  // A zip end record has 22 bytes, so 21 are too few for any archive. Cutting at 34 ends inside
  // the name, as a local header takes 30 bytes and a.txt five more. Method 8 is deflate. 52428801
  // is one byte over 50 * 1024 * 1024. The "nul" name is built with an explicit length, since a
  // plain literal would end at the zero byte.
  struct Case {
    const char* what;
    std::string archive;
    const char* error;
  } cases[] = {
      {"short", std::string(21, '\0'), "PLUGIN_INVALID: zip too small"},
      {"not zip", std::string(40, 'A'), "PLUGIN_INVALID: bad zip local header"},
      {"truncated", local_entry("a.txt", "abc").substr(0, 34) + std::string(0, 'x'), "PLUGIN_INVALID: zip entry truncated"},
      {"name", local_entry("\xff.txt", "x") + end_record(), "PLUGIN_INVALID: zip name not utf8"},
      {"deflated", local_entry("ok.txt", "x") + local_entry("b.txt", "x", 8) + end_record(),
       "PLUGIN_INVALID: only store-compressed kivplug supported"},
      {"declared size", local_entry("a.txt", "x", 0, 52428801) + end_record(), "PLUGIN_INVALID: package exceeds 50MB limit"},
      {"traversal", local_entry("../evil.txt", "x") + end_record(), "PLUGIN_INVALID: path traversal is not allowed"},
      {"absolute", local_entry("/abs.txt", "x") + end_record(), "PLUGIN_INVALID: absolute paths are not allowed"},
      {"nul", local_entry(std::string("a\0b", 3), "x") + end_record(), "PLUGIN_INVALID: unsupported path component"},
      {"descriptor", local_entry("a.txt", "", 0) + "DATA" + std::string(30, 'z') + end_record(),
       "PLUGIN_INVALID: bad zip local header"},
      // Entries of two kinds under one name: the package is malformed, whichever comes first
      // (a link entry is a file here: its target becomes its data).
      {"file then inside it", local_entry("a", "x") + local_entry("a/b", "y") + end_record(),
       "PLUGIN_INVALID: zip entry a/b conflicts with the file a"},
      {"link then inside it", local_entry("lib/d", "/etc") + local_entry("lib/d/x/y", "y") + end_record(),
       "PLUGIN_INVALID: zip entry lib/d/x/y conflicts with the file lib/d"},
      {"file then folder", local_entry("a", "x") + local_entry("a/", "") + end_record(),
       "PLUGIN_INVALID: zip entry a/ conflicts with the file a"},
      {"folder then file", local_entry("a/b", "x") + local_entry("a", "y") + end_record(),
       "PLUGIN_INVALID: zip entry a conflicts with the folder a"},
      {"empty name", local_entry("", "x") + end_record(), "PLUGIN_INVALID: zip entry names no file"},
      {"the root", local_entry("./", "") + local_entry(".", "x") + end_record(),
       "PLUGIN_INVALID: zip entry names no file"},
  };
  for (auto& c : cases) {
    // Each case unpacks into its own folder, so files left by one cannot conflict with the entries
    // of another.
    const std::string dest = tmp / c.what;
    stdfs::create_directories(dest);
    EXPECT_EQ(extract_error(c.archive, dest), c.error) << c.what;
  }
  // "../evil.txt" in the folder "traversal" would land directly under tmp, so that is the place to
  // look.
  EXPECT_FALSE(stdfs::exists(tmp.path() + "/evil.txt"));
  EXPECT_TRUE(stdfs::exists(tmp / "deflated/ok.txt"));  // entries before the refused one stay
}

// The limits are inclusive, and a folder entry counts like a file: 1999 files and one folder make
// 2000 entries and pass, one more makes 2001 and fails.
TEST(PackageArchive, CountsEntriesAndDeclaredBytesAtTheirLimits) {
  TempDir tmp;
  std::string full;
  for (int i = 0; i < 1999; ++i) full += local_entry("f" + std::to_string(i), "");
  full += local_entry("dir/", "");
  stdfs::create_directories(tmp / "full");
  EXPECT_EQ(extract_error(full + end_record(), tmp / "full"), "ok");
  stdfs::create_directories(tmp / "over");
  EXPECT_EQ(extract_error(full + local_entry("one-more", "") + end_record(), tmp / "over"),
            "PLUGIN_INVALID: too many files in package");
  // f1998 is the last file of the loop. Its presence shows that the count is checked entry by
  // entry, while unpacking is under way, and not up front.
  EXPECT_TRUE(stdfs::exists(tmp / "over/f1998"));

  // Declared sizes count, not the stored bytes.
  stdfs::create_directories(tmp / "sizes");
  // The declared sizes add up to 52428799 + 1 = 52428800, exactly the limit, although hardly any
  // bytes are stored.
  EXPECT_EQ(extract_error(local_entry("a", "x", 0, 52428799) + local_entry("b", "", 0, 1) + end_record(), tmp / "sizes"),
            "ok");
}

TEST(PackageArchive, WriterOutputExtractsToTheSameFiles) {
  TempDir tmp;
  // The backslash name has to come out as a file in the folder sub, and the same name given twice
  // has to survive as two entries.
  const std::string zip = package::build_stored_zip(
      {{"manifest.json", "{}"}, {"sub\\dir.txt", "backslash"}, {"sub/x.txt", "one"}, {"sub/x.txt", "two"}});
  EXPECT_EQ(zip.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_EQ(zip.substr(zip.size() - 22, 4), std::string("PK\x05\x06", 4));
  // The total entry count sits at offset 10 of the 22-byte end record, hence 12 bytes from the
  // end. This reads its low byte; the 4 includes both entries for sub/x.txt.
  EXPECT_EQ(static_cast<unsigned char>(zip[zip.size() - 12]), 4);  // entries in total
  stdfs::create_directories(tmp / "x");
  ASSERT_EQ(extract_error(zip, tmp / "x"), "ok");
  EXPECT_EQ(read_all(tmp / "x/sub/dir.txt"), "backslash");
  EXPECT_EQ(read_all(tmp / "x/sub/x.txt"), "two");  // a later entry replaces an earlier one
  auto root = package::find_package_root(fs::real(), tmp / "x");
  ASSERT_TRUE(root);
  EXPECT_EQ(*root, tmp / "x");
}

// The search goes one folder deep and no further: wrapped/pkg is found, while a manifest at
// empty/a/b, two folders down, counts as missing.
TEST(PackageRoot, TakesTheTopThenOneWrappingFolder) {
  TempDir tmp;
  stdfs::create_directories(tmp / "wrapped/pkg");
  write_all(tmp / "wrapped/pkg/manifest.json", "{}");
  EXPECT_EQ(*package::find_package_root(fs::real(), tmp / "wrapped"), tmp / "wrapped/pkg");
  stdfs::create_directories(tmp / "empty/a/b");
  write_all(tmp / "empty/a/b/manifest.json", "{}");
  EXPECT_EQ(package::find_package_root(fs::real(), tmp / "empty").error().message,
            "PLUGIN_INVALID: manifest.json missing in package");
}

TEST(PackageCopy, LeavesOutNodeModulesAndGitAndRefusesLinks) {
  TempDir tmp;
  stdfs::create_directories(tmp / "src/node_modules/x");
  stdfs::create_directories(tmp / "src/lib/.git");
  write_all(tmp / "src/node_modules/x/a.js", "x");
  write_all(tmp / "src/lib/.git/HEAD", "x");
  write_all(tmp / "src/lib/main.js", "main");
  // A link with an excluded name is skipped by that name before links are checked, so this copy
  // still succeeds. The link added later as "leak" has an ordinary name and stops the copy.
  stdfs::create_symlink(tmp / "src/lib", tmp / "src/lib/node_modules");
  ASSERT_TRUE(package::copy_package_dir(fs::real(), tmp / "src", tmp / "dst"));
  EXPECT_EQ(read_all(tmp / "dst/lib/main.js"), "main");
  EXPECT_FALSE(stdfs::exists(tmp / "dst/node_modules"));
  EXPECT_FALSE(stdfs::exists(tmp / "dst/lib/.git"));

  stdfs::create_symlink("/etc/passwd", tmp / "src/lib/leak");
  EXPECT_EQ(package::copy_package_dir(fs::real(), tmp / "src", tmp / "dst2").error().message,
            "PLUGIN_INVALID: symlinks are not allowed");
}

// A FIFO nobody writes to, or a device that never ends, would hang or fill the disk: they are
// refused by kind, before their first byte is read.
TEST(PackageCopy, RefusesEverythingButRegularFilesAndFolders) {
  // On Linux, creating a character device takes the CAP_MKNOD privilege, so this test needs a
  // process that has it. Device 1,5 is the one behind /dev/zero.
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t mode;
    dev_t device;
  } cases[] = {{"fifo", S_IFIFO | 0600, 0}, {"zero", S_IFCHR | 0600, makedev(1, 5)}};
  for (const auto& c : cases) {
    const std::string src = tmp / c.name;
    // The special file lies one folder down, next to an ordinary main.js above it, so the refusal
    // has to come from the walk into subfolders.
    stdfs::create_directories(src + "/sub");
    write_all(src + "/main.js", "main");
    ASSERT_EQ(::mknod((src + "/sub/" + c.name).c_str(), c.mode, c.device), 0) << c.name;
    auto copied = package::copy_package_dir(fs::real(), src, tmp / (std::string(c.name) + ".copy"));
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error().message, "PLUGIN_INVALID: only regular files and folders are allowed");
    // The same file named as a package is refused as well.
    auto read = package::read_regular_file(fs::real(), src + "/sub/" + c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().message, "PLUGIN_INVALID: only regular files and folders are allowed");
  }
}

// A folder or file of the package swapped for a link out of it after the walk listed it: the
// copy refuses the link instead of following it, and nothing from outside is copied.
TEST(PackageCopy, AnEntrySwappedForALinkAfterTheListingIsRefused) {
  TempDir tmp;
  stdfs::create_directories(tmp / "outside");
  write_all(tmp / "outside/secret.txt", "outside");
  // The copy lists the package folder first and assets second, so a hook on the second List
  // strikes when assets is already known as a folder. For main.js the hook strikes before the
  // first file is opened for reading.
  struct Case {
    const char* name;
    fs::Op op;  // the call just before which the entry becomes a link
    int nth;
  } cases[] = {{"assets", fs::Op::List, 2}, {"main.js", fs::Op::OpenRead, 1}};
  for (const auto& c : cases) {
    const std::string src = tmp / (std::string("src-") + c.name);
    stdfs::create_directories(src + "/assets");
    write_all(src + "/assets/secret.txt", "inside");
    write_all(src + "/main.js", "main");
    fs::FaultyFilesystem faulty;
    const std::string entry = src + "/" + c.name;
    // The link target matches the kind of entry it replaces, a folder for assets and a file for
    // main.js. This must be worked out before the swap, while the real entry is still there.
    const std::string target = stdfs::is_directory(entry) ? tmp / "outside" : tmp / "outside/secret.txt";
    // The callback captures entry and target by reference and runs inside copy_package_dir(), so
    // both must live until the copy returns. The old entry is removed first because a link cannot
    // be created over an existing path.
    faulty.before(c.op, c.nth, [&] {
      stdfs::remove_all(entry);
      stdfs::create_symlink(target, entry);
    });
    const std::string dest = tmp / (std::string("copy-") + c.name);
    auto copied = package::copy_package_dir(faulty, src, dest);
    ASSERT_FALSE(copied) << c.name;
    EXPECT_EQ(copied.error().message, "PLUGIN_INVALID: symlinks are not allowed") << c.name;
    // A refused copy may leave files behind, so what was written is searched as well. The two
    // secret.txt files differ in content, which tells a legitimate copy ("inside") from one taken
    // through the link. The iterator throws if dest does not exist.
    for (const auto& e : stdfs::recursive_directory_iterator(dest)) {
      if (e.is_regular_file()) {
        EXPECT_NE(read_all(e.path()), "outside") << c.name << ": " << e.path();
      }
    }
  }
}

// The loop spreads 2000 files over 20 folders of 100, making each folder just before its first
// file. The 2020 entries pass because folders are free here, unlike in an archive, and the extra
// file is number 2001 and fails.
TEST(PackageCopy, CountsFilesNotFolders) {
  TempDir tmp;
  for (int i = 0; i < 2000; ++i) {
    if (i % 100 == 0) stdfs::create_directories(tmp / ("src/d" + std::to_string(i / 100)));
    write_all(tmp / ("src/d" + std::to_string(i / 100) + "/f" + std::to_string(i)), "");
  }
  EXPECT_TRUE(package::copy_package_dir(fs::real(), tmp / "src", tmp / "a"));
  write_all(tmp / "src/extra", "");
  EXPECT_EQ(package::copy_package_dir(fs::real(), tmp / "src", tmp / "b").error().message,
            "PLUGIN_INVALID: too many files in package");
}

}  // namespace
}  // namespace host::test
