// The database as the host program shows it at start-up.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures.hpp"
#include "support/temp_dir.hpp"

namespace host::db {
namespace {

using host::test::TempDir;

// exit_code is -1 when the command ended without an exit status, for example through a signal.
struct Run {
  int exit_code;
  std::string err;
};

Run start_host(const TempDir& dir, const std::string& data_dir) {
  // Kept beside the data folder and not in it, so the capture does not change what the host finds
  // there.
  const std::string err_file = dir / "stderr.txt";
  // A home of its own and a catalog on a closed loopback port: nothing leaves the test's folder or the machine.
  const std::string cmd = "HOME='" + (dir / "home") + "' YORL_VODE_PLUGIN_MARKET_URL=http://127.0.0.1:9/catalog.json " +
                          "YORL_VODE_DATA_DIR='" + data_dir + "' '" + YORL_HOST_BINARY + "' </dev/null >/dev/null 2>'" +
                          err_file + "'";
  int status = std::system(cmd.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, host::test::read_all(err_file)};
}

TEST(HostStart, FreshDataFolderGetsACurrentDatabase) {
  TempDir dir;
  auto run = start_host(dir, dir / "data");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The host process has ended, so these values come from the file itself; SQLite stores WAL mode
  // in the database, not per connection.
  auto db = test::raw(dir / "data/kiv.sqlite");
  EXPECT_EQ(test::scalar(db, "PRAGMA user_version"), 35);
  EXPECT_EQ(test::scalar(db, "PRAGMA auto_vacuum"), 2);
  EXPECT_EQ(test::text(db, "PRAGMA journal_mode"), "wal");
}

TEST(HostStart, ForeignDatabaseStopsTheHostUntouched) {
  TempDir dir;
  const auto path = dir / "data/kiv.sqlite";
  std::filesystem::create_directories(dir / "data");
  {
    // The inner scope closes this connection before the bytes are read for comparison. The table
    // is created without setting a version, so user_version stays 0.
    auto db = test::raw(path);
    test::exec(db, "CREATE TABLE mine (x);");
  }
  const auto before = host::test::read_all(path);
  auto run = start_host(dir, dir / "data");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Error: database " + path + " has tables but no schema version; refusing to touch it\n"),
            std::string::npos)
      << run.err;
  // Compared as a plain condition, so a mismatch does not print two binary files.
  EXPECT_TRUE(host::test::read_all(path) == before);
}

TEST(HostStart, FailedMigrationStopsTheHostAndNamesTheBackup) {
  TempDir dir;
  const auto path = dir / "data/kiv.sqlite";
  // The step from 34 to 35 changes plan_approvals, so renaming that table away makes the step
  // fail.
  test::make_database_at(path, 34, {{34, "ALTER TABLE plan_approvals RENAME TO parked;"}});
  auto run = start_host(dir, dir / "data");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("Error: apply schema v34 to v35 migration; backup " + dir / "data/kiv.sqlite.v34.bak" +
                         " remains"),
            std::string::npos)
      << run.err;
  auto db = test::raw(path);
  // The stamp still says 34, so the failed step did not count as done.
  EXPECT_EQ(test::scalar(db, "PRAGMA user_version"), 34);
}

}  // namespace
}  // namespace host::db
