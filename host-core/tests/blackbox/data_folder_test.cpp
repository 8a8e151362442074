// The data folder holds the user's conversations and copies of their files: only its owner
// may read it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DataFolder : public HostFixture {
 protected:
  // The folders above it are open to everyone, as a home folder often is.
  std::string data() const { return tmp_ / "home/data"; }
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "home");
    ::chmod(tmp_.path().c_str(), 0755);
    ::chmod((tmp_ / "home").c_str(), 0755);
  }
  // A session with one message, so that a transcript exists.
  void write_transcript() {
    const std::string id = result("session.create")["session"]["id"];
    result("session.appendMessage",
           {{"sessionId", id},
            {"message", {{"id", "m1"}, {"role", "user"}, {"content", "x"}, {"createdAt", "2024-01-01T00:00:00.000Z"}}}});
    transcript_ = data() + "/sessions/" + id + ".jsonl";
  }
  std::string transcript_;
};

TEST_F(DataFolder, AFreshFolderAndWhatTheHostWritesInItArePrivate) {
  start_host(data());
  write_transcript();
  EXPECT_EQ(mode_of(data()), 0700u);
  for (const std::string& folder : {data() + "/sessions", data() + "/plugins/installed", data() + "/logs"})
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  for (const std::string& file : {data() + "/kiv.sqlite", data() + "/kiv.sqlite-wal", data() + "/kiv.sqlite-shm", transcript_})
    EXPECT_EQ(mode_of(file), 0600u) << file;
}

TEST_F(DataFolder, AFolderLeftOpenIsClosedWithItsFirstLevel) {
  start_host(data());
  host_.reset();
  std::filesystem::create_directories(data() + "/sessions");
  write_all(data() + "/notes.json", "{}");
  ::chmod(data().c_str(), 0755);
  ::chmod((data() + "/sessions").c_str(), 0755);
  ::chmod((data() + "/notes.json").c_str(), 0644);
  start_host(data());
  write_transcript();
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() + "/sessions"), 0700u);
  EXPECT_EQ(mode_of(data() + "/notes.json"), 0600u);
  EXPECT_EQ(mode_of(transcript_), 0600u);
}

// A folder that holds no database was not a host's: only the folder itself is closed.
TEST_F(DataFolder, AnOpenFolderOfOtherFilesHasOnlyItselfClosed) {
  std::filesystem::create_directories(data());
  write_all(data() + "/notes.json", "{}");
  ::chmod(data().c_str(), 0755);
  ::chmod((data() + "/notes.json").c_str(), 0644);
  start_host(data());
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(data() + "/notes.json"), 0644u);
}

TEST_F(DataFolder, AnOlderDatabaseAndItsJournalsAreClosed) {
  start_host(data());
  host_.reset();
  for (const char* file : {"/kiv.sqlite", "/kiv.sqlite-wal", "/kiv.sqlite-shm"})
    if (std::filesystem::exists(data() + file)) ::chmod((data() + file).c_str(), 0644);
  ::chmod(data().c_str(), 0755);
  start_host(data());
  for (const char* file : {"/kiv.sqlite", "/kiv.sqlite-wal", "/kiv.sqlite-shm"})
    EXPECT_EQ(mode_of(data() + file), 0600u) << file;
}

}  // namespace
}  // namespace host::test
