/*
 * Exercises key-value documents, project paths, projects and project memory, mostly against a real
 * SQLite file. A test calls the functions and inspects the tables with raw SQL, or first uses SQL
 * to plant rows in a state it needs, such as an old time stamp or broken JSON. Paths tie the parts
 * together: spellings of one folder are brought to a single form, by which both the project row
 * and its memory are found.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "stores/db/kv.hpp"
#include "stores/db/project_paths.hpp"
#include "stores/db/projects.hpp"
#include "db_test_util.hpp"
#include "support/temp_dir.hpp"

namespace host::db::repositories {
namespace {

using host::test::TempDir;
using nlohmann::json;
using test::exec;
using test::open_ok;
using test::scalar;
using test::text;

// Each test gets a new fixture and with it a new database. Members are destroyed in reverse order,
// so db_ must stay below dir_: the connection then goes before the folder that holds its file.
class Repo : public ::testing::Test {
 protected:
  void SetUp() override { db_ = open_ok(dir_ / "kiv.sqlite"); }
  TempDir dir_;
  DbConnection db_;
};

// ---- key-value documents ----

TEST_F(Repo, KvKeepsOneDocumentPerNamespaceAndKey) {
  // A missing key is a success that holds nullopt, not a failure.
  EXPECT_EQ(kv_get(db_, "app", "missing").value(), std::nullopt);
  ASSERT_TRUE(kv_put(db_, "app", "k", json{{"b", 1}, {"a", "x"}}));
  ASSERT_TRUE(kv_put(db_, "other", "k", json::array({1, 2})));
  // Sets the stamp back to 1 so that the check for updated_at > 1 can't depend on how fast the
  // clock moves.
  exec(db_, "UPDATE kv SET updated_at = 1 WHERE ns = 'app';");
  ASSERT_TRUE(kv_put(db_, "app", "k", json{{"z", true}}));
  // The second put replaces the whole document: members a and b are gone, not merged. The row
  // count stays at 2, one for each namespace.
  EXPECT_EQ(text(db_, "SELECT value_json FROM kv WHERE ns = 'app'"), "{\"z\":true}");
  EXPECT_EQ(scalar(db_, "SELECT updated_at > 1 FROM kv WHERE ns = 'app'"), 1);
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM kv"), 2);
  EXPECT_EQ(kv_get(db_, "other", "k").value(), json::array({1, 2}));
  EXPECT_EQ(kv_get(db_, "APP", "k").value(), std::nullopt);

  ASSERT_TRUE(kv_delete(db_, "app", "k"));
  ASSERT_TRUE(kv_delete(db_, "app", "never"));
  EXPECT_EQ(kv_get(db_, "app", "k").value(), std::nullopt);
  EXPECT_EQ(kv_get(db_, "other", "k").value(), json::array({1, 2}));
}

TEST_F(Repo, KvStoresCompactSortedText) {
  // Keys are sorted at every level, blanks between tokens go, and the escaped letter is stored as
  // its two UTF-8 bytes.
  ASSERT_TRUE(kv_put(db_, "app", "k", json::parse(R"({ "b": [1, 2.5], "a": {"d": null, "c": "\u00e9"} })")));
  EXPECT_EQ(text(db_, "SELECT value_json FROM kv"), "{\"a\":{\"c\":\"\xc3\xa9\",\"d\":null},\"b\":[1,2.5]}");
}

TEST_F(Repo, KvRowThatIsNoJsonFailsAndStaysAsItWas) {
  exec(db_, "INSERT INTO kv VALUES ('app', 'broken', '{oops', 7);");
  // The error points at column 2, the letter right after the brace. A failed read neither repairs
  // nor removes the row, so the broken text and its stamp 7 are still there afterwards.
  auto got = kv_get(db_, "app", "broken");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message, "key must be a string at line 1 column 2");
  EXPECT_EQ(text(db_, "SELECT value_json || updated_at FROM kv"), "{oops7");
}

TEST_F(Repo, AppSettingsNeverShowTheRetiredMember) {
  exec(db_, "INSERT INTO kv VALUES ('app', 'app', '{\"planApprovalPermissionMode\":\"ask\",\"theme\":\"dark\"}', 1),"
            "('app', 'other', '{\"planApprovalPermissionMode\":\"ask\"}', 1);");
  // Only the document under the key "app" is filtered, and only in the value returned: the stored
  // row keeps the member until the next put. The key "other" shows it unchanged.
  EXPECT_EQ(get_app_document(db_, "app").value(), json({{"theme", "dark"}}));
  EXPECT_EQ(text(db_, "SELECT value_json FROM kv WHERE key = 'app'"),
            "{\"planApprovalPermissionMode\":\"ask\",\"theme\":\"dark\"}");
  EXPECT_EQ(get_app_document(db_, "other").value(), json({{"planApprovalPermissionMode", "ask"}}));

  const json doc = {{"planApprovalPermissionMode", "auto"}, {"theme", "light"}};
  ASSERT_TRUE(put_app_document(db_, "app", doc));
  EXPECT_EQ(text(db_, "SELECT value_json FROM kv WHERE key = 'app'"), "{\"theme\":\"light\"}");
  EXPECT_TRUE(doc.contains("planApprovalPermissionMode"));
  ASSERT_TRUE(put_app_document(db_, "other", doc));
  EXPECT_EQ(text(db_, "SELECT value_json FROM kv WHERE key = 'other'"),
            "{\"planApprovalPermissionMode\":\"auto\",\"theme\":\"light\"}");
  // Only an object member is dropped; the same word as an array element stays.
  ASSERT_TRUE(put_app_document(db_, "app", json::array({"planApprovalPermissionMode"})));
  EXPECT_EQ(text(db_, "SELECT value_json FROM kv WHERE key = 'app'"), "[\"planApprovalPermissionMode\"]");
}

// ---- project paths ----

struct PathCase {
  const char* input;
  const char* cleaned;  // nullptr: none
};

TEST(ProjectPaths, TextualRules) {
  // White space around the path goes, backslashes become slashes and trailing slashes are dropped,
  // except where that would destroy a root: "C:\" gives "C:/" and "//" gives "/". The "//?/"
  // prefix is removed only before a drive followed by a slash; "//?/C:" and the UNC form keep it.
  const PathCase cases[] = {
      {"  C:\\Vode\\Repo\\  ", "C:/Vode/Repo"},
      {"C:\\", "C:/"},
      {"C:/vode///", "C:/vode"},
      {"/", "/"},
      {"//", "/"},
      {"a/", "a"},
      {"//?/C:/vode", "C:/vode"},
      {"\\\\?\\C:\\vode", "C:/vode"},
      {"//?/UNC/server/share/", "//?/UNC/server/share"},
      {"//?/C:", "//?/C:"},
      {"vode\\sub\\", "vode/sub"},
      {"\xe3\x80\x80/tmp/x\xc2\xa0", "/tmp/x"},  // ideographic and no-break spaces are white space
      {"", nullptr},
      {" \t\n", nullptr},
  };
  for (const auto& c : cases) {
    auto got = clean_project_path(c.input);
    // The branch is needed because a std::string can't be built from a null pointer.
    if (c.cleaned) {
      EXPECT_EQ(got, std::optional<std::string>(c.cleaned)) << c.input;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.input;
    }
  }
}

TEST(ProjectPaths, ExistingFoldersResolveToTheirCanonicalForm) {
  TempDir dir;
  std::filesystem::create_directories(dir / "Real/Repo");
  std::filesystem::create_directory_symlink(dir / "Real", dir / "link");
  // The link resolves to its target, and "." and ".." vanish. The expected value is built on the
  // temp folder's own path, so that path must already be canonical.
  EXPECT_EQ(normalize_project_path(dir / "link/./Repo/../Repo/"), dir / "Real/Repo");
  // A folder that does not exist can't be resolved and gets only the textual cleaning.
  EXPECT_EQ(normalize_project_path(dir / "missing\\sub\\"), dir / "missing/sub");
  EXPECT_EQ(normalize_project_path("   "), std::nullopt);
}

// ---- projects ----

TEST_F(Repo, SameFolderInTwoSpellingsIsOneProject) {
  const auto folder = dir_ / "Repo";
  std::filesystem::create_directory(folder);
  auto a = create_project(db_, folder, false);
  // The leading blank and trailing slash are cleaned off before the row is matched, so both calls
  // give the same id.
  auto b = create_project(db_, " " + folder + "/", false);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  auto rec = get_project(db_, *a).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path, folder);
  EXPECT_EQ(rec->name, "Repo");
  EXPECT_EQ(rec->created_at, rec->last_opened_at);
  EXPECT_EQ(get_project_path(db_, *a).value(), folder);
  EXPECT_EQ(get_project(db_, 999).value(), std::nullopt);
  // For a blank path upsert_project succeeds without an id, while create_project fails.
  EXPECT_EQ(upsert_project(db_, "  ", true).value(), std::nullopt);
  auto blank = create_project(db_, "", true);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().message, "project path must not be blank");
}

TEST_F(Repo, OnlyAnOpeningMovesLastOpened) {
  auto id = create_project(db_, "/nowhere/p", false).value();
  // The planted name, pin and time differ from those of a new row, so a column that an upsert
  // overwrote would show.
  exec(db_, "UPDATE projects SET last_opened_at = 5, pinned = 1, name = 'kept';");
  ASSERT_TRUE(upsert_project(db_, "/nowhere/p", false));
  EXPECT_EQ(scalar(db_, "SELECT last_opened_at FROM projects"), 5);
  ASSERT_TRUE(upsert_project(db_, "/nowhere/p", true));
  EXPECT_GT(scalar(db_, "SELECT last_opened_at FROM projects"), 5);
  // Joins the name, the pin and the id comparison: "kept", 1 and 1 give "kept11", so both upserts
  // left all three alone.
  EXPECT_EQ(text(db_, "SELECT name || pinned || (id = " + std::to_string(id) + ") FROM projects"), "kept11");
}

TEST_F(Repo, NamesComeFromTheLastComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:/", "workspace"}, {"/", "workspace"}, {"/a/..", "workspace"}, {"/a/b", "b"}, {"C:/x/y", "y"},
      {"rel", "rel"}};
  for (auto [path, name] : cases) EXPECT_EQ(project_name_for(path), name) << path;
}

TEST_F(Repo, ListingOrdersPinnedThenRecentThenNameWithoutCase) {
  exec(db_, "INSERT INTO projects (path, name, pinned, created_at, last_opened_at) VALUES "
            "('/b', 'beta', 0, 1, 10), ('/a', 'Alpha', 0, 1, 10), ('/c', 'gamma', 0, 1, 20), ('/p', 'pinned', 1, 1, 1);");
  auto list = list_projects(db_).value();
  std::string order;
  for (const auto& p : list) order += p.name + " ";
  EXPECT_EQ(order, "pinned gamma Alpha beta ");
}

TEST_F(Repo, DeletingAndSessionsByPath) {
  auto id = create_project(db_, "/nowhere/q", false).value();
  exec(db_, "INSERT INTO sessions (id, project_id, deleted_at, created_at, updated_at) VALUES ('s1', " +
                std::to_string(id) + ", NULL, 1, 1), ('s2', " + std::to_string(id) + ", 9, 1, 1), ('s3', NULL, NULL, 1, 1);");
  // s2 is listed although its deleted_at is set; s3 has no project and is left out. The ids are
  // sorted so that the test does not rest on the order returned.
  auto ids = list_project_session_ids(db_, "/nowhere/q/").value();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(delete_project_by_path(db_, "/nowhere/none").value(), false);
  EXPECT_EQ(delete_project_by_path(db_, "/nowhere/q").value(), true);
  // Deleting the project keeps its sessions and clears their project_id: s1 and s2 join s3, which
  // makes 3.
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM sessions WHERE project_id IS NULL"), 3);
}

// ---- project memory ----

TEST_F(Repo, MemoryOfAProjectWithoutOneIsEmpty) {
  auto m = get_project_memory(db_, "/nowhere/m").value();
  EXPECT_EQ(m.content, "");
  EXPECT_FALSE(m.entries.has_value());
  EXPECT_EQ(m.updated_at, 0);
}

TEST_F(Repo, EntriesAreTrimmedJoinedAndReplacedByPlainContent) {
  const json entries = json::parse(R"([{"id":" a ","title":" Build ","content":"  run tests "},
                                       {"id":"b","title":"x","content":"   "},
                                       {"id":"c","content":"untitled"}])");
  auto written = set_project_memory_entries(db_, "/nowhere/m", entries).value();
  // Ids, titles and contents are trimmed, and entry b is dropped because its content is blank.
  // Entry a becomes "## Build", an empty line and its text; c has no title and so no heading. An
  // empty line also separates the two entries.
  EXPECT_EQ(written.content, "## Build\n\nrun tests\n\nuntitled");
  ASSERT_TRUE(written.entries.has_value());
  EXPECT_EQ(*written.entries, (std::vector<MemoryEntry>{{"a", "Build", "run tests"}, {"c", "", "untitled"}}));
  // Writing memory for an unknown path also creates its project row.
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM projects WHERE path = '/nowhere/m'"), 1);

  auto read = get_project_memory(db_, "/nowhere/m/").value();
  EXPECT_EQ(read.content, written.content);
  EXPECT_EQ(read.entries, written.entries);
  EXPECT_EQ(read.updated_at, written.updated_at);
  EXPECT_EQ(text(db_, "SELECT json_extract(value_json, '$.format') FROM kv WHERE ns = 'projectMemory'"),
            "entries-v1");

  // Plain content replaces the entries as well, so a later read can't return entries that no
  // longer match the text.
  ASSERT_TRUE(set_project_memory(db_, "/nowhere/m", "plain"));
  auto plain = get_project_memory(db_, "/nowhere/m").value();
  EXPECT_EQ(plain.content, "plain");
  EXPECT_FALSE(plain.entries.has_value());

  ASSERT_TRUE(delete_project_memory(db_, "/nowhere/m"));
  EXPECT_EQ(get_project_memory(db_, "/nowhere/m").value().content, "");
}

TEST_F(Repo, MemoryLimitIsExactly32768Bytes) {
  // The limit is inclusive. The refused write of 32769 bytes leaves the earlier 32768 in place.
  EXPECT_TRUE(set_project_memory(db_, "/nowhere/m", std::string(32768, 'x')).has_value());
  auto over = set_project_memory(db_, "/nowhere/m", std::string(32769, 'x'));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message, "project memory exceeds 32768 bytes");
  EXPECT_EQ(get_project_memory(db_, "/nowhere/m").value().content.size(), 32768u);

  // Entries are measured too, and the refusal comes before the project row is created, so none is
  // left behind.
  auto joined = set_project_memory_entries(db_, "/nowhere/n", json::array({{{"id", "a"}, {"content", std::string(32769, 'y')}}}));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM projects WHERE path = '/nowhere/n'"), 0);
}

TEST_F(Repo, BadEntriesAreRefusedBeforeAnythingIsWritten) {
  // An id must be a string that isn't blank: the number 7 is not converted, and an element that is
  // no object gets the same message. Neither a memory document nor a project row may remain after
  // a refusal.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"a"})", "project memory entries must be an array"},
      {R"([{"id":"  ","content":"x"}])", "project memory entry id required"},
      {R"([{"content":"x"}])", "project memory entry id required"},
      {R"([{"id":7,"content":"x"}])", "project memory entry id required"},
      {R"(["text"])", "project memory entry id required"},
  };
  for (auto [input, message] : cases) {
    auto got = set_project_memory_entries(db_, "/nowhere/e", json::parse(input));
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().message, message) << input;
  }
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM kv WHERE ns = 'projectMemory'"), 0);
  EXPECT_EQ(scalar(db_, "SELECT COUNT(*) FROM projects"), 0);
}

TEST_F(Repo, StoredMemoryIsReadLeniently) {
  // Members of the wrong type fall back to their defaults without failing the read. An updatedAt
  // of 1.5, or one too large for a signed 64-bit integer, gives 0, while -4 is kept. One
  // incomplete entry, such as b here, discards the whole entries list but leaves the content.
  const std::pair<const char*, const char*> cases[] = {
      // document, expected "content|entries?|updatedAt"
      {R"({"content":5,"updatedAt":1.5})", "|no|0"},
      {R"({"content":"c","updatedAt":18446744073709551615})", "c|no|0"},
      {R"({"content":"c","updatedAt":-4,"entries":[{"id":"a","title":"t","content":"x"},{"id":"b"}]})", "c|no|-4"},
      {R"({"content":"c","updatedAt":9,"entries":[{"id":"a","title":"t","content":"x"}]})", "c|yes|9"},
      {R"([1,2])", "|no|0"},
  };
  for (auto [doc, expected] : cases) {
    // The row is planted directly because the setters would not write such documents. The table is
    // emptied first, since each case uses the same namespace and key.
    exec(db_, "DELETE FROM kv; INSERT INTO kv VALUES ('projectMemory', '/nowhere/r', '" + std::string(doc) + "', 1);");
    auto m = get_project_memory(db_, "/nowhere/r").value();
    EXPECT_EQ(m.content + "|" + (m.entries ? "yes" : "no") + "|" + std::to_string(m.updated_at), expected) << doc;
  }
}

}  // namespace
}  // namespace host::db::repositories
