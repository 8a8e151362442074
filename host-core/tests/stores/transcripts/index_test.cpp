#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>
#include <vector>

#include "fixtures.hpp"
#include "stores/transcripts/index.hpp"
#include "stores/transcripts/line_text.hpp"

namespace host::transcripts {
namespace {

using test::msg;

records::MessageRecord tool_msg(std::string id, std::string call, std::string text) {
  records::MessageRecord r = msg(std::move(id), "", "tool");
  r.blocks = records::Json::array({records::Json{{"type", "tool_call"}, {"callId", call}, {"text", text}},
                                   records::Json{{"type", "note"}}});
  return r;
}

class TranscriptIndexTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string data() const { return dir.path(); }
  std::string file() const { return test::transcript_path(dir, "s1"); }
  void append_raw(const std::string& text) {
    std::filesystem::create_directories(dir.path() + "/sessions");
    std::ofstream(file(), std::ios::app | std::ios::binary) << text;
  }
  void add(const records::MessageRecord& r) { ASSERT_TRUE(append_messages(data(), "s1", "T0", r)); }
  void add(const records::CompactionRecord& c) { ASSERT_TRUE(append_compaction(data(), "s1", "T0", c)); }
  TranscriptIndex refresh(TranscriptIndex cached = {}) {
    auto index = refresh_transcript_index(data(), "s1", std::move(cached));
    EXPECT_TRUE(index) << index.error().chain();
    return *index;
  }
  std::vector<std::string> ids(const LoadResult& r) {
    std::vector<std::string> out;
    for (const auto& m : r.messages) out.push_back(m.id);
    for (const auto& c : r.compactions) out.push_back(c.id);
    return out;
  }
};

TEST_F(TranscriptIndexTest, GrowsWithAppendsAndRebuildsWhenTheFileChanges) {
  EXPECT_EQ(refresh(), TranscriptIndex{});  // no file
  add(msg("m1", "a"));
  add(test::compaction("c1", "m1"));
  auto first = refresh();
  ASSERT_EQ(first.message_offsets.size(), 1u);
  ASSERT_EQ(first.compaction_offsets.size(), 1u);

  // A complete line and a torn one: only the complete one is indexed until it ends.
  const std::string m2 = *format_message_line(msg("m2", "b"));
  const std::string m3 = *format_message_line(msg("m3", "c"));
  append_raw(m2 + "\n" + m3.substr(0, 10));
  auto grown = refresh(first);
  EXPECT_EQ(grown.message_offsets.size(), 2u);
  EXPECT_EQ(grown.covered_length, std::filesystem::file_size(file()) - 10);
  append_raw(m3.substr(10) + "\n");
  EXPECT_EQ(refresh(grown).message_offsets.size(), 3u);

  // The cached offsets are kept on growth: a bogus cached entry shows they were not re-read.
  TranscriptIndex bogus = refresh();
  bogus.message_offsets.push_back(999999);
  bogus.latest_offsets.push_back(999999);
  append_raw(*format_message_line(msg("m4", "d")) + "\n");
  EXPECT_EQ(refresh(bogus).message_offsets.size(), 5u);

  // A rewrite that made the file shorter, or another file of the same length, is indexed anew.
  TranscriptIndex stale = refresh();
  ASSERT_TRUE(write_transcript(data(), "s1", "T0", {msg("m1", "a")}, {}));
  EXPECT_EQ(refresh(stale).message_offsets.size(), 1u);
  stale = refresh();
  stale.message_offsets.push_back(12345);
  ASSERT_TRUE(write_transcript(data(), "s1", "T0", {msg("m1", "z")}, {}));
  EXPECT_EQ(refresh(stale).message_offsets.size(), 1u);
}

TEST_F(TranscriptIndexTest, WindowsReadTheirMessagesAndTheCompactionsBearingOnThem) {
  // m0 c0 m1 m2 c1 m3
  add(msg("m0", "0"));
  add(test::compaction("c0", "m0"));
  add(msg("m1", "1"));
  add(msg("m2", "2"));
  add(test::compaction("c1", "m2"));
  add(msg("m3", "3"));
  const auto index = refresh();
  struct Case {
    std::uint64_t start;
    bool windowed;
    std::uint64_t count;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {1, true, 2, {"m1", "m2", "c0"}},
      {1, true, 3, {"m1", "m2", "m3", "c0", "c1"}},
      {0, true, 1, {"m0"}},
      {2, true, 0, {"c0"}},
      {3, true, std::numeric_limits<std::uint64_t>::max(), {"m3", "c1"}},
      {4, true, 5, {}},
      {9, true, 5, {}},
      {2, false, 0, {"m2", "m3", "c0", "c1"}},
      {9, false, 0, {"c0", "c1"}},
  };
  for (const auto& c : cases) {
    auto got = read_message_window(data(), "s1", index, c.start, c.windowed, c.count);
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(ids(*got), c.want) << c.start << "/" << c.windowed << "/" << c.count;
  }
}

TEST_F(TranscriptIndexTest, WindowSkipsALineThatNoLongerDecodes) {
  add(msg("m0", "0"));
  append_raw("{\"type\":\"message\",\"id\":\"broken\"}\n");
  add(msg("m2", "2"));
  auto got = read_message_window(data(), "s1", refresh(), 0, false, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(*got), (std::vector<std::string>{"m0", "m2"}));
}

// Positions count messages: lines that write a message again replace it in its place.
TEST_F(TranscriptIndexTest, PositionsCountMessagesNotLines) {
  add(msg("m1", "first"));
  add(msg("m2", "b"));
  add(test::compaction("c1", "m2"));
  add(msg("m1", "second"));
  add(msg("m3", "c"));
  const auto index = refresh();
  ASSERT_EQ(index.message_offsets.size(), 3u);
  auto page = read_message_window(data(), "s1", index, 0, true, 3);
  EXPECT_EQ(page->messages, (std::vector{msg("m1", "second"), msg("m2", "b"), msg("m3", "c")}));
  EXPECT_EQ(ids(*read_message_window(data(), "s1", index, 1, true, 2)), (std::vector<std::string>{"m2", "m3", "c1"}));
  // Extending a cached index finds the earlier line of an id again.
  add(msg("m2", "b2"));
  const auto grown = refresh(index);
  EXPECT_EQ(grown.message_offsets, index.message_offsets);
  EXPECT_EQ(read_message_window(data(), "s1", grown, 1, true, 1)->messages, std::vector{msg("m2", "b2")});
  EXPECT_EQ(grown, refresh());
}

TEST_F(TranscriptIndexTest, ProbesFindTheNewestLine) {
  add(tool_msg("t1", "call-1", "old"));
  add(msg("m1", "a"));
  add(tool_msg("t2", "call-1", "new"));
  add(tool_msg("t3", "call-2", "other"));
  add(msg("m1", "a again"));
  const auto index = refresh();

  auto call = find_tool_call(data(), "s1", index, "call-1");
  ASSERT_TRUE(call && *call);
  EXPECT_EQ((*call)->id, "t2");
  EXPECT_FALSE(*find_tool_call(data(), "s1", index, "call-9"));
  EXPECT_FALSE(*find_tool_call(data(), "s1", index, "m1"));  // a user message is no tool result

  // A message written twice keeps the position of its first line.
  EXPECT_EQ(*find_message(data(), "s1", index, "m1"), std::optional<std::size_t>(1));
  EXPECT_EQ(read_message_window(data(), "s1", index, 1, true, 1)->messages, std::vector{msg("m1", "a again")});
  EXPECT_EQ(*find_message(data(), "s1", index, "t1"), std::optional<std::size_t>(0));
  EXPECT_EQ(*find_message(data(), "s1", index, "nope"), std::nullopt);

  EXPECT_TRUE(*contains_message(data(), "s1", "t3"));
  EXPECT_FALSE(*contains_message(data(), "s1", "call-1"));
  EXPECT_FALSE(*contains_message(data(), "s2", "t3"));
  EXPECT_FALSE(find_message(data(), "s2", {}, "t3"));  // the indexed probes need the file
}

// A line whose bytes are not all UTF-8 (damaged on disk, or a write torn inside a character that
// the next append sealed) is read by every reader as the same message, its broken characters as
// U+FFFD, in its own place: the pages, the probes and the count all agree.
TEST_F(TranscriptIndexTest, EveryReaderReadsALineThatIsNotUtf8InItsPlace) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string name, stored, read;
  } damages[] = {
      {"a stray byte", "qu\xFFkka", "qu" + r + "kka"},
      {"a character cut short", "caf\xC3", "caf" + r},
      {"a four-byte character cut short", "smile \xF0\x9F\x98", "smile " + r},
  };
  // The line of `record`, its text "placeholder" put back as the damaged bytes.
  auto damaged_line = [](const records::MessageRecord& record, const std::string& bytes) {
    std::string line = *format_message_line(record);
    line.replace(line.find("placeholder"), 11, bytes);
    return line + "\n";
  };
  for (const auto& d : damages) {
    std::filesystem::remove_all(dir.path() + "/sessions");
    evict_cached_index("s1");
    add(msg("m0", "0"));
    append_raw(damaged_line(tool_msg("t1", "call-1", "placeholder"), d.stored));
    add(msg("m2", "2"));
    append_raw(damaged_line(msg("m3", "placeholder"), d.stored));
    const auto t1 = tool_msg("t1", "call-1", d.read);
    const auto m3 = msg("m3", d.read);
    const std::vector<std::string> all{"m0", "t1", "m2", "m3"};

    auto loaded = load_transcript(data(), "s1");
    ASSERT_TRUE(loaded) << d.name;
    EXPECT_EQ(ids(*loaded), all) << d.name;
    EXPECT_EQ(loaded->messages[1], t1) << d.name;

    const auto index = refresh();
    EXPECT_EQ(index.message_offsets.size(), 4u) << d.name;
    EXPECT_EQ(ids(*read_message_window(data(), "s1", index, 0, false, 0)), all) << d.name;
    EXPECT_EQ(read_message_window(data(), "s1", index, 1, true, 1)->messages, std::vector{t1}) << d.name;
    EXPECT_EQ(*find_message(data(), "s1", index, "t1"), std::optional<std::size_t>(1)) << d.name;
    auto call = find_tool_call(data(), "s1", index, "call-1");
    ASSERT_TRUE(call && *call) << d.name;
    EXPECT_EQ(**call, t1) << d.name;
    EXPECT_TRUE(*contains_message(data(), "s1", "t1")) << d.name;
    EXPECT_EQ(*read_last_message(data(), "s1"), std::optional(m3)) << d.name;
  }
}

