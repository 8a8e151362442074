/*
 * Checks a session's transcript file by comparing its bytes after appends, rewrites, loads and
 * cleanup. Appending adds lines at the end, and changing the last message does the same, while
 * changing an earlier message or writing the whole transcript replaces the file by way of a
 * temporary beside it. The loader passes over lines it cannot use, so damaged text may stay in the
 * file. Most tests seed the file directly, which lets them set up torn, damaged or empty content
 * that the store would not write itself.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "core/fs/faulty_fs.hpp"
#include "stores/transcripts/line_text.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/transcripts/written_log.hpp"

namespace host::transcripts {
namespace {

using test::msg;

class TranscriptFiles : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string data() const { return dir.path(); }
  std::string file(const std::string& id = "s1") const { return test::transcript_path(dir, id); }
  std::string line(const records::MessageRecord& r) const { return *format_message_line(r); }
  // "T0" matches the creation time the tests pass to append_messages and write_transcript.
  std::string header(const std::string& id = "s1") const { return format_header_line(id, "T0"); }
  // Writes past the store: no header is added, and the file holds exactly the given text.
  void seed(const std::string& text, const std::string& id = "s1") {
    std::filesystem::create_directories(dir.path() + "/sessions");
    test::write_all(file(id), text);
  }
};

TEST_F(TranscriptFiles, FirstAppendWritesTheHeaderAndAnEmptyFileGetsNone) {
  ASSERT_TRUE(append_messages(data(), "s1", "T0", msg("m1", "a")));
  ASSERT_TRUE(append_messages(data(), "s1", "T0", msg("m2", "b")));
  EXPECT_EQ(test::read_all(file()), header() + "\n" + line(msg("m1", "a")) + "\n" + line(msg("m2", "b")) + "\n");

  // An existing file gets no header even when it is empty; only a file that the append creates
  // starts with one.
  seed("", "s2");
  ASSERT_TRUE(append_messages(data(), "s2", "T0", msg("m1", "a")));
  EXPECT_EQ(test::read_all(file("s2")), line(msg("m1", "a")) + "\n");
}

TEST_F(TranscriptFiles, AppendRepairsATornLastLine) {
  // The last line has no newline, as if a write had stopped halfway.
  seed(header() + "\n{\"type\":\"mess");
  ASSERT_TRUE(append_messages(data(), "s1", "T0", msg("m1", "a")));
  // The repair ends the torn line with a newline and keeps its text, so the new message starts on
  // a line of its own.
  EXPECT_EQ(test::read_all(file()), header() + "\n{\"type\":\"mess\n" + line(msg("m1", "a")) + "\n");
  auto loaded = load_transcript(data(), "s1");
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->messages.size(), 1u);
}

TEST_F(TranscriptFiles, InvalidIdTouchesNoFile) {
  auto st = append_messages(data(), "../x", "T0", msg("m1", "a"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "invalid session id: \"../x\"");
  // Not even the directory is made, so the id is checked before anything is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sessions"));
}

// Every failing step of a write leaves what was stored before and answers an error. The
// sessions are in the written log already, so that each fault meets the file's own write.
TEST_F(TranscriptFiles, FailedAppendLeavesThePreviousContent) {
  const std::string before = header() + "\n" + line(msg("m1", "a")) + "\n";
  for (const char* id : {"s1", "s9"}) ASSERT_TRUE(note_transcript_written(data(), id));
  struct Case {
    const char* name;
    std::function<void(fs::FaultyFilesystem&)> arm;
    const char* outer;
  };
  const Case cases[] = {
      {"short write", [](fs::FaultyFilesystem& f) { f.short_write(7); }, "append transcript"},
      {"failed fsync", [](fs::FaultyFilesystem& f) { f.fail(fs::Op::Sync); }, "append transcript"},
      {"failed write", [](fs::FaultyFilesystem& f) { f.fail(fs::Op::Write, 1, ENOSPC); }, "append transcript"},
  };
  for (const auto& c : cases) {
    // Seeded again for each case, so that each starts from the same bytes.
    seed(before);
    fs::FaultyFilesystem faulty;
    c.arm(faulty);
    auto st = append_messages(data(), "s1", "T0", msg("m2", "b"), faulty);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message.starts_with(c.outer)) << c.name << ": " << st.error().chain();
    // Equal bytes mean that whatever part of the new line got written has been taken back.
    EXPECT_EQ(test::read_all(file()), before) << c.name;
  }
  // A new file that could not be written whole does not stay behind headerless.
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::Sync);
  // An empty file left here would count as an existing one, and the next append would add no
  // header, as with s2 in the first test.
  ASSERT_FALSE(append_messages(data(), "s9", "T0", msg("m1", "a"), faulty));
  EXPECT_FALSE(std::filesystem::exists(file("s9")));
}

TEST_F(TranscriptFiles, FailedRewriteLeavesThePreviousContent) {
  const std::string before = header() + "\n" + line(msg("m1", "a")) + "\n" + line(msg("m2", "b")) + "\n";
  ASSERT_TRUE(note_transcript_written(data(), "s1"));
  struct Case {
    const char* name;
    std::function<void(fs::FaultyFilesystem&)> arm;
    // A prefix of the expected error; empty means only the failure is checked. The append cases
    // above look for "append transcript", whereas here the failing step is named, since the new
    // content goes to a temporary that is flushed and then renamed.
    std::string message;
  };
  const Case cases[] = {
      {"short write", [](fs::FaultyFilesystem& f) { f.short_write(3); }, ""},
      {"failed fsync", [](fs::FaultyFilesystem& f) { f.fail(fs::Op::Sync); }, "flush " + file() + ".tmp-"},
      {"failed rename", [](fs::FaultyFilesystem& f) { f.fail(fs::Op::Rename); }, "replace " + file()},
  };
  for (const auto& c : cases) {
    for (bool whole : {true, false}) {
      seed(before);
      fs::FaultyFilesystem faulty;
      c.arm(faulty);
      // The slow path of a single-message rewrite (an earlier message) and a whole rewrite.
      Status st;
      if (whole) {
        // !r is true for an error only, not for a result of false. Should the rewrite answer
        // "message not found", st would stay a success and the assertion below would catch it.
        st = write_transcript(data(), "s1", "T0", {msg("m1", "x")}, {}, faulty);
      } else if (auto r = rewrite_transcript(data(), "s1", msg("m1", "x"), faulty); !r) {
        st = std::unexpected(r.error());
      }
      ASSERT_FALSE(st) << c.name;
      if (!c.message.empty()) {
        EXPECT_TRUE(st.error().message.starts_with(c.message)) << c.name << ": " << st.error().message;
      }
      EXPECT_EQ(test::read_all(file()), before) << c.name;
      // The temporary is made in the same directory as the transcript, so a leftover would show up
      // here.
      for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(file()).parent_path()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << c.name << " left " << e.path();
    }
  }
}

TEST_F(TranscriptFiles, RewritingOneMessage) {
  const auto m1 = msg("m1", "a"), m2 = msg("m2", "b");
  const std::string base = header() + "\n" + line(m1) + "\n" + line(m2) + "\n";

  // The last message changed: one line appended, both versions kept.
  seed(base);
  // Comparing the result with true also fails on an error, because an expected that holds an error
  // equals no value.
  EXPECT_EQ(rewrite_transcript(data(), "s1", msg("m2", "b2")), true);
  EXPECT_EQ(test::read_all(file()), base + line(msg("m2", "b2")) + "\n");

  // Identical text: nothing written.
  seed(base);
  // True means that the message was found, not that something was written.
  EXPECT_EQ(rewrite_transcript(data(), "s1", m2), true);
  EXPECT_EQ(test::read_all(file()), base);

  // Not in the file, or no file: false and nothing written.
  EXPECT_EQ(rewrite_transcript(data(), "s1", msg("zz", "q")), false);
  EXPECT_EQ(test::read_all(file()), base);
  // A rewrite never creates a file: s2 has none before the call and none after it.
  EXPECT_EQ(rewrite_transcript(data(), "s2", m1), false);
  EXPECT_FALSE(std::filesystem::exists(file("s2")));

  // An earlier message: the file is rewritten, CRLF becomes LF, blank and damaged lines stay.
  seed(header() + "\r\n" + line(m1) + "\r\n\r\nnot json\n" + line(m2) + "\n");
  EXPECT_EQ(rewrite_transcript(data(), "s1", msg("m1", "a2")), true);
  // The header, the m1 line and the blank line each lose their carriage return. Unlike the append
  // for the last message, this leaves a single m1 line, in its old place.
  EXPECT_EQ(test::read_all(file()), header() + "\n" + line(msg("m1", "a2")) + "\n\nnot json\n" + line(m2) + "\n");
}

TEST_F(TranscriptFiles, SlowPathKeepsALineThatIsNotUtf8ByteForByte) {
  // The byte FF cannot occur in UTF-8, so decoding this line and writing it out again would change
  // it. The slow path has to copy it as raw bytes.
  const std::string bad = "{\"type\":\"message\",\"id\":\"\xFF\"}";
  seed(header() + "\n" + line(msg("m1", "a")) + "\n" + bad + "\n" + line(msg("m2", "b")) + "\n");
  EXPECT_EQ(rewrite_transcript(data(), "s1", msg("m1", "a2")), true);
  EXPECT_EQ(test::read_all(file()),
            header() + "\n" + line(msg("m1", "a2")) + "\n" + bad + "\n" + line(msg("m2", "b")) + "\n");
}

// The message a damaged line holds is the one rewritten: its new line takes that line's place.
TEST_F(TranscriptFiles, SlowPathReplacesTheLineOfItsMessageThatIsNotUtf8) {
  std::string bad = line(msg("m1", "placeholder"));
  // 11 is the length of "placeholder". Putting the bad byte into a finished line spoils only the
  // message text and leaves the id m1 readable, so the line can still be matched to its message.
  bad.replace(bad.find("placeholder"), 11, "a\xFF");
  seed(header() + "\n" + bad + "\n" + line(msg("m2", "b")) + "\n");
  EXPECT_EQ(rewrite_transcript(data(), "s1", msg("m1", "a2")), true);
  EXPECT_EQ(test::read_all(file()), header() + "\n" + line(msg("m1", "a2")) + "\n" + line(msg("m2", "b")) + "\n");
}

TEST_F(TranscriptFiles, WholeRewritePutsCompactionsAfterMessages) {
  // c1 reaches only through m1, yet its line goes after m2: the file is ordered by kind, not by
  // the point a compaction covers. There is no file beforehand, so the whole rewrite also creates
  // one.
  ASSERT_TRUE(write_transcript(data(), "s1", "T0", {msg("m1", "a"), msg("m2", "b")}, {test::compaction("c1", "m1")}));
  EXPECT_EQ(test::read_all(file()), header() + "\n" + line(msg("m1", "a")) + "\n" + line(msg("m2", "b")) + "\n" +
                                        *format_compaction_line(test::compaction("c1", "m1")) + "\n");
}

TEST_F(TranscriptFiles, LoaderSkipsDamagedLines) {
  auto no_time = line(msg("m9", "x"));
  // Erases from the comma to the end of the line, closing brace included, and the next statement
  // puts the brace back. This relies on createdAt being the last member and leaves valid JSON that
  // lacks only its time.
  no_time.erase(no_time.find(",\"createdAt\""), std::string::npos);
  no_time += "}";
  // Mixed in with the good lines are a blank one, a type that does not belong in a transcript, the
  // message without a time and one whose byte C3 starts a UTF-8 sequence that never ends. The
  // final m2 line has no newline but is whole, so it must still load.
  seed(header() + "\n\n{\"type\":\"revision\"}\n" + no_time + "\n" + line(msg("m1", "a")) + "\n" +
       "{\"type\":\"message\",\"id\":\"\xC3\"}\n" + *format_compaction_line(test::compaction("c1", "m1")) +
       "\n" + line(msg("m2", "b")));
  auto loaded = load_transcript(data(), "s1");
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_EQ(loaded->messages.size(), 2u);
  EXPECT_EQ(loaded->messages[0].id, "m1");
  EXPECT_EQ(loaded->messages[1].id, "m2");
  ASSERT_EQ(loaded->compactions.size(), 1u);
  // A session without a file loads as an empty transcript, not as an error.
  EXPECT_TRUE(load_transcript(data(), "nothing")->messages.empty());
}

TEST_F(TranscriptFiles, ListingAndCleanup) {
  // "x" is no valid line; the listing goes by file names and does not need readable content.
  seed("x", "a1");
  seed("x", "b2");
  test::write_all(dir.path() + "/sessions/a1.revisions.jsonl", "");
  test::write_all(dir.path() + "/sessions/c3.jsonl.tmp", "");
  test::write_all(dir.path() + "/sessions/has blank.jsonl", "");
  test::write_all(dir.path() + "/sessions/a1.inflight.json", "");
  // "a1.revisions" and "has blank" also end in .jsonl, but a dot or a space is not allowed in an
  // id, so neither is listed. c3 drops out because its name ends in .tmp.
  EXPECT_EQ(*list_transcript_ids(data()), (std::vector<std::string>{"a1", "b2"}));
  EXPECT_TRUE(list_transcript_ids(data() + "/missing")->empty());

  test::write_all(dir.path() + "/sessions/a1.jsonl.layout", "");
  // Removal takes the transcript together with the files kept beside it under the same id, and
  // leaves b2 alone.
  remove_session_files(data(), "a1");
  EXPECT_EQ(*list_transcript_ids(data()), (std::vector<std::string>{"b2"}));
  for (const char* gone : {"a1.revisions.jsonl", "a1.inflight.json", "a1.jsonl.layout"})
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/sessions/" + gone)) << gone;
  remove_session_files(data(), "../b2");  // an invalid id removes nothing
  EXPECT_TRUE(std::filesystem::exists(file("b2")));
}

}  // namespace
}  // namespace host::transcripts
