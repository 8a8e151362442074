#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "stores/db/connection.hpp"
#include "db_test_util.hpp"
#include "support/temp_dir.hpp"
#include "stores/db/steps.hpp"

namespace host::db {
namespace {

using host::test::TempDir;

class Connection : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = test::raw(dir_ / "c.sqlite");
    // The primary key makes a second 'a' fail in the batch test, and v accepts NULL so that an
    // empty optional can be stored.
    test::exec(db_, "CREATE TABLE t (k TEXT PRIMARY KEY, v INTEGER);");
  }
  std::int64_t count() { return test::scalar(db_, "SELECT COUNT(*) FROM t"); }
  // Declared before db_, so the connection is destroyed first, while the folder object still
  // exists.
  TempDir dir_;
  DbConnection db_;
};

TEST_F(Connection, ValuesAreBoundNeverSpliced) {
  const std::string hostile = "x'); DROP TABLE t; --";
  // The empty optional must arrive as NULL, which is how the next query finds the row. Spliced
  // into the SQL, the quote in the text would end the literal early.
  ASSERT_TRUE(db_.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", hostile, std::optional<std::int64_t>()));
  EXPECT_EQ(db_.query_row("SELECT k FROM t WHERE v IS NULL", [](const Row& r) { return r.text(0); }).value(), hostile);
}

TEST_F(Connection, WrongNumberOfValuesIsAnError) {
  // SQLite itself treats an unbound parameter as NULL, so without a count check this call would
  // insert ('a', NULL) and succeed.
  auto few = db_.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", "a");
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().message, "Wrong number of parameters passed to query. Got 1, needed 2");
  EXPECT_FALSE(db_.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", "a", 1, 2).has_value());
  EXPECT_EQ(count(), 0);
  // The statement went back to the cache in a usable state.
  EXPECT_TRUE(db_.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", "a", 1).has_value());
}

TEST_F(Connection, RowQueries) {
  ASSERT_TRUE(db_.execute_batch("INSERT INTO t VALUES ('a', 1); INSERT INTO t VALUES ('b', 2);"));
  auto one = [](const Row& r) { return r.int64(0); };
  // With no matching row, query_optional succeeds with an empty optional, while query_row reports
  // the same situation as an error.
  EXPECT_EQ(db_.query_optional("SELECT v FROM t WHERE k = ?1", one, "zz").value(), std::nullopt);
  auto missing = db_.query_row("SELECT v FROM t WHERE k = ?1", one, "zz");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "Query returned no rows");
  EXPECT_EQ(db_.query_all("SELECT v FROM t ORDER BY v", one).value(), (std::vector<std::int64_t>{1, 2}));
  auto bad = db_.query_all("SELECT nope FROM t", one);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "no such column: nope");
}

TEST_F(Connection, BatchStopsAtTheFirstFailure) {
  // The second insert repeats key 'a'. The first row stays, as the batch is not wrapped in a
  // transaction, and the third insert never runs, so the count is 1.
  auto st = db_.execute_batch("INSERT INTO t VALUES ('a', 1); INSERT INTO t VALUES ('a', 2); INSERT INTO t VALUES ('c', 3);");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "UNIQUE constraint failed: t.k");
  EXPECT_EQ(count(), 1);
}

