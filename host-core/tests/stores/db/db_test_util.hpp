#pragma once
// Helpers shared by the database tests: raw inspection of a file and small fixtures.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "stores/db/database.hpp"
#include "services/startup_services/startup_services.hpp"
#include "stores/db/steps.hpp"

namespace host::db::test {

// Opens a file without any of the host's open logic, for inspection and fixture building.
inline DbConnection raw(const std::string& path) {
  auto c = DbConnection::open_file(path, ".");
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().chain());
  return std::move(*c);
}

inline void exec(DbConnection& db, const std::string& sql) {
  auto st = db.execute_batch(host::db::migrations::StepSql::of(sql));
  ASSERT_TRUE(st.has_value()) << sql << "\n" << (st ? "" : st.error().chain());
}

inline std::int64_t scalar(DbConnection& db, const std::string& sql) {
  auto st = db.prepare(host::db::migrations::StepSql::of(sql));
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return -999;
  auto has = st->step();
  EXPECT_TRUE(has.has_value() && *has) << sql;
  return (has && *has) ? st->row().int64(0) : -999;
}

inline std::string text(DbConnection& db, const std::string& sql) {
  auto st = db.prepare(host::db::migrations::StepSql::of(sql));
  EXPECT_TRUE(st.has_value()) << sql;
  if (!st) return "<error>";
  auto has = st->step();
  if (!has || !*has) return "<no row>";
  return st->row().is_null(0) ? "<null>" : st->row().text(0);
}

inline std::set<std::string> names(DbConnection& db, const std::string& type) {
  std::set<std::string> out;
  auto rows = db.query_all("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'",
                           [](const Row& r) { return r.text(0); }, type);
  EXPECT_TRUE(rows.has_value());
  if (rows) out.insert(rows->begin(), rows->end());
  return out;
}

// Opens with the services the host hands in, so the housekeeping writes through the tables' owners.
inline DbConnection open_ok(const std::string& path,
                            const OpenOptions& options = startup_services::owner_open_options()) {
  auto db = repositories::open_database(path, options);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().chain());
  return db ? std::move(*db) : DbConnection();
}

}  // namespace host::db::test
