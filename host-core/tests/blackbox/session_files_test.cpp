// Session files, scratch and review folders seen from outside: links never carry a read, a
// write or a sweep out of the data directory, and refused requests leave no files behind.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

class SessionFiles : public HostFixture {
 protected:
  void start() { start_host(data()); }
  // The error's message; the test fails when the request succeeded.
  std::string error_message(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    std::string message = answer.value("error", json::object()).value("message", "");
    EXPECT_EQ(message.find(tmp_.path()), std::string::npos) << "a machine path in: " << message;
    return message;
  }
  static json user_message(const std::string& id, const std::string& text) {
    return {{"id", id}, {"role", "user"}, {"content", text}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
  }
  std::string data() const { return tmp_.path() + "/data"; }
  std::string outside() const { return tmp_.path() + "/outside"; }
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() + "/kiv.sqlite").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  void stop() {
    host_->close_stdin();
    ASSERT_EQ(host_->wait(), 0);
  }
  std::vector<std::string> session_files() const {
    std::vector<std::string> names;
    if (stdfs::exists(data() + "/sessions"))
      for (const auto& e : stdfs::directory_iterator(data() + "/sessions")) names.push_back(e.path().filename());
    return names;
  }
};

// A data directory whose sweep roots are links to folders elsewhere: start-up must not
// empty those folders, and removing sessions must not reach into them either.
TEST_F(SessionFiles, StartUpSweepsNeverFollowALinkedRoot) {
  for (const char* root : {"scratch", "review-changes"}) {
    stdfs::create_directories(outside() + "/" + root + "/keep-me/inner");
    write_all(outside() + "/" + root + "/keep-me/inner/file", "precious");
  }
  stdfs::create_directories(data());
  stdfs::create_directory_symlink(outside() + "/scratch", data() + "/scratch");
  stdfs::create_directory_symlink(outside() + "/review-changes", data() + "/review-changes");
  start();
  const std::string id = result("session.create")["session"]["id"];
  result("session.delete", {{"id", id}});
  host_->close_stdin();
  EXPECT_EQ(host_->wait(), 0);
  for (const char* root : {"scratch", "review-changes"})
    EXPECT_EQ(read_all(outside() + "/" + root + "/keep-me/inner/file"), "precious") << root;
}

// Transcripts, revisions and checkpoints linked to files elsewhere are neither read nor
// written; the requests answer an error that names the link, not a machine path.
TEST_F(SessionFiles, SessionFilesAreNeverReadOrWrittenThroughALink) {
  start();
  const std::string id = result("session.create")["session"]["id"];
  result("session.appendMessage", {{"sessionId", id}, {"message", user_message("m1", "mine")}});
  stdfs::create_directories(outside());
  const std::string foreign = R"({"type":"message","id":"x","role":"user","blocks":[],"createdAt":"2024-01-01T00:00:00.000Z"})";
  for (const char* suffix : {".jsonl", ".revisions.jsonl"}) {
    write_all(outside() + "/target" + suffix, foreign + "\n");
    stdfs::remove(data() + "/sessions/" + id + suffix);
    stdfs::create_symlink(outside() + "/target" + suffix, data() + "/sessions/" + id + suffix);
  }
  const std::string refused = "refusing to follow a symbolic link: sessions/" + id;
  EXPECT_EQ(error_message("session.get", {{"id", id}}), refused + ".jsonl");
  EXPECT_EQ(error_message("session.appendMessage", {{"sessionId", id}, {"message", user_message("m2", "more")}}),
            refused + ".jsonl");
  EXPECT_TRUE(error_message("session.saveRevision", {{"sessionId", id},
                                                     {"rootUserId", "m1"},
                                                     {"messages", json::array({user_message("m1", "x")})}})
                  .starts_with(refused));
  for (const char* suffix : {".jsonl", ".revisions.jsonl"})
    EXPECT_EQ(read_all(outside() + "/target" + suffix), foreign + "\n") << suffix;

  // A linked sessions folder is refused as a whole.
  stdfs::rename(data() + "/sessions", outside() + "/sessions");
  stdfs::create_directory_symlink(outside() + "/sessions", data() + "/sessions");
  EXPECT_EQ(error_message("session.appendMessage", {{"sessionId", id}, {"message", user_message("m3", "x")}}),
            "refusing to follow a symbolic link: sessions");
  call("session.delete", {{"id", id}});  // the removal is refused, whatever the answer
  EXPECT_TRUE(stdfs::is_symlink(outside() + "/sessions/" + id + ".jsonl"));
}

// Requests that fail on their session or id write nothing first.
TEST_F(SessionFiles, RefusedWritesLeaveNoTrace) {
  start();
  const std::string long_id(300, 'a');
  const std::string message = error_message(
      "session.appendMessage", {{"sessionId", long_id}, {"message", user_message("m1", "hello")}});
  EXPECT_TRUE(message.starts_with("invalid session id: ")) << message;
  EXPECT_EQ(result("session.list")["sessions"], json::array());

  EXPECT_EQ(error_message("session.saveRevision", {{"sessionId", "ghost"},
                                                   {"rootUserId", "m1"},
                                                   {"messages", json::array({user_message("m1", "x")})}}),
            "session not found: ghost");
  json reply{{"id", "r1"}, {"role", "assistant"}, {"content", "partial"}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
  EXPECT_EQ(error_message("session.saveInflightMessage", {{"sessionId", "ghost"}, {"message", reply}}),
            "session not found: ghost");
  EXPECT_EQ(session_files(), std::vector<std::string>{});
}

// The host stopped between a message's transcript line and its index row: the next start
// indexes it, and the shell's re-send of it writes no second line.
TEST_F(SessionFiles, AMessageTheIndexMissedIsIndexedAtStartUp) {
  start();
  const std::string id = result("session.create")["session"]["id"];
  result("session.appendMessage", {{"sessionId", id}, {"message", user_message("m1", "hello")}});
  result("session.appendMessage", {{"sessionId", id}, {"message", user_message("m2", "quokka sighting")}});
  host_->kill_now();
  // What a kill between the two writes leaves: the line, but no row and no sequence number.
  sql("DELETE FROM messages WHERE id = 'm2'; UPDATE sessions SET last_seq = 1 WHERE id = '" + id + "'");

  start();
  json page = result("session.get", {{"id", id}})["session"];
  EXPECT_EQ(page["messageCount"], 2);
  EXPECT_EQ(page["messages"].size(), 2u);
  json hits = result("search.query", {{"query", "quokka"}})["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["messageId"], "m2");

  result("session.appendMessage", {{"sessionId", id}, {"message", user_message("m2", "quokka sighting")}});
  const std::string transcript = read_all(data() + "/sessions/" + id + ".jsonl");
  std::size_t lines = 0;
  for (std::size_t at = transcript.find(R"("id":"m2")"); at != std::string::npos;
       at = transcript.find(R"("id":"m2")", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  json last = result("session.get", {{"id", id}, {"messageLimit", 1}})["session"];
  EXPECT_EQ(last["messageStart"], 1);
  EXPECT_EQ(last["messageEnd"], 2);
  EXPECT_EQ(last["messageCount"], 2);
}

}  // namespace
}  // namespace host::test