TEST_F(Connection, TransactionsCommitOrRollBack) {
  {
    // The guard leaves scope without a commit, and its destructor rolls the insert back.
    auto tx = db_.transaction().value();
    ASSERT_TRUE(db_.execute("INSERT INTO t VALUES (?1, ?2)", "dropped", 1));
  }
  EXPECT_EQ(count(), 0);
  EXPECT_FALSE(db_.in_transaction());
  {
    auto tx = db_.transaction().value();
    ASSERT_TRUE(db_.execute("INSERT INTO t VALUES (?1, ?2)", "kept", 1));
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(Connection, ATransactionInsideAnotherRollsBackAloneOrWithItsOuter) {
  {
    auto outer = db_.transaction().value();
    ASSERT_TRUE(db_.execute("INSERT INTO t VALUES (?1, ?2)", "outer", 1));
    {
      // Dropping this guard undoes only its own insert. The outer transaction stays open and keeps
      // its row.
      auto inner = db_.transaction().value();
      ASSERT_TRUE(db_.execute("INSERT INTO t VALUES (?1, ?2)", "inner dropped", 2));
    }
    EXPECT_TRUE(db_.in_transaction());
    {
      auto inner = db_.transaction().value();
      ASSERT_TRUE(db_.execute("INSERT INTO t VALUES (?1, ?2)", "inner kept", 3));
      ASSERT_TRUE(inner.commit());
    }
    ASSERT_TRUE(outer.commit());
  }
  // The rows left are "outer" and "inner kept".
  EXPECT_EQ(count(), 2);
  {
    auto outer = db_.transaction().value();
    // An inner commit only hands its work to the outer transaction. The outer one ends uncommitted
    // here, so the new row goes too and the count stays at 2.
    auto inner = db_.transaction().value();
    ASSERT_TRUE(db_.execute("INSERT INTO t VALUES (?1, ?2)", "gone with the outer", 4));
    ASSERT_TRUE(inner.commit());
  }
  EXPECT_EQ(count(), 2);
  EXPECT_FALSE(db_.in_transaction());
}

TEST_F(Connection, CacheKeepsTheMostRecentlyUsedStatements) {
  // With room for two, SELECT 1 is used again before SELECT 3 arrives, so SELECT 2 is the least
  // recently used entry at that point.
  db_.set_cache_capacity(2);
  auto one = [](const Row& r) { return r.int64(0); };
  for (const char* sql : {"SELECT 1", "SELECT 2", "SELECT 1", "SELECT 3"}) ASSERT_TRUE(db_.query_row(host::db::migrations::StepSql::of(sql), one));
  EXPECT_EQ(db_.cached_statement_count(), 2u);
  EXPECT_EQ(db_.query_row("SELECT 3", one).value(), 3);
  db_.set_cache_capacity(DbConnection::kDefaultCacheCapacity);
  // The 200 different texts fill the cache to its limit, which holds as long as the default
  // capacity is at most 200.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(db_.query_row(host::db::migrations::StepSql::of("SELECT " + std::to_string(i)), one));
  EXPECT_EQ(db_.cached_statement_count(), DbConnection::kDefaultCacheCapacity);
}

TEST_F(Connection, PragmaUpdateWritesALiteral) {
  ASSERT_TRUE(db_.pragma_update("user_version", 12));
  EXPECT_EQ(test::scalar(db_, "PRAGMA user_version"), 12);
}

// Never ends by itself: only an interruption stops it.
constexpr std::string_view kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

TEST_F(Connection, StatementStopsWhenItsStopIsRequested) {
  std::stop_source stop;
  auto binding = db_.stop_on(stop.get_token());
  // The pause lets the query get going before the stop arrives. The thread is declared after the
  // stop source, so it is joined before the source is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  auto endless = db_.query_row(kEndless, [](const Row& r) { return r.int64(0); });
  ASSERT_FALSE(endless.has_value());
  EXPECT_EQ(endless.error().message, "interrupted");
}

TEST_F(Connection, StopBindingLastsAsLongAsItsGuard) {
  std::stop_source stopped;
  // The stop is requested before anything is bound, so a binding to an already stopped token must
  // end the query as well; otherwise this test would hang.
  stopped.request_stop();
  {
    auto binding = db_.stop_on(stopped.get_token());
    EXPECT_FALSE(db_.query_row(kEndless, [](const Row& r) { return r.int64(0); }).has_value());
  }
  // Unbound again: statements run to their end.
  EXPECT_TRUE(db_.execute("INSERT INTO t (k, v) VALUES ('a', 1)").has_value());
  EXPECT_EQ(count(), 1);
  // The move happens while nothing is bound. The new binding must then act on the moved-to
  // connection, and that connection must work normally once the binding is gone.
  DbConnection moved = std::move(db_);
  {
    auto binding = moved.stop_on(stopped.get_token());
    EXPECT_FALSE(moved.query_row(kEndless, [](const Row& r) { return r.int64(0); }).has_value());
  }
  EXPECT_TRUE(moved.execute("INSERT INTO t (k, v) VALUES ('b', 2)").has_value());
}

}  // namespace
}  // namespace host::db