TEST_F(TranscriptIndexTest, CacheFollowsTheFileAndEviction) {
  add(msg("m1", "a"));
  auto first = cached_index(data(), "s1");
  EXPECT_EQ((*first)->message_offsets.size(), 1u);
  // An unchanged file hands out the same index, not a copy of it.
  EXPECT_EQ(cached_index(data(), "s1")->get(), first->get());
  add(msg("m2", "b"));
  EXPECT_EQ((*cached_index(data(), "s1"))->message_offsets.size(), 2u);
  EXPECT_EQ((*first)->message_offsets.size(), 1u);  // a reader's handle never changes under it
  evict_cached_index("s1");
  evict_cached_index("never-cached");
  EXPECT_EQ((*cached_index(data(), "s1"))->message_offsets.size(), 2u);
  EXPECT_FALSE(cached_index(data(), "a/b"));
}

// Readers that all find a session cold build its index once and share it; a copy each would
// read the whole file and hold a whole index apiece.
TEST_F(TranscriptIndexTest, ReadersOfAColdSessionShareOneBuild) {
  std::vector<records::MessageRecord> messages;
  for (int i = 0; i < 30000; ++i) messages.push_back(msg("m" + std::to_string(i), std::string(80, 'x')));
  ASSERT_TRUE(write_transcript(data(), "s1", "T0", messages, {}));
  evict_cached_index("s1");
  constexpr int kReaders = 32;
  std::vector<IndexHandle> got(kReaders);
  std::latch start(kReaders);
  const std::uint64_t before = cached_index_builds();
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto index = cached_index(data(), "s1");
        if (index) got[i] = *index;
      });
  }
  EXPECT_EQ(cached_index_builds() - before, 1u);
  for (const auto& index : got) {
    ASSERT_TRUE(index);
    EXPECT_EQ(index.get(), got[0].get());
  }
  EXPECT_EQ(got[0]->message_offsets.size(), messages.size());
  // A later change is built once more, by the one reader that finds it.
  add(msg("late", "y"));
  EXPECT_EQ((*cached_index(data(), "s1"))->message_offsets.size(), messages.size() + 1);
  EXPECT_EQ(cached_index_builds() - before, 2u);
  evict_cached_index("s1");
}

