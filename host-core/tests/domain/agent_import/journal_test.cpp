/*
 * Tests the import journal: a job is begun, its items and origins are recorded in the database,
 * and an undo later removes what it brought in. Memory documents are written as files under the
 * data directory, and their path and SHA-256 are what the journal needs to find and verify them
 * again. The fixture opens a new database for each test and offers short helpers for starting jobs
 * and adding items. An undo compares each recorded fingerprint with the target's present state, so
 * changed targets are left alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "domain/agent_import/agent_import.hpp"
#include "stores/db/database.hpp"
#include "domain/plugins/install/install.hpp"
#include "domain/sessions/create.hpp"
#include "core/records/json_writer.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::agent_import {
namespace {

using test::TempDir;
namespace fsys = std::filesystem;

records::JobBeginInput job_input(std::string source) {
  records::JobBeginInput in;
  in.sourceId = std::move(source);
  in.adapterVersion = "1";
  in.scanToken = "t";
  in.conflictPolicy = "skip";
  return in;
}

// Without a path, the target file name is derived from the document's name.
records::MemoryDocumentInput doc(std::string name, std::string content, std::optional<std::string> path = {}) {
  records::MemoryDocumentInput d;
  d.name = std::move(name);
  d.content = std::move(content);
  d.relativePath = std::move(path);
  return d;
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory has to exist before the database file can be created in it.
    fsys::create_directories(data());
    db = std::move(*db::repositories::open_database(data() + "/kiv.sqlite", startup_services::owner_open_options()));
  }
  std::string data() const { return dir / "data"; }
  // Each job uses the source "src", the name under which the tests later look up origins.
  std::string begin() {
    return (*begin_job(db, job_input("src")))["id"];
  }
  // The unit is fixed at "memory" while the target kind varies, since it is the target kind that
  // tells an undo what to remove. A failed check here marks the test as failed but leaves only
  // this helper.
  void item(const std::string& job, const std::string& key, std::string kind, std::string target, std::string fp,
            std::string status = "done") {
    records::JobItemInput in;
    in.jobId = job;
    in.itemKey = key;
    in.unit = "memory";
    in.status = status;
    in.targetKind = kind;
    in.targetId = target;
    in.fingerprint = fp;
    ASSERT_TRUE(record_job_item(db, in));
  }
  // Declared before the connection, so it is destroyed after it and the database is closed before
  // its directory goes.
  TempDir dir;
  db::DbConnection db;
};

TEST_F(Journal, ItemsRecountAndTheJobReadsBack) {
  const std::string job = begin();
  item(job, "a", "", "", "");
  item(job, "b", "", "", "", "failed");
  // The result holds a bool: true when the job was found, false for an unknown id. An unknown
  // status is an error instead, and status names are case-sensitive.
  ASSERT_TRUE(*set_job_status(db, job, "running"));
  EXPECT_FALSE(*set_job_status(db, "nope", "running"));
  EXPECT_EQ(set_job_status(db, job, "Done").error().message, "INVALID_PARAMS: unknown status \"Done\"");
  // The first star opens the result, the second the optional job inside it.
  auto got = **get_job(db, job);
  EXPECT_EQ(got["phase"], "reading");
  // The counts come from the recorded items: two in total, one done and one failed.
  EXPECT_EQ(got["totalItems"], 2);
  EXPECT_EQ(got["doneItems"], 1);
  EXPECT_EQ(got["failedItems"], 1);
  // Finishing an unknown job is an error, whereas setting its status merely returns false.
  auto missing = finish_job(db, records::JobFinishInput{"nope", "failed", {}, {}});
  EXPECT_EQ(missing.error().message, "NOT_FOUND: import job");
  EXPECT_EQ(missing.error().code, ErrorCode::import_not_found);
  records::JobBeginInput big = job_input("s");
  big.totalItems = 5001;
  EXPECT_EQ(begin_job(db, big).error().code, ErrorCode::import_limit_exceeded);
}

TEST_F(Journal, OriginsOfOneSourceReadBack) {
  EXPECT_EQ(*list_origins(db, "nobody"), Json::array());
  // The quote in the external id checks that it is escaped once, not twice, when the list is
  // written as JSON.
  ASSERT_TRUE(record_origin(db, {"src", "memory", "x\"1", "memory", "m", "f", begin()}));
  auto rows = list_origins(db, "src");
  ASSERT_TRUE(rows) << rows.error().message;
  EXPECT_EQ(records::to_json_text(*rows), R"([{"externalId":"x\"1","unit":"memory"}])");
}

TEST_F(Journal, MemoryNamesAndPaths) {
  // Only the part after the last slash or backslash is used, and each run of other characters
  // becomes one hyphen. ".md" is added unless present in any letter case, and a name with nothing
  // usable becomes "memory.md".
  struct Case {
    const char* name;
    const char* file;
  } names[] = {{"My Notes!!.txt", "My-Notes-.txt.md"}, {"../secret", "secret.md"}, {"a\\c d", "c-d.md"},
               {"...", "memory.md"}, {"", "memory.md"}, {"Plan.MD", "Plan.MD"}, {"\xc3\xa9\xc3\xa9", "memory.md"}};
  for (const auto& c : names) EXPECT_EQ(memory_file_name(c.name), c.file) << c.name;
  // The full name is limited to 120 characters: 117 letters plus ".md".
  EXPECT_EQ(memory_file_name(std::string(200, 'n')), std::string(117, 'n') + ".md");
  // Unlike names, paths are refused rather than repaired. Reserved device names count only when
  // the whole stem matches, so "con.md" fails but "console.md" and "com0.md" pass. The bytes c2 85
  // are a control character, and nine segments are too deep.
  struct Path {
    std::string path;
    std::string error;  // empty: accepted
  } paths[] = {{"a/b.md", ""},
               {"com0.md", ""},
               {"console.md", ""},
               {"a//b", "INVALID_PARAMS: memory relative path contains traversal"},
               {"a/./b", "INVALID_PARAMS: memory relative path contains traversal"},
               {"/a", "INVALID_PARAMS: memory relative path is unsafe"},
               {"con.md", "INVALID_PARAMS: memory relative path is unsafe"},
               {"a\xc2\x85.md", "INVALID_PARAMS: memory relative path is unsafe"},
               {"x.", "INVALID_PARAMS: memory relative path is unsafe"},
               {"1/2/3/4/5/6/7/8/9", "INVALID_PARAMS: memory relative path is too deep"},
               {"   ", "INVALID_PARAMS: memory relative path is empty or too long"}};
  for (const auto& p : paths) {
    auto r = check_memory_relative_path(p.path);
    EXPECT_EQ(r ? std::string() : r.error().message, p.error) << p.path;
  }
}

TEST_F(Journal, MemoryImportCollidesSkipsAndUndoes) {
  // The second document has the same name but other content, so it gets "-2". The third equals the
  // first and is skipped, not stored again.
  std::vector<records::MemoryDocumentInput> docs{doc("x", "one"), doc("x", "two"), doc("x", "one")};
  auto out = *import_memory_documents(data(), docs);
  EXPECT_EQ(out[0]["relativePath"], "memory/x.md");
  EXPECT_EQ(out[1]["relativePath"], "memory/x-2.md");
  EXPECT_EQ(out[2]["status"], "skipped");
  EXPECT_EQ(out[0]["sha256"], plugins::install::sha256_hex("one"));
  EXPECT_EQ(out[0]["bytes"], 3);
  // No temporary file is left beside the documents.
  std::size_t files = 0;
  for (auto& e : fsys::directory_iterator(data() + "/memory")) files += e.path().filename().string()[0] != '.';
  EXPECT_EQ(files, 2u);

  // The hash proves that the file is still the one imported; an undo needs both values.
  records::MemoryUndoInput undo{"memory/x.md", out[0]["sha256"]};
  EXPECT_TRUE(*undo_memory_document(data(), undo));
  // A file that is already gone gives false, not an error, so an undo can be repeated.
  EXPECT_FALSE(*undo_memory_document(data(), undo));
  test::write_all(data() + "/registry.json", "{}");
  // The hash is correct, so only the path rule can refuse this: the file lies outside the memory
  // folder.
  auto escape = undo_memory_document(data(), {"registry.json", plugins::install::sha256_hex("{}")});
  EXPECT_EQ(escape.error().message, "INVALID_PARAMS: memory relative path escapes its root");
  EXPECT_TRUE(fsys::exists(data() + "/registry.json"));

  fsys::create_directories(dir / "outside");
  fsys::create_directory_symlink(dir / "outside", data() + "/memory/linked");
  // The path text is harmless, but its first folder is a link that leads out of the data
  // directory. The import must stop before creating anything behind it.
  std::vector<records::MemoryDocumentInput> linked{doc("n", "c", "linked/a/b.md")};
  EXPECT_EQ(import_memory_documents(data(), linked).error().message, "INVALID_PARAMS: memory target is a symlink");
  EXPECT_TRUE(fsys::is_empty(dir / "outside"));
}

TEST_F(Journal, UndoRemovesUnchangedTargetsOnly) {
  const std::string job = begin();
  auto note = (*import_memory_documents(data(), {doc("note", "n")}))[0];
  auto s = *sessions::create_session(db, {});
  auto kept = *sessions::create_session(db, {});
  // The fingerprint is taken from the session as it stands, so the undo finds it unchanged. The
  // next item's "stale" can't match, which keeps that session.
  item(job, "s1", "session", s.id, session_fingerprint(s.title, s.updatedAt, s.messageCount));
  item(job, "s2", "session", kept.id, "stale");
  item(job, "m1", "memory", note["relativePath"], note["sha256"]);
  // This kind of target isn't removed here, so it is counted as skipped together with the changed
  // session.
  item(job, "p1", "provider", "x", "f");
  // Points at the same note as "m1" but was never completed, so the undo leaves its status alone
  // and doesn't count it.
  item(job, "w1", "memory", note["relativePath"], note["sha256"], "pending");
  ASSERT_TRUE(record_origin(db, {"src", "memory", "e", "memory", note["relativePath"], note["sha256"], job}));

  agent_capabilities::CapabilityState caps;
  UndoContext ctx{sessions::StoreContext{db, data()}, caps};
  auto out = *undo_job(ctx, job);
  EXPECT_EQ(out["removed"], 2);
  EXPECT_EQ(out["skipped"], 2);
  EXPECT_EQ(out["failed"], 0);
  EXPECT_EQ(out["items"][4]["status"], "pending");
  EXPECT_EQ(out["items"][1]["status"], "undo_skipped");
  EXPECT_FALSE(fsys::exists(data() + "/memory/note.md"));
  // The origin goes with its target, so the same document isn't still listed as imported.
  EXPECT_EQ(*list_origins(db, "src"), Json::array());
  auto after = **get_job(db, job);
  EXPECT_EQ(after["status"], "undone");
  EXPECT_EQ(after["doneItems"], 0);
  // A second undo finds no finished items left and removes nothing; an unknown job likewise gives
  // an empty result, not an error.
  EXPECT_EQ((*undo_job(ctx, job))["removed"], 0);
  EXPECT_EQ((*undo_job(ctx, "nope"))["items"], Json::array());
}

}  // namespace
}  // namespace host::agent_import
