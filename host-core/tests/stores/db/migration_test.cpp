/*
 * Builds databases at older schema versions, opens them, and checks that they arrive at version 35
 * with the shape of a freshly made file. The old file comes from make_database_at, is opened
 * through open_ok or repositories::open_database, and is then inspected on a plain connection from
 * raw. Failures come from SQL planted in the old file or from a FaultyFilesystem, and the version
 * found afterwards shows whether the step took hold. Other tests call the backup and archive
 * functions directly, and check which files stand beside the database.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "stores/db/database.hpp"
#include "stores/db/migrations.hpp"
#include "fixtures.hpp"
#include "core/fs/faulty_fs.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::db {
namespace {

using host::test::TempDir;
using test::make_database_at;
using test::open_ok;
using test::raw;
using test::scalar;

namespace fsys = std::filesystem;

// The top-level items of a CREATE TABLE text (column definitions and table constraints), each
// as written: ADD COLUMN appends its definition's text, so a column a step adds reads the same
// as the fresh one only when the step's definition is the fresh schema's.
std::set<std::string> table_items(const std::string& sql) {
  // Cuts at commas that lie outside quotes and nested parentheses. "CREATE TABLE t (a INT, b TEXT
  // DEFAULT ',', CHECK (a IN (1,2))) WITHOUT ROWID" gives "a INT", "b TEXT DEFAULT ','", "CHECK (a
  // IN (1,2))" and "<after> WITHOUT ROWID". The set drops the order, so a column appended at the
  // end of a migrated table still equals one declared in the middle of the fresh one.
  std::set<std::string> out;
  const auto open = sql.find('(');
  const auto close = sql.rfind(')');
  // Text without a parenthesised list, the empty text included, is compared whole as a single
  // item.
  if (open == std::string::npos || close == std::string::npos) return {sql};
  int depth = 0;
  char quote = 0;
  std::string item;
  auto flush = [&] {
    const auto b = item.find_first_not_of(" \t\n");
    const auto e = item.find_last_not_of(" \t\n");
    // An item of nothing but blanks yields npos and is dropped instead of reaching substr.
    if (b != std::string::npos) out.insert(item.substr(b, e - b + 1));
    item.clear();
  };
  for (std::size_t i = open + 1; i < close; ++i) {
    const char c = sql[i];
    if (quote) {
      // A doubled quote inside a literal closes it here and reopens it at the next character, so a
      // comma further along in the literal is still protected.
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      flush();
      continue;
    }
    // Quotes and nested parentheses are kept as part of the item; the separating comma has already
    // left through continue.
    item += c;
  }
  // The last item has no comma after it, so it has to be flushed here.
  flush();
  out.insert("<after>" + sql.substr(close + 1));  // WITHOUT ROWID and the like
  return out;
}

// Table -> its column definitions and constraints; every index and trigger by its text: the
// schema a migration must reach.
std::map<std::string, std::set<std::string>> shape(DbConnection& db) {
  // Automatic indexes carry names beginning with sqlite_ and are filtered out by the query. The
  // angle brackets in keys such as "<index>" keep these groups apart from the entries keyed by
  // table name.
  std::map<std::string, std::set<std::string>> out;
  auto rows = db.query_all(
      "SELECT type, name, COALESCE(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'",
      [](const Row& r) { return std::tuple(r.text(0), r.text(1), r.text(2)); });
  EXPECT_TRUE(rows.has_value());
  if (!rows) return out;
  for (const auto& [type, name, sql] : *rows) {
    if (type == "table")
      out[name] = table_items(sql);
    else
      out["<" + type + ">"].insert(sql.empty() ? name : sql);
  }
  return out;
}

// Matches ".bak" anywhere in the name, so a leftover "kiv.sqlite.v34.bak.tmp" would also be
// returned and would upset a comparison with the expected set.
std::set<std::string> backups_in(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fsys::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.find(".bak") != std::string::npos) out.insert(name);
  }
  return out;
}

// One starting version and the exact set of backups expected after climbing from it to 35.
struct LadderCase {
  int from;
  std::vector<int> backups;  // versions whose backup the climb leaves
};

// Both ends are included: range(15, 34) holds 20 versions, and the result is empty when a is
// greater than b.
std::vector<int> range(int a, int b) {
  std::vector<int> v;
  for (int i = a; i <= b; ++i) v.push_back(i);
  return v;
}

std::vector<int> concat(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Ladder : public ::testing::TestWithParam<LadderCase> {};

// The fresh file serves as the reference, so a schema change without a matching migration step, or
// the reverse, shows up as a difference in shape.
TEST_P(Ladder, ClimbsToTheFreshShapeLeavingVerifiedBackups) {
  TempDir dir;
  const auto fresh_path = dir / "fresh/kiv.sqlite";
  const auto path = dir / "old/kiv.sqlite";
  { open_ok(fresh_path); }
  make_database_at(path, GetParam().from);
  { open_ok(path); }

  // Both files were closed at the end of their blocks above, so these connections read what was
  // really stored.
  auto fresh = raw(fresh_path);
  auto migrated = raw(path);
  EXPECT_EQ(scalar(migrated, "PRAGMA user_version"), 35);
  EXPECT_EQ(shape(migrated), shape(fresh));

  // The whole set is compared, so a surplus backup fails the test just as a missing one does.
  std::set<std::string> expected;
  for (int v : GetParam().backups) expected.insert("kiv.sqlite.v" + std::to_string(v) + ".bak");
  EXPECT_EQ(backups_in(dir / "old"), expected);
  for (int v : GetParam().backups) {
    // A backup must be a usable database still at the version before its step, not merely a file
    // with the right name.
    auto copy = raw(dir / ("old/kiv.sqlite.v" + std::to_string(v) + ".bak"));
    EXPECT_EQ(scalar(copy, "PRAGMA user_version"), v);
    EXPECT_EQ(test::text(copy, "PRAGMA integrity_check"), "ok");
  }
  for (auto& e : fsys::directory_iterator(dir / "old")) {
    EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
  }
}

// A start at 7 leaves backups 7 and 8 and then 15 to 34, 22 in all. Starts at 8, 9, 12 and 14
// leave one backup at their own version and the next at 15, so that stretch is climbed in one go.
// From 15 on there is one backup for each version passed.
INSTANTIATE_TEST_SUITE_P(
    FromVersion, Ladder,
    ::testing::Values(LadderCase{7, concat({7, 8}, range(15, 34))}, LadderCase{8, concat({8}, range(15, 34))},
                      LadderCase{9, concat({9}, range(15, 34))}, LadderCase{12, concat({12}, range(15, 34))},
                      LadderCase{14, concat({14}, range(15, 34))}, LadderCase{15, range(15, 34)},
                      LadderCase{18, range(18, 34)}, LadderCase{22, range(22, 34)}, LadderCase{27, range(27, 34)},
                      LadderCase{30, range(30, 34)}, LadderCase{34, {34}}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must
      // differ, hence "v7", "v8" and so on.
      std::string name = "v";
      name += std::to_string(info.param.from);
      return name;
    });

TEST(Ladder, FailedStepKeepsItsVersionAndBackupAndRunsAgainNextTime) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  // With plan_approvals renamed away, the step from 34 to 35 finds no table to alter and fails
  // after its backup has been made.
  make_database_at(path, 34, {{34, "ALTER TABLE plan_approvals RENAME TO parked_approvals;"}});

  auto failed = repositories::open_database(path, startup_services::owner_open_options());
  ASSERT_FALSE(failed.has_value());
  const auto backup = dir / "kiv.sqlite.v34.bak";
  // The message holds the outer context alone; chain() adds the SQLite cause behind a colon.
  EXPECT_EQ(failed.error().message, "apply schema v34 to v35 migration; backup " + backup + " remains");
  EXPECT_EQ(failed.error().chain(), failed.error().message + ": no such table: plan_approvals");
  {
    auto db = raw(path);
    EXPECT_EQ(scalar(db, "PRAGMA user_version"), 34);
    // Putting the name back removes the obstacle, so the next open can repeat the step from
    // version 34.
    test::exec(db, "ALTER TABLE parked_approvals RENAME TO plan_approvals;");
  }
  {
    auto copy = raw(backup);
    EXPECT_EQ(scalar(copy, "PRAGMA user_version"), 34);
  }
  auto db = open_ok(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 35);
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM pragma_table_info('plan_approvals') WHERE name = 'target_mode'"), 1);
}

TEST(Ladder, FailedCatchUpLeavesNoneOfItsChanges) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  // A view in the place of a table the step indexes stops it after the a2a tables were dropped.
  make_database_at(path, 12, {{12, "CREATE VIEW session_import_origins AS SELECT 1 AS plugin_id;"}});
  auto failed = repositories::open_database(path, startup_services::owner_open_options());
  ASSERT_FALSE(failed.has_value());
  // The chain is SQLite's bare text here, without the "apply schema" prefix that the failures of
  // the v34 and v7 steps carry.
  EXPECT_EQ(failed.error().chain(), "views may not be indexed");
  auto db = raw(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 12);
  // The four a2a entries are back because the drops were undone together with the rest of the
  // step.
  EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'a2a_%'"), 4);
}

TEST(Ladder, FailureOfTheV7StepCarriesTheLadderText) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  // The mode 'Chat' is none of the three accepted values, so the step refuses the row and names
  // the session in its error.
  make_database_at(path, 7, {{7, "INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('s1', 'Chat', 1, 1);"}});
  auto failed = repositories::open_database(path, startup_services::owner_open_options());
  ASSERT_FALSE(failed.has_value());
  // The division binds tighter than the plus signs, so the backup path is built first and then
  // joined to the text.
  EXPECT_EQ(failed.error().chain(), "apply schema v7 to v8 migration; backup " + dir / "kiv.sqlite.v7.bak" +
                                        " remains: session 's1' has invalid mode 'Chat'; expected 'agent', 'plan' or "
                                        "'goal'");
  auto db = raw(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 7);
}

// ---- the backup procedure ----

struct BackupFault {
  // Becomes the test's name, so it has to be a valid identifier part.
  const char* name;
  fs::Op op;
  // Which call of that operation fails, counted from 1.
  int nth;
  bool stale_tmp;       // a leftover .tmp before the attempt
  bool earlier_backup;  // an earlier backup of the same version
  const char* context;  // start of the error text; {T} temporary, {B} backup, {P} database
  // Whether a .tmp file is expected to exist after the failed open.
  bool tmp_remains;
};

// Expands the placeholders in one pass, leaving other characters as they are. With b "/x/k.bak",
// "remove {T}" becomes "remove /x/k.bak.tmp".
std::string fill(const std::string& text, const std::string& p, const std::string& b) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view rest(text.data() + i, text.size() - i);
    if (rest.starts_with("{T}")) {
      out += b + ".tmp";
    } else if (rest.starts_with("{B}")) {
      out += b;
    } else if (rest.starts_with("{P}")) {
      out += p;
    } else {
      out += text[i];
      continue;
    }
    // A placeholder is three characters long: two are skipped here and the third by the loop.
    i += 2;
  }
  return out;
}

class BackupFaults : public ::testing::TestWithParam<BackupFault> {};

// Whichever file operation fails, the database must still be at version 34 and an earlier backup
// must keep its content.
TEST_P(BackupFaults, FailureStopsTheOpenBeforeAnyChange) {
  const auto& c = GetParam();
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  const auto backup = dir / "kiv.sqlite.v34.bak";
  // Starting at 34 leaves one step and therefore one backup, which makes the counted operations
  // predictable.
  make_database_at(path, 34);
  if (c.stale_tmp) host::test::write_all(backup + ".tmp", "stale");
  if (c.earlier_backup) host::test::write_all(backup, "earlier");

  fs::FaultyFilesystem faulty;
  faulty.fail(c.op, c.nth);
  OpenOptions options = startup_services::owner_open_options();
  options.fs = &faulty;
  auto failed = repositories::open_database(path, options);
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 tests for a prefix, so the cause after the context may vary.
  EXPECT_EQ(failed.error().message.rfind(fill(c.context, path, backup), 0), 0u) << failed.error().chain();
  EXPECT_EQ(fsys::exists(backup + ".tmp"), c.tmp_remains);
  if (c.earlier_backup) {
    EXPECT_EQ(host::test::read_all(backup), "earlier");
  }
  auto db = raw(path);
  EXPECT_EQ(scalar(db, "PRAGMA user_version"), 34);
}

// Both Unlink cases fail the first removal. With a stale .tmp present that is the stale file,
// which stays; without one it is the earlier backup, and the .tmp that remains is the new copy. In
// the other cases no .tmp is left.
INSTANTIATE_TEST_SUITE_P(
    Faults, BackupFaults,
    ::testing::Values(
        BackupFault{"OpenCopy", fs::Op::OpenWrite, 1, false, false,
                    "copy schema v34 database {P} to temporary backup {T}", false},
        BackupFault{"ReadLive", fs::Op::Read, 1, false, false, "copy schema v34 database {P} to temporary backup {T}",
                    false},
        BackupFault{"WriteCopy", fs::Op::Write, 1, false, true, "copy schema v34 database {P} to temporary backup {T}",
                    false},
        BackupFault{"SyncCopy", fs::Op::Sync, 1, false, false, "copy schema v34 database {P} to temporary backup {T}",
                    false},
        BackupFault{"StaleTmp", fs::Op::Unlink, 1, true, false, "remove stale migration backup {T}", true},
        BackupFault{"EarlierBackup", fs::Op::Unlink, 1, false, true, "replace existing migration backup {B}", true},
        BackupFault{"Install", fs::Op::Rename, 1, false, false, "install migration backup {B} from {T}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Backup, StaleCopyAndEarlierBackupAreReplaced) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  const auto backup = dir / "kiv.sqlite.v34.bak";
  make_database_at(path, 34);
  host::test::write_all(backup + ".tmp", "stale");
  host::test::write_all(backup, "earlier");
  { open_ok(path); }
  EXPECT_FALSE(fsys::exists(backup + ".tmp"));
  // The planted text "earlier" is no database, so reading version 34 from this file proves it was
  // replaced.
  auto copy = raw(backup);
  EXPECT_EQ(scalar(copy, "PRAGMA user_version"), 34);
}

TEST(Backup, CopyAtAnotherVersionIsRefusedAndNothingInstalled) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  make_database_at(path, 34);
  auto db = raw(path);
  // The database is at 34 while 33 is claimed. The copy's own version is compared before the
  // rename, so the temporary file goes away and no backup appears under the final name.
  auto made = migrations::backup_before_migration(db, path, 33, fs::real());
  ASSERT_FALSE(made.has_value());
  const auto tmp = dir / "kiv.sqlite.v33.bak.tmp";
  EXPECT_EQ(made.error().chain(), "migration backup " + tmp + " has schema version 34, expected 33");
  EXPECT_FALSE(fsys::exists(tmp));
  EXPECT_FALSE(fsys::exists(dir / "kiv.sqlite.v33.bak"));
}

// The extension gives way to ".sqlite" before the version is added, and a missing one is supplied.
// The dot in the folder "/d.x" must not be taken for the start of an extension.
TEST(Backup, NamesFollowTheDatabaseExtension) {
  EXPECT_EQ(migrations::backup_path_for("/d/kiv.sqlite", 7), "/d/kiv.sqlite.v7.bak");
  EXPECT_EQ(migrations::backup_path_for("/d/store.db", 20), "/d/store.sqlite.v20.bak");
  EXPECT_EQ(migrations::backup_path_for("/d.x/kiv", 9), "/d.x/kiv.sqlite.v9.bak");
}

// ---- files too old to migrate ----

TEST(Archive, PreV7FilesAreSetAsideAndANewFileStarts) {
  // All six versions archive to the same v6 name, so each round uses a folder of its own.
  for (int v = 1; v <= 6; ++v) {
    TempDir dir;
    const auto path = dir / "kiv.sqlite";
    const auto archive = dir / "kiv.sqlite.v6.bak";
    host::test::write_all(archive, "an earlier archive");
    {
      auto db = raw(path);
      // The marker row holds the version number, so the archive can later be recognised as the
      // file made in this round.
      test::exec(db, "PRAGMA journal_mode = WAL; CREATE TABLE old_marker (x); INSERT INTO old_marker VALUES (" +
                         std::to_string(v) + "); PRAGMA user_version = " + std::to_string(v) + ";");
    }
    {
      auto db = open_ok(path);
      EXPECT_EQ(scalar(db, "PRAGMA user_version"), 35) << v;
      EXPECT_EQ(scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'old_marker'"), 0);
    }
    auto old = raw(archive);
    EXPECT_EQ(scalar(old, "SELECT x FROM old_marker"), v);
  }
}

// The false argument stands for a log not yet merged into the database. SQLite looks for the log
// at the database name plus "-wal", so it must move along, and a stale log at the archive's name
// must not end up paired with the new archive.
TEST(Archive, UnmergedLogTravelsWithTheArchive) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  host::test::write_all(path, "db");
  host::test::write_all(path + "-wal", "log");
  host::test::write_all(path + "-shm", "shm");
  host::test::write_all(dir / "kiv.sqlite.v6.bak-wal", "stale log of an earlier archive");
  ASSERT_TRUE(migrations::archive_pre_v7_database(path, 3, false, fs::real()));
  EXPECT_EQ(host::test::read_all(dir / "kiv.sqlite.v6.bak"), "db");
  EXPECT_EQ(host::test::read_all(dir / "kiv.sqlite.v6.bak-wal"), "log");
  EXPECT_EQ(host::test::read_all(dir / "kiv.sqlite.v6.bak-shm"), "shm");
  EXPECT_FALSE(fsys::exists(path));
  EXPECT_FALSE(fsys::exists(path + "-wal"));
}

// With the log merged, the side files hold nothing worth keeping and are deleted rather than
// moved. No -wal file exists here, and its absence must not count as an error.
TEST(Archive, MergedLogIsRemovedAndMissingSideFilesAreNoFailure) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  host::test::write_all(path, "db");
  host::test::write_all(path + "-shm", "shm");
  ASSERT_TRUE(migrations::archive_pre_v7_database(path, 6, true, fs::real()));
  EXPECT_FALSE(fsys::exists(path + "-shm"));
  EXPECT_FALSE(fsys::exists(dir / "kiv.sqlite.v6.bak-shm"));
}

// A failed rename must report both paths and leave the original readable under its old name.
TEST(Archive, FailedRenameLeavesTheFileInPlace) {
  TempDir dir;
  const auto path = dir / "kiv.sqlite";
  host::test::write_all(path, "db");
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::Rename);
  auto st = migrations::archive_pre_v7_database(path, 2, true, faulty);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "archive " + path + " -> " + dir / "kiv.sqlite.v6.bak");
  EXPECT_EQ(host::test::read_all(path), "db");
}

}  // namespace
}  // namespace host::db
