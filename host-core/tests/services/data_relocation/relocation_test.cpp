#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "services/data_relocation/data_relocation.hpp"
#include "stores/db/connection.hpp"
#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"

namespace host::data_relocation {
namespace {

namespace stdfs = std::filesystem;
using test::read_all;
using test::write_all;

class Relocation : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = tmp_ / "old";
    new_ = tmp_ / "new";
    stdfs::create_directories(old_ + "/sessions");
    stdfs::create_directories(new_ + "/sessions");
  }
  Result<Handled> run() {
    const char* argv[] = {"host", "--relocate-data", old_.c_str(), new_.c_str()};
    return run_relocation_mode(4, argv);
  }
  std::string run_error() {
    auto r = run();
    return r ? "" : r.error().chain();
  }
  std::vector<std::string> names(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  test::TempDir tmp_;
  std::string old_, new_;
};

TEST_F(Relocation, OtherArgumentsAreNotHandled) {
  for (std::vector<const char*> args : {std::vector<const char*>{"host"}, {"host", "serve"},
                                        {"host", "x", "--relocate-data", "/a", "/b"}}) {
    auto r = run_relocation_mode(static_cast<int>(args.size()), args.data());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, Handled::no);
  }
}

TEST_F(Relocation, RootsAreChecked) {
  const char* one[] = {"host", "--relocate-data", "/a"};
  EXPECT_EQ(run_relocation_mode(3, one).error().message, kUsage);
  const char* three[] = {"host", "--relocate-data", "/a", "/b", "/c"};
  EXPECT_EQ(run_relocation_mode(5, three).error().message, kUsage);
  const char* relative[] = {"host", "--relocate-data", "old", "/b"};
  EXPECT_EQ(run_relocation_mode(4, relative).error().message, "relocation roots must be absolute");

  const std::string saved_new = new_;
  new_ = tmp_ / "missing";
  EXPECT_EQ(run_error(), "relocation roots must exist");
  write_all(new_, "a file");
  EXPECT_EQ(run_error(), "relocation metadata directory is not a regular directory");
  stdfs::remove(new_);
  stdfs::create_directory_symlink(saved_new, new_);
  EXPECT_EQ(run_error(), "relocation metadata directory is not a regular directory");
  new_ = old_ + "/inner";
  stdfs::create_directories(new_);
  EXPECT_EQ(run_error(), "relocation roots must be disjoint");
  new_ = old_;
  EXPECT_EQ(run_error(), "relocation roots must be disjoint");
  new_ = tmp_ / "old2";  // a sibling that only begins like the old root
  stdfs::create_directories(new_);
  EXPECT_EQ(run_error(), "");
}

