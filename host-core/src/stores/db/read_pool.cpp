#include "stores/db/read_pool.hpp"

#include "stores/db/message_phrase.hpp"
#include "stores/db/message_snippet.hpp"

namespace host::db {
namespace {

// The writer's settings that concern reading; the journal mode is the file's own.
constexpr std::string_view kReaderPragmas =
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -800;"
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
    : path_(std::move(path)),
      folder_(std::move(folder)),
      size_(size == 0 ? 1 : size),
      idle_(std::make_unique<std::atomic<DbConnection*>[]>(size_)) {}

ReadPool::~ReadPool() {
  // Every lease holds the pool, so all connections are idle by now.
  for (std::size_t i = 0; i < size_; ++i) delete idle_[i].exchange(nullptr);
}

Result<std::unique_ptr<DbConnection>> ReadPool::open_reader() const {
  auto opened = DbConnection::open_read_only(path_, folder_);
  if (!opened) return std::unexpected(std::move(opened.error()).context("open sqlite for reading"));
  auto db = std::make_unique<DbConnection>(std::move(*opened));
  if (auto st = db->execute_batch(kReaderPragmas); !st) return std::unexpected(st.error());
  if (auto st = register_message_snippet(*db); !st) return std::unexpected(st.error());
  if (auto st = register_message_phrase(*db); !st) return std::unexpected(st.error());
  return db;
}

std::unique_ptr<DbConnection> ReadPool::take_idle() {
  for (std::size_t i = 0; i < size_; ++i) {
    if (idle_[i].load() == nullptr) continue;
    if (DbConnection* db = idle_[i].exchange(nullptr)) return std::unique_ptr<DbConnection>(db);
  }
  return nullptr;
}

Result<ReadLease> ReadPool::lease(std::stop_token stop) {
  if (stop.stop_requested()) return fail("stopped while waiting for a database reader");
  if (auto db = take_idle()) return ReadLease(shared_from_this(), std::move(db), std::move(stop));
  std::unique_lock lock(mu_);
  std::unique_ptr<DbConnection> db;
  // Counted before the slots are looked at again: a connection given back after that look
  // sees the count and wakes this reader.
  waiting_.fetch_add(1);
  const bool ready = freed_.wait(lock, stop, [&] { return (db = take_idle()) != nullptr || open_ < size_; });
  waiting_.fetch_sub(1);
  if (!ready) return fail("stopped while waiting for a database reader");
  if (db) return ReadLease(shared_from_this(), std::move(db), std::move(stop));
  ++open_;  // the slot is taken while the file opens outside the lock
  lock.unlock();
  auto opened = open_reader();
  if (!opened) {
    lock.lock();
    --open_;
    freed_.notify_one();
    return std::unexpected(opened.error());
  }
  return ReadLease(shared_from_this(), std::move(*opened), std::move(stop));
}

std::optional<ReadLease> ReadPool::try_lease(std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  auto db = take_idle();
  if (!db) return std::nullopt;
  return ReadLease(shared_from_this(), std::move(db), std::move(stop));
}

void ReadPool::give_back(std::unique_ptr<DbConnection> db) {
  // At most size_ connections are open, so a slot is always free for this one.
  DbConnection* raw = db.release();
  for (std::size_t i = 0;; i = (i + 1) % size_) {
    DbConnection* empty = nullptr;
    if (idle_[i].compare_exchange_strong(empty, raw)) break;
  }
  if (waiting_.load() == 0) return;
  std::lock_guard lock(mu_);
  freed_.notify_one();
}

}  // namespace host::db
