/*
 * Runs the built host as a child process and checks its outer behaviour: the protocol lines on
 * stdout, the log on stderr, the exit code and the files it lays out. Tests set its environment,
 * arguments or data directory, start it, and mostly end it by closing its stdin and waiting. The
 * exit is awaited before stderr or files are checked, because by then the host has written what it
 * will write. Where a start must fail, stdin stays open, so the host has to end by itself.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <thread>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using namespace std::chrono_literals;

HostOptions with_data_dir(const std::string& dir) { return HostOptions{{{"YORL_VODE_DATA_DIR", dir}}, {}, {}}; }

// Null params leave the member out altogether, whereas a null id is still written as "id":null.
nlohmann::json request(const nlohmann::json& id, const char* method, const nlohmann::json& params = nullptr) {
  nlohmann::json r{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r;
}

// Tests hold their HostProcess as a local, so the process is gone before tmp is destroyed.
class Host : public ::testing::Test {
 protected:
  std::string data_dir() const { return tmp / "data"; }
  // Reads the next line whatever it is, so it also proves that nothing was printed to stdout
  // before the answer. It has to be the first exchange with a host, and an ASSERT here does not
  // end the calling test.
  void handshake(HostProcess& host) {
    host.send_json(request(1, "app.handshake", {{"protocolVersion", 11}}));
    auto answer = host.read_json();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(answer->contains("result")) << answer->dump();
  }
  TempDir tmp;
};

// Compares raw text, so the order of members and the spacing count too.
TEST_F(Host, AnswersTheExactLinesTheShellExpects) {
  HostProcess host(with_data_dir(data_dir()));
  struct Exchange {
    std::string line;
    std::string answer;
  };
  // The order matters, as all lines go to one host: app.health is refused before the handshake, a
  // handshake with version 10 fails without ending the host, and the one with 11 then succeeds. An
  // id comes back in its own type, the string "v" as well as the number 2.
  const Exchange exchanges[] = {
      {"{}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: missing field `method` at line 1 column 2"}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"app.health"})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":1001,"message":"handshake required","data":{"errorCode":"UNAUTHORIZED"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"app.handshake","params":{"protocolVersion":10}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":1011,"message":"protocol mismatch: client=10 host=11","data":{"errorCode":"PROTOCOL_MISMATCH"}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"app.handshake","params":{"protocolVersion":11}})",
       R"({"jsonrpc":"2.0","id":4,"result":{"capabilities":["tools","sessions","providers","secrets","plugins","permissions","scheduled","artifacts","plans","search","turns","notifications","terminal"],"protocolVersion":11,"version":"0.29.0"}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"no.such"})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: no.such","data":{"errorCode":"NOT_FOUND"}}})"},
      {R"({"jsonrpc":"2.0","id":"v","method":"app.getVersion"})",
       R"({"jsonrpc":"2.0","id":"v","result":{"name":"yorl-work-host-core","protocolVersion":11,"version":"0.29.0"}})"},
  };
  for (const auto& e : exchanges) {
    host.send(e.line);
    auto answer = host.read_line();
    ASSERT_TRUE(answer) << e.line;
    EXPECT_EQ(*answer, e.answer);
  }
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_FALSE(host.read_line(100ms));  // nothing else was written
}

// A shell may write its first requests right behind the handshake without waiting for its answer.
TEST_F(Host, RequestsWrittenRightBehindTheHandshakeAreServed) {
  // Repeated because the outcome depends on timing, and a single round could succeed by luck. The
  // rounds share one data directory, so those after the first start on existing files.
  for (int round = 0; round < 20; ++round) {
    HostProcess host(with_data_dir(data_dir()));
    // One string holds all three lines, so the later requests can reach the host before it has
    // answered the first.
    host.write_raw(request(1, "app.handshake", {{"protocolVersion", 11}}).dump() + "\n" +
                   request(2, "app.health").dump() + "\n" + request(3, "app.getVersion").dump() + "\n");
    // A set, because the answers may come in any order. A repeated id would leave it short of
    // three.
    std::set<int> ids;
    for (int i = 0; i < 3; ++i) {
      auto answer = host.read_json();
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->contains("result")) << answer->dump();
      ids.insert((*answer)["id"].get<int>());
    }
    EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
  }
}

TEST_F(Host, NotificationsAndBlankLinesGetNoAnswer) {
  HostProcess host(with_data_dir(data_dir()));
  handshake(host);
  // One line has a null id and the next has no id at all; both count as notifications.
  host.send_json(request(nullptr, "app.getVersion"));
  host.send(R"({"jsonrpc":"2.0","method":"app.getVersion"})");
  host.send("  \t");
  host.send_json(request(9, "app.getVersion"));
  // read_json takes the next line whatever its id, so an answer written earlier to one of the
  // other lines would fail the check on 9.
  auto answer = host.read_json();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 9);
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

TEST_F(Host, OverLongLineIsRefusedUnderItsIdAndTheNextLineIsServed) {
  HostProcess host(with_data_dir(data_dir()));
  handshake(host);
  // The id stands ahead of the padding, within the part of the line that comes before the limit.
  // The padding alone is 64 MiB, so the text around it takes the line over.
  std::string huge = R"({"jsonrpc":"2.0","id":"big","method":"app.getVersion","params":{"pad":")";
  huge.append(64 * 1024 * 1024, 'x');
  huge += "\"}}";
  // A pipe holds far less than this line, so the write blocks until the host reads. A thread of
  // its own lets the test read answers meanwhile.
  std::thread writer([&] {
    host.send(huge);
    host.send_json(request(7, "app.getVersion"));
  });
  auto refused = host.read_json(30s);
  auto next = host.read_json(30s);
  // Join before the first ASSERT: returning from the test with a joinable thread would terminate
  // the whole program.
  writer.join();
  ASSERT_TRUE(refused);
  // The answer was parsed and dumped again, which sorts the members by name; hence "error" comes
  // first here, unlike in the raw lines.
  EXPECT_EQ(refused->dump(),
            R"({"error":{"code":1002,"data":{"errorCode":"LIMIT_EXCEEDED"},"message":"request line exceeds 64 MiB"},"id":"big","jsonrpc":"2.0"})");
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["id"], 7);
  EXPECT_TRUE(next->contains("result"));
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
}

// No request is sent, so the folders and the database come from start-up alone.
TEST_F(Host, StartUpLaysOutTheDataDirectoryAndLogsToStderr) {
  HostProcess host(with_data_dir(data_dir()));
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  for (const char* folder : {"logs", "plugins/installed", "plugins/data", "plugins/market", "plugins/cache/download",
                             "cache", "scratch"}) {
    EXPECT_TRUE(std::filesystem::is_directory(data_dir() + "/" + folder)) << folder;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() + "/kiv.sqlite"));
  EXPECT_NE(host.stderr_text().find("host-core starting path=" + data_dir()), std::string::npos);
}

// An empty value is not the same as an unset one: the folders appear in the directory the child
// was started in.
TEST_F(Host, EmptyDataDirectoryMeansTheWorkingDirectory) {
  HostOptions opts{{{"YORL_VODE_DATA_DIR", ""}}, {}, tmp.path()};
  HostProcess host(opts);
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "logs"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "plugins/cache/download"));
}

TEST_F(Host, WithoutAUsableDataDirectoryVariableTheHomeFolderIsUsed) {
  // The first value removes the variable, and the second is a byte that is not valid UTF-8. Both
  // must lead to the home folder.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("\xff")}) {
    // A new home in each round, so the second cannot succeed on files left by the first. It
    // replaces the home that HostProcess sets by default.
    TempDir home;
    HostOptions opts{{{"YORL_VODE_DATA_DIR", value}, {"HOME", home.path()}}, {}, {}};
    HostProcess host(opts);
    host.close_stdin();
    EXPECT_EQ(host.wait(), 0);
    EXPECT_TRUE(std::filesystem::is_regular_file(home / ".yorl-work/kiv.sqlite"));
  }
}

TEST_F(Host, DataDirectoryThatIsAFileStopsStartUp) {
  write_all(tmp / "file", "x");
  HostProcess host(with_data_dir(tmp / "file"));
  // wait returns -1 when it has to kill the host, so 1 means that the host gave up by itself.
  EXPECT_EQ(host.wait(), 1);
  const std::string err = host.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_NE(err.find("Not a directory"), std::string::npos) << err;
  EXPECT_EQ(err.find("host-core starting"), std::string::npos) << err;
}

// The schema number 99 must be refused before the start-up record is logged, with the reason on
// stderr.
TEST_F(Host, DatabaseThatCannotBeUsedStopsStartUp) {
  std::filesystem::create_directories(data_dir());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir() + "/kiv.sqlite").c_str(), &db), SQLITE_OK);
  // Setting user_version writes the database file. The handle is closed before the host opens the
  // same file.
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  HostProcess host(with_data_dir(data_dir()));
  EXPECT_EQ(host.wait(), 1);
  const std::string err = host.stderr_text();
  EXPECT_TRUE(err.starts_with("Error: ")) << err;
  EXPECT_EQ(err.find("host-core starting"), std::string::npos) << err;
}

TEST_F(Host, AnOldDatabaseIsArchivedWithItsWarningOnStderrNotOnTheProtocol) {
  std::filesystem::create_directories(data_dir());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((data_dir() + "/kiv.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 5", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  HostProcess host(with_data_dir(data_dir()));
  handshake(host);  // the first stdout line is the answer, not a log line
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  EXPECT_NE(host.stderr_text().find("pre-v7 database archived"), std::string::npos) << host.stderr_text();
  // The copy has v6 in its name even though this database is marked 5.
  EXPECT_TRUE(std::filesystem::is_regular_file(data_dir() + "/kiv.sqlite.v6.bak"));
}

TEST_F(Host, LogFilterAndLevels) {
  HostOptions opts = with_data_dir(data_dir());
  opts.env["YORL_VODE_LOG"] = "warn";
  // HostProcess takes its options by value, so changing opts below does not touch this host. It
  // has also ended before the second one opens the same directory.
  HostProcess quiet(opts);
  quiet.close_stdin();
  EXPECT_EQ(quiet.wait(), 0);
  // Only warnings pass: the start-up record is gone, the missing shortcut hook may remain.
  const std::string quiet_log = quiet.stderr_text();
  EXPECT_EQ(quiet_log.find("host-core starting"), std::string::npos) << quiet_log;
  EXPECT_EQ(quiet_log.find(" info "), std::string::npos) << quiet_log;

  opts.env["YORL_VODE_LOG"] = "no-such-level";  // an invalid filter falls back to info
  HostProcess fallback(opts);
  fallback.close_stdin();
  EXPECT_EQ(fallback.wait(), 0);
  EXPECT_NE(fallback.stderr_text().find("host-core starting"), std::string::npos);
}

TEST_F(Host, ClosedStdoutEndsTheHostWithAWriteFailure) {
  HostProcess host(with_data_dir(data_dir()));
  // With the reading end closed, the host's first answer fails. Its stdin is left open, so the
  // failed write is what ends it and not the end of input.
  host.close_stdout();
  host.send_json(request(1, "app.handshake", {{"protocolVersion", 11}}));
  EXPECT_EQ(host.wait(), 1);
  const std::string err = host.stderr_text();
  // Searched for anywhere in the text, because log records of the start-up may come before it.
  EXPECT_NE(err.find("Error: host stdout write failed: Broken pipe (os error 32)\n"), std::string::npos) << err;
}

TEST_F(Host, OtherRunModesAreDecidedBeforeLogging) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* stderr_start;
  };
  // The tool runner argument counts in any place, here also as the third. With one more letter it
  // is ignored and the host runs as usual, ending with 0 when its input closes.
  const Case cases[] = {
      {{"--internal-tool-runner"}, 1, "internal tool runner failed: "},
      {{"a", "b", "--internal-tool-runner"}, 1, "internal tool runner failed: "},
      {{"--relocate-data", "/old", "/new"}, 1, "Error: "},
      {{"--internal-tool-runnerX"}, 0, ""},  // only the whole argument counts
  };
  for (const auto& c : cases) {
    HostOptions opts = with_data_dir(data_dir());
    opts.args = c.args;
    // The most talkative of the levels used here, so a mode that logged anything before failing
    // would show it.
    opts.env["YORL_VODE_LOG"] = "debug";
    HostProcess host(opts);
    host.close_stdin();
    EXPECT_EQ(host.wait(), c.exit_code) << c.args[0];
    const std::string err = host.stderr_text();
    EXPECT_TRUE(err.starts_with(c.stderr_start)) << err;
    // The ordinary run does log, so the check is limited to the modes that fail.
    if (c.exit_code != 0) {
      EXPECT_EQ(err.find("host-core"), std::string::npos) << err;  // no log record
    }
  }
}

}  // namespace
}  // namespace host::test