// The index reads ids from the bytes the host's writer puts first; lines in any other form
// are decoded, so they index as their JSON says.
TEST_F(TranscriptIndexTest, LinesInOtherFormsIndexAsTheirJsonSays) {
  add(msg("m1", "a"));
  add(msg("m2", "b"));
  struct Case {
    std::string line;
    std::vector<std::string> page;  // ids of the whole window read after appending it
  } cases[] = {
      // The id written with an escape is m1's: a rewrite of m1, not a new position.
      {R"({"type":"message","id":"m\u0031","role":"user","blocks":[],"createdAt":"T1"})", {"m1", "m2"}},
      {R"({"id":"m2","type":"message","role":"user","blocks":[],"createdAt":"T2"})", {"m1", "m2"}},
      {R"({ "type" : "message", "id" : "m3", "role":"user","blocks":[],"createdAt":"T3"})", {"m1", "m2", "m3"}},
      // A damaged line of a known id is a position of its own, skipped by the read.
      {R"({"type":"message","id":"m1","role":)", {"m1", "m2", "m3"}},
      {R"({"type":"compaction","id":"c1","summary":"s","throughMessageId":"m2","tokensBefore":1,"createdAt":"T"})",
       {"m1", "m2", "m3", "c1"}},
      {R"({"type":"revision","id":"m9"})", {"m1", "m2", "m3", "c1"}},
      {"{\"type\":\"message\",\"id\":\"m4\",\"role\":\"user\",\"blocks\":[],\"createdAt\":\"T4\"}\r", {"m1", "m2", "m3", "m4", "c1"}},
  };
  std::size_t positions[] = {2, 2, 3, 4, 4, 4, 5};
  TranscriptIndex grown = refresh();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    append_raw(cases[i].line + "\n");
    grown = refresh(std::move(grown));
    EXPECT_EQ(grown.message_offsets.size(), positions[i]) << cases[i].line;
    EXPECT_EQ(ids(*read_message_window(data(), "s1", grown, 0, false, 0)), cases[i].page) << cases[i].line;
    EXPECT_EQ(grown, refresh()) << cases[i].line;
  }
  EXPECT_EQ(read_message_window(data(), "s1", grown, 0, true, 1)->messages.at(0).createdAt, "T1");
  EXPECT_EQ(*find_message(data(), "s1", grown, "m2"), std::optional<std::size_t>(1));
}

