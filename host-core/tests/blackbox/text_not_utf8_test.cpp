// Stored text that is not UTF-8 (a database another program wrote, a damaged transcript)
// seen from outside: every answer is a line a strict reader takes, and a damaged line of a
// transcript is shown, counted, found and kept like the others.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

#include "blackbox/host_fixture.hpp"
#include "core/base/utf8.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// The UTF-8 bytes of U+FFFD, the character that stands in for bytes that cannot be decoded.
const std::string kFffd = "\xEF\xBF\xBD";

// Lets the host create its data, damages it from outside while the host runs, and reads it back
// through ordinary requests. sql() damages rows of the database and write_all() a transcript file;
// strict_call() is the reader that accepts no broken line.
class TextNotUtf8 : public HostFixture {
 protected:
  void SetUp() override { start_host(data()); }
  std::string data() const { return tmp_.path() + "/data"; }
  // Opens a connection of its own next to the host's and closes it again, so the change is
  // committed before the next request goes out. The message stays null on success, which
  // sqlite3_free accepts.
  void sql(const std::string& statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data() + "/kiv.sqlite").c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }
  // The answer to one request, every line up to it checked to be UTF-8 before it is parsed:
  // a line that is not stops the test at once instead of looking unanswered.
  json strict_call(const std::string& method, const json& params = json::object()) {
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    for (;;) {
      // The limit is for one line, so notifications in between each start it anew.
      auto line = host_->read_line(std::chrono::seconds(60));
      if (!line) {
        ADD_FAILURE() << method << ": no answer";
        return json::object();
      }
      // The check has to come before json::parse, which throws on bytes that are not UTF-8 and
      // would hide which line was at fault.
      if (!base::is_valid_utf8(*line)) {
        ADD_FAILURE() << method << ": a line that is not UTF-8: " << testing::PrintToString(*line);
        return json::object();
      }
      json j = json::parse(*line);
      // A line with a method is a notification or a request from the host, not an answer; it is
      // checked like the rest and then dropped.
      if (j.contains("id") && j["id"] == id && !j.contains("method")) {
        EXPECT_TRUE(j.contains("result")) << method << " " << j.dump();
        return j.value("result", json::object());
      }
    }
  }
  std::string transcript_path(const std::string& session) const { return data() + "/sessions/" + session + ".jsonl"; }
  static std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the whole file, and the temporary stream is closed at the end of the statement, so
  // the bytes are on file when the call returns.
  static void write_all(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(TextNotUtf8, StoredTextOfAnotherProgramIsAnsweredWithReplacementCharacters) {
  // The rows are made through the host first, so everything but the damaged columns is as the host
  // writes it.
  const std::string session = strict_call("session.create")["session"]["id"];
  const std::string task = strict_call("scheduled.create", {{"prompt", "p"},
                                                            {"cadence", "hourly"},
                                                            {"schedule", {{"hour", 0}, {"minute", 0}, {"weekday", 0}}}})["task"]["id"];
  const std::string provider = strict_call("providers.create", {{"name", "Acme"}})["provider"]["id"];
  // The cast stores the bytes as text without checking them. 66 FF 6F is "f", a byte that never
  // occurs in UTF-8, and "o"; 70 E2 82 is "p" and a three-byte character missing its last byte; 41
  // C0 AF is "A" and two bytes that are each invalid.
  sql("UPDATE sessions SET title = CAST(X'66FF6F' AS TEXT) WHERE id = '" + session + "';"
      "UPDATE scheduled_tasks SET title = CAST(X'66FF6F' AS TEXT), prompt = CAST(X'70E282' AS TEXT) WHERE id = '" +
      task + "';"
      "UPDATE providers SET name = CAST(X'41C0AF' AS TEXT) WHERE id = '" + provider + "'");

  const std::string title = "f" + kFffd + "o";
  EXPECT_EQ(strict_call("session.list")["sessions"][0]["title"], title);
  EXPECT_EQ(strict_call("session.get", {{"id", session}})["session"]["title"], title);
  const json tasks = strict_call("scheduled.list")["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["title"], title);
  // The cut-off sequence E2 82 counts as one damaged character and gives one replacement, not two.
  EXPECT_EQ(tasks[0]["prompt"], "p" + kFffd);
  // A run copies the task: its prompt goes out the same way, and the run is not refused.
  EXPECT_EQ(strict_call("scheduled.run", {{"id", task}})["prompt"], "p" + kFffd);
  // C0 cannot start a character and AF cannot stand alone, so this name gets two replacements.
  EXPECT_EQ(strict_call("providers.list")["providers"][0]["name"], "A" + kFffd + kFffd);
}

TEST_F(TextNotUtf8, ADamagedTranscriptLineIsShownCountedFoundAndKeptThroughACut) {
  const std::string session = strict_call("session.create")["session"]["id"];
  auto message = [](const std::string& id, const std::string& role, const std::string& text) {
    return json{{"id", id}, {"role", role}, {"content", text}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
  };
  for (const auto& m : {message("u1", "user", "one"), message("a1", "assistant", "quokka reply"),
                        message("u2", "user", "two"), message("a2", "assistant", "reply two")})
    strict_call("session.appendMessage", {{"sessionId", session}, {"message", m}});
  std::string bytes = read_all(transcript_path(session));
  // Only the "e" of "reply" changes, to FF. Old and new text are both 12 bytes long, so the other
  // lines keep their offsets in the file and the damage is confined to one message.
  bytes.replace(bytes.find("quokka reply"), 12, "quokka r\xFFply");
  write_all(transcript_path(session), bytes);
  const std::string shown = "quokka r" + kFffd + "ply";

  // Reduces a message list to its ids, so that order and completeness are compared in one step.
  auto ids = [](const json& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m["id"]);
    return out;
  };
  const json whole = strict_call("session.get", {{"id", session}})["session"];
  EXPECT_EQ(whole["messageCount"], 4);
  EXPECT_EQ(ids(whole["messages"]), (std::vector<std::string>{"u1", "a1", "u2", "a2"}));
  EXPECT_EQ(whole["messages"][1]["content"], shown);
  const json page = strict_call("session.get", {{"id", session}, {"messageLimit", 3}})["session"];
  // Of four messages the last three are asked for, so the page starts at index 1. The damaged
  // message is the first on it, which would shift if that line were not counted.
  EXPECT_EQ(page["messageStart"], 1);
  EXPECT_EQ(ids(page["messages"]), (std::vector<std::string>{"a1", "u2", "a2"}));
  EXPECT_EQ(page["messages"][0]["content"], shown);
  EXPECT_EQ(strict_call("session.list")["sessions"][0]["messageCount"], 4);
  const json hits = strict_call("search.query", {{"query", "quokka"}})["hits"];
  // The search word stands before the damaged byte, and the message is still found under its own
  // id.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["messageId"], "a1");

  // The cut keeps what comes before it, the damaged line among it.
  const json cut = strict_call("session.truncateFrom", {{"sessionId", session}, {"fromMessageId", "u2"}});
  // u1 and a1 stay, u2 and a2 go: the damaged line counts among those kept.
  EXPECT_EQ(cut["keptCount"], 2);
  EXPECT_EQ(cut["discardedCount"], 2);
  const json after = strict_call("session.get", {{"id", session}})["session"];
  EXPECT_EQ(after["messageCount"], 2);
  EXPECT_EQ(ids(after["messages"]), (std::vector<std::string>{"u1", "a1"}));
  EXPECT_EQ(after["messages"][1]["content"], shown);
  // Here the file itself is read. It held the raw FF before; after the cut the kept line is stored
  // with the replacement character.
  EXPECT_NE(read_all(transcript_path(session)).find(shown), std::string::npos);
}

}  // namespace
}  // namespace host::test
