/*
 * Gives the store tests a base fixture that opens a database in a temporary folder, plus helpers
 * that unwrap a Result or its error. Some helpers insert rows with plain SQL, so a test can set up
 * states without going through the store's own calls.
 */
#pragma once
// A fresh database and real folders for the project-group store tests.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "stores/db/database.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/db/steps.hpp"

namespace host::db::project_groups::test {

// Reports the whole error chain, then throws, because a function that returns a value cannot use
// the ASSERT macros to stop the test. The Result is taken by value so that its content can be
// moved out.
template <typename T>
T ok(Result<T> r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().chain());
  if (!r) throw std::runtime_error(r.error().chain());
  return std::move(*r);
}

// Gives only the outermost message, not the chain. An unexpected success yields a placeholder, so
// the caller's comparison fails too instead of reading an absent error.
template <typename T>
std::string error_of(const Result<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? "<no error>" : r.error().message;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = repositories::open_database(tmp_ / "kiv.sqlite", startup_services::owner_open_options());
    ASSERT_TRUE(opened.has_value()) << opened.error().chain();
    db = std::move(*opened);
  }

  // A real folder under the test's own temporary folder, in its canonical form.
  std::string folder(const std::string& name) {
    auto path = std::filesystem::path(tmp_.path()) / "work" / name;
    // The folder must exist before canonical() runs, since that call fails on a missing path.
    std::filesystem::create_directories(path);
    return std::filesystem::canonical(path).string();
  }

  // Writes the text as it stands, replacing any document under the same key, so malformed
  // documents can be planted.
  void put_doc(const std::string& ns, const std::string& key, const std::string& text) {
    auto n = db.execute("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES (?1, ?2, ?3, 0)", ns, key,
                        text);
    ASSERT_TRUE(n.has_value()) << n.error().chain();
  }

  // Also serves for a folder that already has a projects row: the id of that row comes back and no
  // second one is added.
  std::int64_t project_id(const std::string& path) {
    return ok(repositories::create_project(db, path, false));
  }

  // An empty project or group is stored as NULL. A deleted session keeps its row and only gets a
  // deleted_at time.
  void add_session(const std::string& id, std::optional<std::int64_t> project, std::optional<std::string> group,
                   bool deleted = false) {
    auto n = db.execute(
        "INSERT INTO sessions (id, project_id, project_group_id, deleted_at, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 1, 1)",
        id, project, group, deleted ? std::optional<std::int64_t>(5) : std::nullopt);
    ASSERT_TRUE(n.has_value()) << n.error().chain();
  }

  void add_running_turn(const std::string& session) {
    auto n = db.execute("INSERT INTO turns (id, session_id, status, started_at) VALUES (?1, ?2, 'running', 1)",
                        "turn-" + session, session);
    ASSERT_TRUE(n.has_value()) << n.error().chain();
  }

  std::int64_t count(const std::string& sql) {
    return ok(db.query_row(host::db::migrations::StepSql::of(sql), [](const Row& r) { return r.int64(0); }));
  }

  std::optional<nlohmann::json> doc(const std::string& ns, const std::string& key) {
    return ok(repositories::kv_get(db, ns, key));
  }

  // Declared before db, and so destroyed after it: the connection goes away before the folder that
  // holds its file.
  host::test::TempDir tmp_;
  DbConnection db;
};

}  // namespace host::db::project_groups::test
