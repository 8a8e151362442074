/*
 * Tests a store that encrypts each secret into its own file under one machine key kept in the same
 * folder. Opening the store loads the key or creates it, and reads, writes and deletes then go
 * through the returned store object. The tests look at the files directly for permissions, sizes
 * and leftovers, damage them to pin down each error text, and inject filesystem failures to show
 * that an interrupted step leaves the earlier state intact.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/base/base64.hpp"
#include "core/fs/faulty_fs.hpp"
#include "stores/secrets/secrets.hpp"
#include "support/temp_dir.hpp"

namespace host::secrets {
namespace {

using test::read_all;
using test::TempDir;
using test::write_all;

unsigned mode_of(const std::string& path) {
  // Zero-initialised, so a path that cannot be examined gives mode 0 and fails the comparison. The
  // mask drops the file type bits and keeps the permission bits.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

std::size_t entries(const std::string& dir) {
  std::size_t n = 0;
  // Hidden names such as .machine-key are counted too, while the iterator itself skips the dot and
  // dot-dot entries.
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.path().filename() != "" ? 1 : 0;
  return n;
}

SecretStore open_store(const TempDir& dir) {
  auto store = load_or_create_machine_key(dir.path());
  EXPECT_TRUE(store) << store.error().message;
  return *store;
}

TEST(SecretStore, RoundTripsValuesInRestrictedFiles) {
  TempDir dir;
  // The folder exists beforehand with wider permissions, so the 0700 found later proves that
  // opening tightens an existing folder and does not just create new ones correctly.
  std::filesystem::create_directories(dir / "secrets");
  ::chmod((dir / "secrets").c_str(), 0755);
  auto store = open_store(dir);
  EXPECT_EQ(mode_of(dir / "secrets"), 0700u);
  EXPECT_EQ(mode_of(dir / "secrets/.machine-key"), 0600u);
  EXPECT_EQ(read_all(dir / "secrets/.machine-key").size(), 32u);

  auto backend = write_secret(store, "secret:provider:p:api_key", "sk-\xC3\xA9t\xC3\xA9");
  ASSERT_TRUE(backend);
  EXPECT_EQ(*backend, "file_fallback");
  const std::string file = locate_secret_file(store, "secret:provider:p:api_key");
  EXPECT_EQ(std::filesystem::path(file).filename().string().size(), 68u);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(read_all(file).find("sk-"), std::string::npos);

  // A later start reads the same key back.
  auto again = open_store(dir);
  auto value = read_secret(again, "secret:provider:p:api_key");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, std::optional<std::string>("sk-\xC3\xA9t\xC3\xA9"));
  EXPECT_EQ(entries(dir / "secrets"), 2u);  // the key and one secret, no temporaries
}

TEST(SecretStore, EmptyValuesMissingSecretsAndReferenceBytes) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(write_secret(store, "", ""));
  // An empty value still takes 40 characters, so the stored form has a fixed overhead and an empty
  // file is not how an empty secret is kept.
  EXPECT_EQ(read_all(locate_secret_file(store, "")).size(), 40u);
  EXPECT_EQ(*read_secret(store, ""), std::optional<std::string>(""));
  EXPECT_TRUE(has_secret(store, ""));

  // A missing secret is a successful read holding no value, which keeps it apart from both an
  // error and an empty secret. Deleting it succeeds as well.
  EXPECT_EQ(*read_secret(store, "never"), std::nullopt);
  EXPECT_FALSE(has_secret(store, "never"));
  EXPECT_TRUE(delete_secret(store, "never"));

  // References that differ only in letter case must not share a file.
  EXPECT_NE(locate_secret_file(store, "secret:provider:A:api_key"), locate_secret_file(store, "secret:provider:a:api_key"));
  ASSERT_TRUE(write_secret(store, "r", "v"));
  const std::string first = read_all(locate_secret_file(store, "r"));
  ASSERT_TRUE(write_secret(store, "r", "v"));
  // Writing the same value twice gives different bytes, so comparing stored files cannot tell
  // whether a secret has changed.
  EXPECT_NE(read_all(locate_secret_file(store, "r")), first);
  EXPECT_EQ(*read_secret(store, "r"), std::optional<std::string>("v"));
  ASSERT_TRUE(delete_secret(store, "r"));
  EXPECT_FALSE(has_secret(store, "r"));
}

TEST(SecretStore, DamagedFilesFailWithTheirOwnTexts) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(write_secret(store, "r", "value"));
  const std::string file = locate_secret_file(store, "r");
  const std::string good = read_all(file);

  // Whitespace around the blob is tolerated, whereas the first row below shows that a newline
  // inside it is not.
  write_all(file, "  " + good + "\n");
  EXPECT_EQ(*read_secret(store, "r"), std::optional<std::string>("value"));

  struct Case {
    std::string content;
    std::string message;
  };
  // The rows follow the reading steps. Invalid UTF-8 fails before decoding; a broken or shortened
  // text fails to decode; 12 decoded bytes are too few; 20 and 40 bytes are long enough to try and
  // fail authentication.
  const Case cases[] = {
      {good.substr(0, 8) + "\n" + good.substr(8), "decode secret blob"},
      {good.substr(0, good.size() - 1), "decode secret blob"},
      {base::base64_encode(std::string(12, 'x')), "secret blob too short"},
      {base::base64_encode(std::string(20, 'x')), "decrypt failed: aead authentication failed"},
      {base::base64_encode(std::string(40, 'x')), "decrypt failed: aead authentication failed"},
      {"\xFF\xFE", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_all(file, c.content);
    auto read = read_secret(store, "r");
    ASSERT_FALSE(read) << c.content;
    EXPECT_EQ(read.error().message, c.message);
  }
}

TEST(SecretStore, AReplacedKeyMakesOldSecretsUndecryptable) {
  TempDir dir;
  auto store = open_store(dir);
  ASSERT_TRUE(write_secret(store, "r", "value"));
  std::filesystem::remove(dir / "secrets/.machine-key");
  auto fresh = open_store(dir);
  // Presence does not depend on the key, so has_secret can be true for a secret that can no longer
  // be read.
  EXPECT_TRUE(has_secret(fresh, "r"));
  auto read = read_secret(fresh, "r");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "decrypt failed: aead authentication failed");
}

TEST(MachineKey, AKeyOfTheWrongLengthStopsTheStore) {
  // The lengths lie just beside the valid 32, plus zero. An empty key file is refused like the
  // others and not taken as a missing key to be created anew.
  for (std::size_t size : {0u, 31u, 33u}) {
    TempDir dir;
    std::filesystem::create_directories(dir / "secrets");
    write_all(dir / "secrets/.machine-key", std::string(size, 'k'));
    auto store = load_or_create_machine_key(dir.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message, "invalid machine key length");
  }
}

TEST(MachineKey, AFailedCreationLeavesNoKeyBehind) {
  // A key cut short or never linked must not exist: the next start would refuse it forever.
  const fs::Op ops[] = {fs::Op::Write, fs::Op::Sync, fs::Op::Link};
  for (fs::Op op : ops) {
    TempDir dir;
    fs::FaultyFilesystem faulty;
    faulty.fail(op);
    EXPECT_FALSE(load_or_create_machine_key(dir.path(), faulty));
    EXPECT_EQ(entries(dir / "secrets"), 0u);
    // A second attempt on the real filesystem succeeds, which shows that the failed one left
    // nothing in the way.
    EXPECT_TRUE(load_or_create_machine_key(dir.path()));
  }
  TempDir dir;
  fs::FaultyFilesystem faulty;
  faulty.short_write(5);
  EXPECT_FALSE(load_or_create_machine_key(dir.path(), faulty));
  EXPECT_FALSE(std::filesystem::exists(dir / "secrets/.machine-key"));
}

// write_secret is given no filesystem here, yet the armed failures reach it: the store keeps using
// the one it was opened with. That filesystem must therefore outlive the store.
TEST(SecretStore, AFailedWriteKeepsThePreviousValue) {
  TempDir dir;
  fs::FaultyFilesystem faulty;
  auto store = load_or_create_machine_key(dir.path(), faulty);
  ASSERT_TRUE(store);
  ASSERT_TRUE(write_secret(*store, "r", "old"));
  for (fs::Op op : {fs::Op::Rename, fs::Op::Sync}) {
    faulty.fail(op);
    EXPECT_FALSE(write_secret(*store, "r", "new"));
    EXPECT_EQ(*read_secret(*store, "r"), std::optional<std::string>("old"));
    // The key and the old secret are the two entries; a third would be a temporary file left by
    // the failed write.
    EXPECT_EQ(entries(dir / "secrets"), 2u);
  }
  faulty.fail(fs::Op::Unlink);
  // A failed delete is reported, unlike the delete of a secret that was never there.
  EXPECT_FALSE(delete_secret(*store, "r"));
}

}  // namespace
}  // namespace host::secrets
