#pragma once
// Read-only connections to the database file for statements that can run long (search, message
// pages, long lists). WAL lets them read while the one writer writes, so a reader takes no
// HostState lock and one slow read never stalls the host. Each reader gets a connection of its
// own for as long as it holds the lease; its statements stop once its stop token is requested.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::db {

class ReadPool;

// One connection lent to one reader; given back when dropped.
class ReadLease {
 public:
  ReadLease(ReadLease&&) noexcept = default;
  ReadLease& operator=(ReadLease&&) = delete;
  ReadLease(const ReadLease&) = delete;
  ~ReadLease();

  DbConnection& db() { return *db_; }

 private:
  friend class ReadPool;
  ReadLease(std::shared_ptr<ReadPool> pool, std::unique_ptr<DbConnection> db, std::stop_token stop);

  std::shared_ptr<ReadPool> pool_;
  std::unique_ptr<DbConnection> db_;
  std::optional<StopBinding> stop_;
};

class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  static constexpr std::size_t kDefaultSize = 16;

  // Nothing is opened yet: connections are opened on first need, at most `size` at once.
  static std::shared_ptr<ReadPool> create(std::string path, std::string folder, std::size_t size = kDefaultSize);

  // A connection of the pool; waits while all of them are lent. Fails when `stop` is requested
  // first (also before the call) or when the file cannot be opened for reading.
  Result<ReadLease> lease(std::stop_token stop);
  // An idle connection at once, or none: nothing waits and nothing is opened.
  std::optional<ReadLease> try_lease(std::stop_token stop);

  ReadPool(std::string path, std::string folder, std::size_t size);
  ~ReadPool();

 private:
  friend class ReadLease;
  void give_back(std::unique_ptr<DbConnection> db);
  Result<std::unique_ptr<DbConnection>> open_reader() const;

  // An idle connection taken from its slot, or null.
  std::unique_ptr<DbConnection> take_idle();

  const std::string path_;
  const std::string folder_;
  const std::size_t size_;
  // Idle connections, at most one a slot: many readers at once take and give back without a
  // lock. The lock is for opening connections and for readers that wait.
  std::unique_ptr<std::atomic<DbConnection*>[]> idle_;
  std::atomic<std::size_t> waiting_ = 0;  // readers inside the wait below
  std::mutex mu_;
  std::condition_variable_any freed_;
  std::size_t open_ = 0;  // idle and lent, and those being opened; under mu_
};

}  // namespace host::db