TEST_F(Relocation, TranscriptsChangeOnlyTheirMovedLines) {
  const std::string untouched = new_ + "/sessions/a.jsonl";
  const std::string moved = new_ + "/sessions/b.jsonl";
  const std::string text_a = "{\"cwd\":\"/elsewhere\"}\n{ \"x\" : 1 }\n";
  write_all(untouched, text_a);
  write_all(moved, "{ \"keep\" : 1 }\n{\"ref\":\"" + old_ + "/att/f.png\", \"command\":\"ls " + old_ +
                       "\"}\n{\"cut\": \"" + old_);
  ::chmod(moved.c_str(), 0640);
  const auto mode_before = stdfs::status(untouched).permissions();
  struct stat before {};
  ::stat(untouched.c_str(), &before);

  ASSERT_EQ(run_error(), "");
  EXPECT_EQ(read_all(untouched), text_a);
  struct stat after {};
  ::stat(untouched.c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(stdfs::status(untouched).permissions(), mode_before);
  EXPECT_EQ(read_all(moved), "{ \"keep\" : 1 }\n{\"command\":\"ls " + old_ + "\",\"ref\":\"" + new_ +
                                 "/att/f.png\"}\n{\"cut\": \"" + old_);
  struct stat moved_stat {};
  ::stat(moved.c_str(), &moved_stat);
  EXPECT_EQ(moved_stat.st_mode & 0777, 0640u);
  EXPECT_EQ(names(new_ + "/sessions"), (std::vector<std::string>{"a.jsonl", "b.jsonl"}));
  // Running again changes nothing more.
  const std::string once = read_all(moved);
  ASSERT_EQ(run_error(), "");
  EXPECT_EQ(read_all(moved), once);
}

TEST_F(Relocation, ABrokenTranscriptLineStopsTheRunWithoutLeftovers) {
  write_all(new_ + "/sessions/a.jsonl", "{\"path\":\"" + old_ + "/x\"}\n\n{}\n");
  EXPECT_TRUE(run_error().starts_with("parse relocation transcript: ")) << run_error();
  EXPECT_EQ(names(new_ + "/sessions"), (std::vector<std::string>{"a.jsonl"}));
}

TEST_F(Relocation, AFailedWriteLeavesTheFileAsItWasAndNoTemporary) {
  const std::string transcript = new_ + "/sessions/a.jsonl";
  const std::string outbox = new_ + "/session-message-outbox.json";
  const std::string line = "{\"path\":\"" + old_ + "/x\"}\n";
  const std::string doc = "{\"path\":\"" + old_ + "/y\"}";
  for (fs::Op op : {fs::Op::CreateNew, fs::Op::SetMode, fs::Op::Write, fs::Op::Sync, fs::Op::Rename}) {
    for (int nth : {1, 2}) {  // the transcript's step, then the outbox's
      write_all(transcript, line);
      write_all(outbox, doc);
      fs::FaultyFilesystem faulty;
      faulty.fail(op, nth);
      const char* argv[] = {"host", "--relocate-data", old_.c_str(), new_.c_str()};
      ASSERT_FALSE(run_relocation_mode(4, argv, faulty)) << static_cast<int>(op) << " " << nth;
      if (nth == 1) {
        EXPECT_EQ(read_all(transcript), line);
      }
      EXPECT_EQ(read_all(outbox), doc);
      EXPECT_EQ(names(new_ + "/sessions"), (std::vector<std::string>{"a.jsonl"}));
      EXPECT_EQ(names(new_), (std::vector<std::string>{"session-message-outbox.json", "sessions"}));
    }
  }
}

TEST_F(Relocation, DocumentsCapabilitiesAndRegistry) {
  write_all(new_ + "/sessions/s.inflight.json", "{\"scratchDir\":\"" + old_ + "/scratch/s\"}");
  write_all(new_ + "/session-message-outbox.json", "[{\"workspacePath\":\"" + old_ + "/w\"}]");
  stdfs::create_directories(new_ + "/agent-capabilities");
  const std::string key = R"({"kind":"skills","level":"project","id":"a","project_path":")" + old_ + "/p\"}";
  const std::string other = R"({"id":"b","kind":"mcp","level":"global"})";
  write_all(new_ + "/agent-capabilities/skills.json",
            nlohmann::json{{"values", {{key, true}, {other, false}, {"not a key", true}}}}.dump());
  stdfs::create_directories(new_ + "/plugins");
  write_all(new_ + "/plugins/registry.json",
            nlohmann::json::array({{{"source", "installed"}, {"path", old_ + "/plugins/installed/x"}},
                                   {{"source", "dev"}, {"path", old_ + "/dev"}}})
                .dump());

  ASSERT_EQ(run_error(), "");
  EXPECT_EQ(read_all(new_ + "/sessions/s.inflight.json"), "{\"scratchDir\":\"" + new_ + "/scratch/s\"}");
  EXPECT_EQ(read_all(new_ + "/session-message-outbox.json"), "[{\"workspacePath\":\"" + new_ + "/w\"}]");
  const auto skills = nlohmann::json::parse(read_all(new_ + "/agent-capabilities/skills.json"));
  const std::string new_key = R"({"kind":"skills","level":"project","id":"a","project_path":")" + new_ + "/p\"}";
  EXPECT_EQ(skills["values"], (nlohmann::json{{new_key, true}, {other, false}, {"not a key", true}}));
  const auto registry = nlohmann::json::parse(read_all(new_ + "/plugins/registry.json"));
  EXPECT_EQ(registry[0]["path"], new_ + "/plugins/installed/x");
  EXPECT_EQ(registry[1]["path"], old_ + "/dev");
}

