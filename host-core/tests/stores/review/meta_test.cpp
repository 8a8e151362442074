/*
 * Covers the record stored as meta.json in each snapshot's folder: its exact written text, the
 * wider range of forms the reader accepts, the checks on ids that form its path, and its reading
 * and replacement on disk. The encoding tests work on strings alone, while the fixture near the
 * end places records under a session folder in a temporary directory. Most tests start from one
 * complete sample record and change a single field, so that a failure points at that field.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/ids.hpp"
#include "core/fs/faulty_fs.hpp"
#include "stores/review/meta.hpp"
#include "support/temp_dir.hpp"

namespace host::review {
namespace {

namespace stdfs = std::filesystem;
using test::read_all;
using test::TempDir;
using test::write_all;

// Leaves version and state at their defaults, which are written as 1 and "active".
SnapshotMeta sample() {
  SnapshotMeta m;
  m.session_id = "s1";
  m.message_id = "call-1";
  m.path = "src/a.txt";
  m.operation = SnapshotOperation::edit;
  m.before_exists = true;
  m.before_hash = std::string(64, 'a');
  m.after_exists = true;
  m.after_hash = std::string(64, 'b');
  m.reversible = true;
  return m;
}

TEST(SnapshotMeta, WrittenFormIsOrderedTwoSpaceJsonWithoutFinalNewline) {
  SnapshotMeta m = sample();
  // An unset hash is left out of the text altogether. beforeExists stays true, so the writer
  // doesn't derive one from the other.
  m.before_hash.reset();
  EXPECT_EQ(encode_snapshot_meta(m),
            "{\n"
            "  \"version\": 1,\n"
            "  \"sessionId\": \"s1\",\n"
            "  \"messageId\": \"call-1\",\n"
            "  \"path\": \"src/a.txt\",\n"
            "  \"operation\": \"edit\",\n"
            "  \"beforeExists\": true,\n"
            "  \"afterExists\": true,\n"
            "  \"afterHash\": \"" + std::string(64, 'b') + "\",\n"
            "  \"reversible\": true,\n"
            "  \"state\": \"active\"\n"
            "}");
}

TEST(SnapshotMeta, ReadFormAcceptsObjectsAndArrays) {
  auto round = deserialize_snapshot_meta(encode_snapshot_meta(sample()));
  ASSERT_TRUE(round) << round.error().message;
  EXPECT_EQ(round->after_hash, sample().after_hash);
  EXPECT_EQ(round->operation, SnapshotOperation::edit);

  // The array form goes by position, in the order of the written fields, so a missing hash needs a
  // null to hold its place. The value "ff" shows that the reader doesn't check the length of a
  // hash, and "delete" is the stored name of SnapshotOperation::remove.
  auto arr = deserialize_snapshot_meta(R"([1,"s1","m","p","delete",false,null,true,"ff",true,"rolledBack"])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->operation, SnapshotOperation::remove);
  EXPECT_EQ(arr->state, SnapshotState::rolled_back);
  EXPECT_FALSE(arr->before_hash);
  EXPECT_EQ(arr->after_hash, "ff");
}

TEST(SnapshotMeta, ReadFormErrors) {
  // Has no state, so that each case can add its own or leave it out. The first 12 characters are
  // the version member with its comma, which base.substr(12) cuts off to put another version in
  // front.
  const std::string base = R"("version":1,"sessionId":"s1","messageId":"m","path":"p","operation":"write",)"
                           R"("beforeExists":false,"afterExists":true,"reversible":true)";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads fine
  } cases[] = {
      {"extra member ignored", "{" + base + R"(,"state":"active","extra":[1,2]})", nullptr},
      {"no afterHash", "{" + base + R"(,"state":"active"})", nullptr},
      {"null hashes", "{" + base + R"(,"state":"active","beforeHash":null,"afterHash":null})", nullptr},
      {"version not checked", R"({"version":7,)" + base.substr(12) + R"(,"state":"active"})", nullptr},
      {"missing state", "{" + base + "}", "missing field `state`"},
      {"duplicate member", "{" + base + R"(,"state":"active","path":"q"})", "duplicate field `path`"},
      {"unknown operation", "{" + base.substr(0, base.find("write")) + "move" + base.substr(base.find("write") + 5) +
                                R"(,"state":"active"})",
       "unknown variant `move`"},
      {"unknown state", "{" + base + R"(,"state":"gone"})", "unknown variant `gone`"},
      {"wrong type", "{" + base + R"(,"state":"active","afterHash":5})", "invalid type"},
      {"short array", R"([1,"s1"])", "invalid length 2"},
      {"not json", "{", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto meta = deserialize_snapshot_meta(c.text);
    if (!c.error) {
      EXPECT_TRUE(meta) << c.name << ": " << meta.error().message;
    } else {
      ASSERT_FALSE(meta) << c.name;
      // Matches only part of the message, so further text around the expected words, such as a
      // position, doesn't matter.
      EXPECT_NE(meta.error().message.find(c.error), std::string::npos) << c.name << ": " << meta.error().message;
    }
  }
}

TEST(SnapshotIds, SnapshotIdIsCheckedBeforeSessionId) {
  // Both ids are invalid here, and the error names the snapshot id; the next line has only the
  // session id wrong.
  EXPECT_EQ(validate_snapshot_id("/d", "bad.session", "a/b").error().message, "invalid snapshot id");
  EXPECT_EQ(validate_snapshot_id("/d", "bad.session", "snap").error().message, "invalid session id");
  EXPECT_EQ(*validate_snapshot_id("/d", "s1", "snap"), "/d/review-changes/s1/snap");
  auto id = base::new_random_uuid();
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the version digit (8+1+4+1) and index 19 the variant
  // digit, which is 8, 9, a or b in a random UUID.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(id, base::new_random_uuid());
}

TEST(HashFile, DigestsContentAndNamesAMissingFile) {
  TempDir dir;
  write_all(dir / "abc", "abc");
  EXPECT_EQ(*hash_file(dir / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  write_all(dir / "big", std::string(200000, 'q'));  // spans several read blocks
  EXPECT_EQ(hash_file(dir / "big")->size(), 64u);
  // A missing file is an error that carries the path, not an empty hash.
  auto missing = hash_file(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open file for review hash: " + (dir / "nope"));
}

class ReadSnapshotMeta : public ::testing::Test {
 protected:
  // Always writes under session s1, whatever session the text itself names, which is how a foreign
  // record can be planted.
  void put(const std::string& snapshot, const std::string& text) {
    stdfs::create_directories(data / ("review-changes/s1/" + snapshot));
    write_all(data / ("review-changes/s1/" + snapshot + "/meta.json"), text);
  }
  TempDir data;
};

TEST_F(ReadSnapshotMeta, RefusesForeignBlankAndMissingSnapshots) {
  // The record sits in the folder of s1 but names s2; the reader compares the two and doesn't rely
  // on the location alone.
  SnapshotMeta other = sample();
  other.session_id = "s2";
  put("foreign", encode_snapshot_meta(other));
  SnapshotMeta blank = sample();
  // A path of nothing but spaces counts as blank, and is refused with the same message as a
  // foreign record.
  blank.path = "   ";
  put("blank", encode_snapshot_meta(blank));
  stdfs::create_directories(data / "review-changes/s1/unfinished");
  // A snapshot that was prepared but not finalised looks like this: a before copy without
  // meta.json. It is reported as not found.
  write_all(data / "review-changes/s1/unfinished/before", "x");
  put("good", encode_snapshot_meta(sample()));

  EXPECT_EQ(read_snapshot_meta(data.path(), "s1", "foreign").error().message,
            "review snapshot does not belong to this session");
  EXPECT_EQ(read_snapshot_meta(data.path(), "s1", "blank").error().message,
            "review snapshot does not belong to this session");
  EXPECT_EQ(read_snapshot_meta(data.path(), "s1", "unfinished").error().message,
            "review snapshot not found: unfinished");
  EXPECT_TRUE(read_snapshot_meta(data.path(), "s1", "good"));
}

TEST_F(ReadSnapshotMeta, FailedWriteKeepsTheOldMetaAndNoTemporary) {
  put("snap", encode_snapshot_meta(sample()));
  const std::string path = data / "review-changes/s1/snap/meta.json";
  // Each fault stops the replacement at a different step. The old record must survive all three,
  // which requires that the new text never goes straight into meta.json.
  for (fs::Op op : {fs::Op::Write, fs::Op::Sync, fs::Op::Rename}) {
    fs::FaultyFilesystem faulty;
    faulty.fail(op);
    SnapshotMeta changed = sample();
    // Makes the new text differ from the old, as otherwise the comparison below couldn't tell
    // whether the file had been replaced.
    changed.state = SnapshotState::rolled_back;
    EXPECT_FALSE(write_snapshot_meta(path, changed, faulty));
    EXPECT_EQ(read_all(path), encode_snapshot_meta(sample()));
    int files = 0;
    // Adds 1 for each regular file. A total of 1 is meta.json alone, so a leftover temporary would
    // make it 2.
    for (auto& e : stdfs::directory_iterator(data / "review-changes/s1/snap")) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
  }
}

}  // namespace
}  // namespace host::review
