// The read-only connections beside the writer: they read what the writer committed while it
// writes, never write themselves, are lent one reader at a time, and stop with their reader.
#include "stores/db/read_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "stores/db/database.hpp"
#include "support/temp_dir.hpp"

namespace host::db {
namespace {

using host::test::TempDir;

class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(writer_.execute_batch("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1);"));
  }
  std::int64_t count(DbConnection& db) {
    auto n = db.query_row("SELECT COUNT(*) FROM t", [](const Row& r) { return r.int64(0); });
    EXPECT_TRUE(n) << n.error().message;
    return n.value_or(-1);
  }
  TempDir dir_;
  const std::string path_ = dir_ / "kiv.sqlite";
  DbConnection writer_ = DbConnection::open_file(path_, dir_.path()).value();
  std::shared_ptr<ReadPool> pool_ = ReadPool::create(path_, dir_.path(), 1);
};

TEST_F(ReadPoolTest, ReadsCommittedRowsWhileTheWriterWritesAndNeverWrites) {
  auto tx = writer_.transaction();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(writer_.execute("INSERT INTO t VALUES (2)"));
  {
    auto reader = pool_->lease({});
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(count(reader->db()), 1);  // the open write is not seen, and does not block
    EXPECT_FALSE(reader->db().execute("INSERT INTO t VALUES (3)"));
  }
  ASSERT_TRUE(tx->commit());
  auto again = pool_->lease({});
  ASSERT_TRUE(again);
  EXPECT_EQ(count(again->db()), 2);
}

TEST_F(ReadPoolTest, AReaderWaitsForAFreeConnectionUntilItsStopIsRequested) {
  auto held = pool_->lease({});
  ASSERT_TRUE(held);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(pool_->lease(stop.get_token()));
  std::stop_source late;
  std::jthread waiter([&] { EXPECT_FALSE(pool_->lease(late.get_token())); });
  late.request_stop();
  waiter.join();
  { auto drop = std::move(*held); }
  EXPECT_TRUE(pool_->lease({}));  // given back, lent again
}

TEST_F(ReadPoolTest, AStatementStopsWhenItsReaderIsStopped) {
  std::stop_source stop;
  auto reader = pool_->lease(stop.get_token());
  ASSERT_TRUE(reader);
  stop.request_stop();
  auto endless = reader->db().query_row(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT COUNT(*) FROM n",
      [](const Row& r) { return r.int64(0); });
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message, "interrupted");
}

// Many readers at once take and give back connections without the pool's lock: no connection
// is lent to two readers, none is lost, none is opened beyond the size, and a reader that
// found none idle is woken when one comes back.
TEST_F(ReadPoolTest, ManyReadersAtOnceNeverShareOrLoseAConnection) {
  constexpr std::size_t kSize = 2;
  auto pool = ReadPool::create(path_, dir_.path(), kSize);
  std::mutex mu;
  std::set<DbConnection*> lent, seen;
  std::atomic<int> failures = 0;
  // A reader never woken, or a connection lost, leaves a lease waiting: it gives up after a while.
  std::stop_source give_up;
  std::jthread timer([&](std::stop_token done) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait_for(lk, done, std::chrono::seconds(20), [] { return false; });
    give_up.request_stop();
  });
  {
    std::vector<std::jthread> readers;
    for (int t = 0; t < 12; ++t)
      readers.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          auto reader = pool->lease(give_up.get_token());
          if (!reader) {
            ++failures;
            continue;
          }
          DbConnection* db = &reader->db();
          {
            std::lock_guard lk(mu);
            if (!lent.insert(db).second) ++failures;
            seen.insert(db);
          }
          if (i % 50 == 0 && count(*db) != 1) ++failures;
          std::lock_guard lk(mu);
          lent.erase(db);
        }
      });
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(seen.size(), kSize);
  // Every connection came back: the size can be lent at once, and no more.
  auto a = pool->lease(give_up.get_token());
  auto b = pool->lease(give_up.get_token());
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(pool->try_lease({}));
}

}  // namespace
}  // namespace host::db
