/*
 * Checks loading, saving and versioning of the memory settings file. Loading turns JSON text into
 * three switches, fills in defaults for missing ones and fails on malformed text. Updating writes
 * a temporary file and renames it over the old one, and the revision is derived from the resulting
 * file. Injected failures at each step of the update then show what is left on disk.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/fs/faulty_fs.hpp"
#include "core/records/user_memory.hpp"
#include "support/temp_dir.hpp"
#include "domain/user_memory/settings.hpp"

namespace host::test {
namespace {

namespace um = user_memory;
namespace stdfs = std::filesystem;
using records::UserMemorySettings;

TEST(MemorySettings, FileTextsReadAsSettingsOrFail) {
  struct Case {
    std::string text;
    std::optional<UserMemorySettings> expected;  // nothing: the read fails
  };
  // Defaults are true, true, false, and missing members take them in both forms: [false] sets only
  // the first switch. Unknown keys are ignored, but a fourth array element is refused. Values
  // aren't converted, so null, 1 and "true" all fail, as do a repeated key and text after the
  // JSON.
  const std::vector<Case> cases = {
      {"{}", UserMemorySettings{true, true, false}},
      {"[]", UserMemorySettings{true, true, false}},
      {R"({"suggestionsEnabled": true})", UserMemorySettings{true, true, true}},
      {"[false]", UserMemorySettings{false, true, false}},
      {R"({"globalEnabled": false, "futureSwitch": [1, {"a": 2}]})", UserMemorySettings{false, true, false}},
      {"[true, true, true, true]", std::nullopt},
      {R"({"globalEnabled": null})", std::nullopt},
      {R"({"globalEnabled": 1})", std::nullopt},
      {R"({"globalEnabled": "true"})", std::nullopt},
      {R"({"globalEnabled": true, "globalEnabled": true})", std::nullopt},
      {"{} x", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps one case's file from being read by the next.
    TempDir tmp;
    write_all(tmp / std::string(um::kSettingsFile), c.text);
    auto got = um::load_settings(tmp.path());
    if (c.expected) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().chain();
      EXPECT_EQ(*got, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // The message names the file, while the parser's detail goes into the causes.
      EXPECT_EQ(got.error().message, "parse " + (tmp / std::string(um::kSettingsFile))) << c.text;
      EXPECT_FALSE(got.error().causes.empty());
    }
  }
  // The table checks only that a cause exists; this part checks that it names the repeated key.
  TempDir tmp;
  write_all(tmp / std::string(um::kSettingsFile), R"({"projectEnabled": true, "projectEnabled": true})");
  auto duplicate = um::load_settings(tmp.path());
  ASSERT_FALSE(duplicate);
  EXPECT_TRUE(duplicate.error().causes[0].starts_with("duplicate field `projectEnabled`")) << duplicate.error().chain();
}

TEST(MemorySettings, MissingFileIsTheDefaultsWithRevisionZero) {
  TempDir tmp;
  auto got = um::load_settings(tmp / "absent");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (UserMemorySettings{true, true, false}));
  EXPECT_EQ(um::settings_revision(tmp / "absent"), "0");
  // Reading must not create the data folder as a side effect.
  EXPECT_FALSE(stdfs::exists(tmp / "absent"));
}

TEST(MemorySettings, UpdateWritesThePrettyFileAndAFreshRevision) {
  TempDir tmp;
  const std::string data = tmp / "data";
  // The data folder doesn't exist yet, so the update has to create it.
  auto written = um::update_settings(data, {true, true, true});
  ASSERT_TRUE(written) << written.error().chain();
  const std::string file = data + "/" + std::string(um::kSettingsFile);
  EXPECT_EQ(read_all(file), "{\n  \"globalEnabled\": true,\n  \"projectEnabled\": true,\n  \"suggestionsEnabled\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The revision is the modification time in nanoseconds, a dash and the size, which is 83 for the
  // text above. A time of 5 s and 20 ns would give 5000000020-83. The seconds are widened to long
  // long before multiplying, so the product fits.
  const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  EXPECT_EQ(um::settings_revision(data), std::to_string(ns) + "-" + std::to_string(st.st_size));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(data), stdfs::directory_iterator{}), 1);
}

TEST(MemorySettings, FailedWriteKeepsThePreviousFile) {
  TempDir tmp;
  const std::string file = tmp / std::string(um::kSettingsFile);
  // All three switches differ from the values written below, so a replaced file can't equal the
  // earlier text.
  ASSERT_TRUE(um::update_settings(tmp.path(), {false, false, false}));
  const std::string before = read_all(file);
  struct Case {
    fs::Op op;
    std::string message;  // empty: the platform's error without context
  };
  for (const auto& c : std::vector<Case>{{fs::Op::Rename, "replace " + file},
                                         {fs::Op::CreateNew, "create temporary for " + file},
                                         {fs::Op::Write, ""},
                                         {fs::Op::Sync, ""},
                                         // last: the move itself went through
                                         {fs::Op::SyncDir, "replace " + file}}) {
    // A new instance for each case, so that only the chosen operation fails.
    fs::FaultyFilesystem faulty;
    faulty.fail(c.op);
    auto got = um::update_settings(tmp.path(), {true, true, true}, faulty);
    ASSERT_FALSE(got) << static_cast<int>(c.op);
    if (!c.message.empty()) {
      EXPECT_EQ(got.error().message, c.message);
    }
    // SyncDir fails after the rename, when the new settings are already in place. That is also why
    // it comes last: a later case would no longer find the earlier text.
    if (c.op != fs::Op::SyncDir) {
      EXPECT_EQ(read_all(file), before) << static_cast<int>(c.op);
    }
    // No temporary is left beside the file.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(tmp.path()), stdfs::directory_iterator{}), 1)
        << static_cast<int>(c.op);
  }
}

}  // namespace
}  // namespace host::test
