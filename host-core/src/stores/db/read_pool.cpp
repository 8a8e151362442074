#include "stores/db/read_pool.hpp"

#include "stores/db/message_phrase.hpp"
#include "stores/db/message_snippet.hpp"

namespace host::db {
namespace {

// The writer's settings that concern reading; the journal mode is the file's own.
constexpr std::string_view kReaderPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -8000;"
    "PRAGMA trusted_schema = ON;";

}  // namespace

ReadLease::ReadLease(std::shared_ptr<ReadPool> pool, std::unique_ptr<DbConnection> db, std::stop_token stop)
    : pool_(std::move(pool)), db_(std::move(db)) {
  stop_.emplace(db_->stop_on(std::move(stop)));
}

ReadLease::~ReadLease() {
  stop_.reset();  // before the next reader binds its own
  if (pool_ && db_) pool_->give_back(std::move(db_));
}

std::shared_ptr<ReadPool> ReadPool::create(std::string path, std::string folder, std::size_t size) {
  return std::make_shared<ReadPool>(std::move(path), std::move(folder), size);
}

ReadPool::ReadPool(std::string path, std::string folder, std::size_t size)
    : path_(std::move(path)), folder_(std::move(folder)), size_(size == 0 ? 1 : size) {}

Result<std::unique_ptr<DbConnection>> ReadPool::open_reader() const {
  auto opened = DbConnection::open_read_only(path_, folder_);
  if (!opened) return std::unexpected(std::move(opened.error()).context("open sqlite for reading"));
  auto db = std::make_unique<DbConnection>(std::move(*opened));
  if (auto st = db->execute_batch(kReaderPragmas); !st) return std::unexpected(st.error());
  if (auto st = register_message_snippet(*db); !st) return std::unexpected(st.error());
  if (auto st = register_message_phrase(*db); !st) return std::unexpected(st.error());
  return db;
}

Result<ReadLease> ReadPool::lease(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (stop.stop_requested()) return fail("stopped while waiting for a database reader");
  if (!freed_.wait(lock, stop, [&] { return !idle_.empty() || open_ < size_; }))
    return fail("stopped while waiting for a database reader");
  if (!idle_.empty()) {
    auto db = std::move(idle_.back());
    idle_.pop_back();
    return ReadLease(shared_from_this(), std::move(db), std::move(stop));
  }
  ++open_;  // the slot is taken while the file opens outside the lock
  lock.unlock();
  auto db = open_reader();
  if (!db) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return std::unexpected(db.error());
  }
  return ReadLease(shared_from_this(), std::move(*db), std::move(stop));
}

std::optional<ReadLease> ReadPool::try_lease(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (idle_.empty() || stop.stop_requested()) return std::nullopt;
  auto db = std::move(idle_.back());
  idle_.pop_back();
  lock.unlock();
  return ReadLease(shared_from_this(), std::move(db), std::move(stop));
}

void ReadPool::give_back(std::unique_ptr<DbConnection> db) {
  {
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(db));
  }
  freed_.notify_one();
}

}  // namespace host::db
