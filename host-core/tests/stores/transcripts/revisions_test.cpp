/*
 * Checks a session's revisions file, where full and live revisions are appended as lines of one
 * shared file. A lookup by root id and index answers with a variant holding the full record, the
 * live record or monostate for no match. The latest readable line for a key wins whatever its
 * kind, so new lines replace old ones without the file being rewritten.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "core/fs/faulty_fs.hpp"
#include "stores/transcripts/revisions.hpp"
#include "stores/transcripts/written_log.hpp"

namespace host::transcripts {
namespace {

// The tests pass short marks such as "A" as the creation time, which tells them which line a
// lookup returned.
records::RevisionRecord full(std::string root, std::int64_t index, std::string at) {
  records::RevisionRecord r;
  r.rootUserId = std::move(root);
  r.revisionIndex = index;
  r.createdAt = std::move(at);
  r.messages = {test::msg("m1", "a")};
  return r;
}

records::LiveRevisionRecord live(std::string root, std::int64_t index, std::string at) {
  return {std::move(root), index, std::move(at)};
}

class RevisionsFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string data() const { return dir.path(); }
  std::string file() const { return dir.path() + "/sessions/s1.revisions.jsonl"; }
  // A load error is recorded as a test failure, and the default lookup is returned so that the
  // caller still has a value.
  RevisionLookup lookup(const std::string& root, std::int64_t index) {
    auto got = load_revisions(data(), "s1", root, index);
    EXPECT_TRUE(got) << got.error().chain();
    return got ? *got : RevisionLookup{};
  }
};

TEST_F(RevisionsFile, TheNewestMatchingLineWins) {
  ASSERT_TRUE(append_revision(data(), "s1", full("u1", 1, "A")));
  ASSERT_TRUE(append_live_revision(data(), "s1", live("u1", 1, "B")));
  ASSERT_TRUE(append_revision(data(), "s1", full("u1", 2, "C")));
  ASSERT_TRUE(append_revision(data(), "s1", full("u2", 1, "D")));
  // u1/1 was written as full "A" and then live "B", so the live one is found, while the later
  // lines for u1/2 and u2/1 do not disturb it. std::get throws on the wrong alternative, so these
  // lines check the kind as well.
  EXPECT_EQ(std::get<records::LiveRevisionRecord>(lookup("u1", 1)).createdAt, "B");
  EXPECT_EQ(std::get<records::RevisionRecord>(lookup("u1", 2)).createdAt, "C");
  ASSERT_TRUE(append_revision(data(), "s1", full("u1", 1, "E")));
  auto newest = std::get<records::RevisionRecord>(lookup("u1", 1));
  EXPECT_EQ(newest, full("u1", 1, "E"));
  EXPECT_TRUE(newest.turns.empty());
  EXPECT_EQ(test::read_all(file()).find("\"turns\""), std::string::npos);  // an empty map is left out

  EXPECT_TRUE(std::holds_alternative<std::monostate>(lookup("u1", 3)));
  // Session s2 has no file, which gives an empty answer and not an error.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*load_revisions(data(), "s2", "u1", 1)));
}

TEST_F(RevisionsFile, DamagedNewestLineFallsBackAndMemberOrderDoesNotMatter) {
  auto r = full("u1", 1, "A");
  r.turns = {{"m1", "t1"}};
  ASSERT_TRUE(append_revision(data(), "s1", r));
  // Three raw lines follow the good one: a u1/1 revision whose messages is a number, a live line
  // with index -2 and shuffled members, and a torn line without a closing quote or newline. The
  // temporary stream closes at the end of the statement, so the text is on disk before the
  // lookups.
  std::ofstream(file(), std::ios::app) << R"({"revisionIndex":1,"rootUserId":"u1","type":"revision","messages":5})"
                                       << "\n"
                                       << R"({"revisionIndex":-2 , "x":{"type":"no"},"type":"revision_live","rootUserId":"u1","createdAt":"L"})"
                                       << "\n{\"type\":\"revision_live\",\"rootUserId\":\"u1\",\"revisionIndex\":1,\"createdAt\":\"torn";
  // Both newer u1/1 lines are unreadable, so the search goes back to the first one.
  EXPECT_EQ(std::get<records::RevisionRecord>(lookup("u1", 1)), r);
  EXPECT_EQ(std::get<records::LiveRevisionRecord>(lookup("u1", -2)).createdAt, "L");
  // The next append repairs the torn line and is read.
  ASSERT_TRUE(append_live_revision(data(), "s1", live("u1", 1, "Z")));
  // Had the new line been joined to the torn text, neither would be readable and the lookup would
  // still give "A".
  EXPECT_EQ(std::get<records::LiveRevisionRecord>(lookup("u1", 1)).createdAt, "Z");
}

TEST_F(RevisionsFile, InvalidIdAndFailuresNameTheFile) {
  EXPECT_EQ(append_revision(data(), "a b", full("u1", 1, "A")).error().message, "invalid session id: \"a b\"");
  ASSERT_TRUE(note_transcript_written(data(), "s1"));  // so that the fault meets the file's own write
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::Sync);
  auto st = append_revision(data(), "s1", full("u1", 1, "A"), faulty);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "append revisions " + file());
}

}  // namespace
}  // namespace host::transcripts
