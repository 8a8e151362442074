// The log of the sessions a run wrote: each session once, only whole lines read back, and a
// start or a clean stop that forgets what this process noted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "stores/transcripts/written_log.hpp"
#include "support/temp_dir.hpp"

namespace host::transcripts {
namespace {

TEST(WrittenLog, NamesEachWrittenSessionOnceAndReadsOnlyWholeValidLines) {
  test::TempDir dir;
  const std::string log = dir / "sessions-written.log";
  EXPECT_EQ(*read_written_log(dir.path()), std::nullopt);  // an older host's folder

  ASSERT_TRUE(start_written_log(dir.path()));
  EXPECT_EQ(*read_written_log(dir.path()), std::vector<std::string>{});
  for (const char* id : {"s2", "s1", "s2", "s1"}) ASSERT_TRUE(note_transcript_written(dir.path(), id));
  EXPECT_EQ(test::read_all(log), "s2\ns1\n");

  std::ofstream(log, std::ios::app) << "../x\ns3\ns4-cut";
  EXPECT_EQ(**read_written_log(dir.path()), (std::vector<std::string>{"s1", "s2", "s3"}));

  // A new run starts empty and notes again what it writes.
  ASSERT_TRUE(start_written_log(dir.path()));
  EXPECT_EQ(test::read_all(log), "");
  ASSERT_TRUE(note_transcript_written(dir.path(), "s1"));
  EXPECT_EQ(test::read_all(log), "s1\n");

  ASSERT_TRUE(end_written_log(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(log));
  ASSERT_TRUE(note_transcript_written(dir.path(), "s1"));
  EXPECT_EQ(test::read_all(log), "s1\n");
}

TEST(WrittenLog, AWriteThatCannotBeNotedIsRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir / "sessions-written.log");  // not a file
  EXPECT_FALSE(note_transcript_written(dir.path(), "s1"));
  EXPECT_FALSE(session_file_for_write(dir.path(), "s1", ".jsonl", fs::real()));
}

}  // namespace
}  // namespace host::transcripts