TEST_F(Relocation, ConflictsAndWrongKindsStop) {
  stdfs::create_directories(new_ + "/agent-capabilities");
  const std::string moved = R"({"kind":"mcp","level":"project","id":"a","project_path":")" + old_ + "/p\"}";
  const std::string there = R"({"kind":"mcp","level":"project","id":"a","project_path":")" + new_ + "/p\"}";
  write_all(new_ + "/agent-capabilities/mcp.json", nlohmann::json{{"values", {{moved, 1}, {there, 2}}}}.dump());
  EXPECT_EQ(run_error(), "relocated capability identity conflicts with an existing identity");
  write_all(new_ + "/agent-capabilities/mcp.json", R"({"values":[]})");
  EXPECT_EQ(run_error(), "invalid relocation capability metadata");
  stdfs::remove(new_ + "/agent-capabilities/mcp.json");
  stdfs::create_directories(new_ + "/session-message-outbox.json");
  EXPECT_EQ(run_error(), "relocation metadata is not a regular file");
}

TEST_F(Relocation, TheDatabaseMovesInOneTransaction) {
  const std::string db_path = new_ + "/kiv.sqlite";
  {
    auto conn = db::DbConnection::open_file(db_path, new_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE projects (id TEXT, path TEXT UNIQUE);"
        "CREATE TABLE kv (ns TEXT, key TEXT, value_json TEXT, PRIMARY KEY (ns, key));"));
    ASSERT_TRUE(conn->execute("INSERT INTO projects VALUES ('p1', ?1), ('p2', '/else')", old_ + "/proj"));
    ASSERT_TRUE(conn->execute("INSERT INTO kv VALUES ('projectMemory', ?1, '{\"m\":1}')", old_ + "/proj"));
    ASSERT_TRUE(conn->execute("INSERT INTO kv VALUES ('app', 'currentProjectId', ?1)", "\"" + old_ + "/proj\""));
    ASSERT_TRUE(conn->execute("INSERT INTO kv VALUES ('app', 'other', 'null')"));
    ASSERT_TRUE(conn->execute("INSERT INTO kv VALUES ('ui', 'layout', ?1)", "{\"cwd\":\"" + old_ + "\"}"));
  }
  ASSERT_EQ(run_error(), "");
  auto conn = db::DbConnection::open_file(db_path, new_);
  ASSERT_TRUE(conn);
  auto path = conn->query_row("SELECT path FROM projects WHERE id = 'p1'", [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*path, new_ + "/proj");
  auto memory = conn->query_row("SELECT value_json FROM kv WHERE ns = 'projectMemory' AND key = ?1",
                                [](const db::Row& r) { return r.text(0); }, new_ + "/proj");
  ASSERT_TRUE(memory);
  EXPECT_EQ(*memory, "{\"m\":1}");
  auto current = conn->query_row("SELECT value_json FROM kv WHERE key = 'currentProjectId'",
                                 [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*current, "\"" + new_ + "/proj\"");
  auto layout = conn->query_row("SELECT value_json FROM kv WHERE key = 'layout'", [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*layout, "{\"cwd\":\"" + new_ + "/\"}");
  EXPECT_EQ(stdfs::exists(db_path + "-wal") ? stdfs::file_size(db_path + "-wal") : 0u, 0u);
}

TEST_F(Relocation, AFailedDatabaseStepKeepsTheCopiedRows) {
  const std::string db_path = new_ + "/kiv.sqlite";
  {
    auto conn = db::DbConnection::open_file(db_path, new_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE projects (id TEXT, path TEXT UNIQUE);"
                                    "CREATE TABLE kv (ns TEXT, key TEXT, value_json TEXT);"));
    // Two projects that would end up on one folder.
    ASSERT_TRUE(conn->execute("INSERT INTO projects VALUES ('p1', ?1), ('p2', ?2)", old_ + "/proj", new_ + "/proj"));
    ASSERT_TRUE(conn->execute("INSERT INTO kv VALUES ('realtimeVoice', 'x', 'not json')"));
  }
  EXPECT_NE(run_error(), "");
  auto conn = db::DbConnection::open_file(db_path, new_);
  auto path = conn->query_row("SELECT path FROM projects WHERE id = 'p1'", [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*path, old_ + "/proj");
  ASSERT_TRUE(conn->execute("DELETE FROM projects WHERE id = 'p2'"));
  EXPECT_TRUE(run_error().starts_with("parse relocation settings metadata: ")) << run_error();
  path = conn->query_row("SELECT path FROM projects WHERE id = 'p1'", [](const db::Row& r) { return r.text(0); });
  EXPECT_EQ(*path, old_ + "/proj");
}

}  // namespace
}  // namespace host::data_relocation
