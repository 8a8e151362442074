/*
 * Each test gets its own SQLite file, opened with the production open_database call while the
 * fixture is being constructed. Rows then go in through run() and come back through count(), both
 * over the one shared connection db. A failure is reported to the test framework and not thrown.
 */
#pragma once
// A fresh host database in a temporary data folder, with helpers that add session and turn
// rows the way the session store leaves them.
#include <gtest/gtest.h>

#include <string>

#include "stores/db/database.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/db/steps.hpp"

namespace host::test {

class DbFixture : public ::testing::Test {
 protected:
  TempDir tmp;
  // Must stay below tmp: members are initialised in declaration order and open() reads tmp.path().
  // Destruction runs in reverse, so the connection closes before the folder object goes.
  db::DbConnection db = open();

  std::string data_dir() const { return tmp.path(); }

  void add_session(const std::string& id, const std::string& title = "", const std::string& mode = "agent",
                   std::int64_t updated_at = 1'700'000'000'000) {
    run("INSERT INTO sessions (id, title, mode, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", id, title, mode,
        updated_at);
  }
  void add_turn(const std::string& id, const std::string& session_id, const std::string& status = "running") {
    run("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, ?3, 1)", id, session_id, status);
  }

  template <typename... Args>
  void run(const std::string& sql, const Args&... args) {
    // The ASSERT below leaves only run(), so the calling test carries on after a failed statement.
    auto r = db.execute(host::db::migrations::StepSql::of(sql), args...);
    ASSERT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().chain());
  }
  std::int64_t count(const std::string& sql) {
    auto r = db.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& row) { return row.int64(0); });
    EXPECT_TRUE(r.has_value()) << sql;
    // -1 can't be mistaken for a real COUNT(*).
    return r ? *r : -1;
  }

 private:
  db::DbConnection open() {
    auto c = db::repositories::open_database(tmp.path() + "/kiv.sqlite", startup_services::owner_open_options());
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().chain());
    return c ? std::move(*c) : db::DbConnection();
  }
};

}  // namespace host::test