// Lines cross the scanner's big reads, one is longer than a read, and the last is unfinished.
TEST_F(TranscriptIndexTest, OffsetsAreThoseOfTheLinesAcrossReads) {
  std::vector<records::MessageRecord> messages;
  for (int i = 0; i < 4000; ++i)
    messages.push_back(i == 1500 ? msg("long", std::string(3u << 20, 'x'))
                                 : msg("m" + std::to_string(i), std::string(static_cast<std::size_t>(i % 700), 'y')));
  ASSERT_TRUE(write_transcript(data(), "s1", "T0", messages, {}));
  std::vector<std::uint64_t> expected;
  append_raw(R"({"type":"message","id":"torn","role":"us)");
  std::ifstream in(file(), std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), {});
  for (std::size_t at = all.find('\n') + 1; at < all.size() && all.find('\n', at) != std::string::npos;
       at = all.find('\n', at) + 1)
    expected.push_back(at);
  const auto index = refresh();
  EXPECT_EQ(index.message_offsets, expected);
  EXPECT_EQ(index.covered_length, all.rfind('\n') + 1);
  EXPECT_EQ(*find_message(data(), "s1", index, "m3999"), std::optional<std::size_t>(3999));
  EXPECT_EQ(read_message_window(data(), "s1", index, 1500, true, 1)->messages.at(0).id, "long");
}

// Read without the lock, a window can meet a file renamed over the indexed one.
TEST_F(TranscriptIndexTest, WindowOfAReplacedFileAsksForANewIndex) {
  add(msg("m1", "a"));
  const auto index = refresh();
  ASSERT_TRUE(write_transcript(data(), "s1", "T0", {msg("m2", "b")}, {}));
  auto stale = read_message_window(data(), "s1", index, 0, true, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, kTranscriptReplaced);
  EXPECT_EQ(read_message_window(data(), "s1", refresh(), 0, true, 1)->messages, std::vector{msg("m2", "b")});
}

}  // namespace
}  // namespace host::transcripts

namespace host::transcripts {
namespace {

std::size_t open_files() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The cache holds the files of the last few sessions read open, never one per session, and
// lets a file go with its entry.
TEST_F(TranscriptIndexTest, HoldsTheFilesOfAFewSessionsOnly) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back("held-" + std::to_string(i));
    ASSERT_TRUE(append_messages(data(), ids.back(), "T0", msg("m1", "a")));
  }
  // Sessions that other tests in this process read may still hold files: reading
  // these once lets those go, so the count below is of these alone.
  for (const auto& id : ids) ASSERT_TRUE(cached_transcript(data(), id));
  for (const auto& id : ids) evict_cached_index(id);
  const std::size_t before = open_files();
  for (const auto& id : ids) {
    auto cached = cached_transcript(data(), id);
    ASSERT_TRUE(cached) << cached.error().chain();
    EXPECT_TRUE(cached->file) << id;
  }
  EXPECT_LE(open_files(), before + 16);
  auto warm = warm_cached_transcript(data(), ids.back());
  ASSERT_TRUE(warm && *warm);
  EXPECT_TRUE((*warm)->file);
  for (const auto& id : ids) evict_cached_index(id);
  warm->reset();
  EXPECT_EQ(open_files(), before);
}

}  // namespace
}  // namespace host::transcripts
