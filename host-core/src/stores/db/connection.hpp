#pragma once
// Our thin SQLite layer: one connection, a prepared-statement cache keyed by SQL text,
// bound parameters only, RAII transactions, failures as host::Error values.
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "stores/db/sql.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace host::db {

class DbConnection;
// A column reader over the current row of a statement. Columns are read by position.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  bool boolean(int col) const { return int64(col) != 0; }
  std::string text(int col) const;  // NULL reads as ""
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// A text bound in place rather than copied: SQLite reads it while the statement runs, so it
// must outlive the call that binds it (execute and the query helpers reset the statement
// before they return). Made from a std::string, whose terminator spares SQLite the copy it
// makes to add one when the full-text index reads a big message.
class TextRef {
 public:
  TextRef(const std::string& text) : text_(text) {}  // NOLINT: converts like a string
  const std::string& text() const { return text_; }

 private:
  const std::string& text_;
};

// A prepared statement; a cached one goes back to the cache (reset, bindings cleared) when dropped.
class Statement {
 public:
  Statement() = default;
  Statement(DbConnection* owner, std::string sql, sqlite3_stmt* stmt, bool cached)
      : owner_(owner), sql_(std::move(sql)), stmt_(stmt), cached_(cached) {}
  Statement(Statement&& other) noexcept { *this = std::move(other); }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { release(); }

  // Binds ?1..?N in order; the count must match the statement's placeholders.
  template <typename... Args>
  Status bind(const Args&... args) {
    if (auto st = check_count(static_cast<int>(sizeof...(Args))); !st) return st;
    int idx = 0;
    Status st;
    ((st = st ? bind_one(++idx, args) : st), ...);
    return st;
  }

  // One text at ?idx, for a statement whose placeholder count is only known at run time.
  Status bind_at(int idx, std::string_view v) { return bind_one(idx, v); }

  // One step: true while a row is available, false when done.
  Result<bool> step();
  Row row() const { return Row(stmt_); }
  int parameter_count() const;

 private:
  friend class DbConnection;
  Status check_count(int given);
  Status bind_one(int idx, std::nullptr_t);
  Status bind_one(int idx, std::int64_t v);
  Status bind_one(int idx, int v) { return bind_one(idx, static_cast<std::int64_t>(v)); }
  Status bind_one(int idx, bool v) { return bind_one(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  Status bind_one(int idx, double v);
  Status bind_one(int idx, std::string_view v);
  Status bind_one(int idx, const std::string& v) { return bind_one(idx, std::string_view(v)); }
  Status bind_one(int idx, const char* v) { return bind_one(idx, std::string_view(v)); }
  Status bind_one(int idx, TextRef v);
  template <typename T>
  Status bind_one(int idx, const std::optional<T>& v) {
    if (!v) return bind_one(idx, nullptr);
    return bind_one(idx, *v);
  }
  void release();

  DbConnection* owner_ = nullptr;
  std::string sql_;
  sqlite3_stmt* stmt_ = nullptr;
  bool cached_ = false;
};

class Transaction;
class StopBinding;

class DbConnection {
 public:
  static constexpr std::size_t kDefaultCacheCapacity = 128;

  DbConnection() = default;
  DbConnection(std::string folder, sqlite3* handle)
      : folder_(std::move(folder)), db_(handle), serial_(handle ? next_serial() : 0) {}
  DbConnection(DbConnection&& other) noexcept { *this = std::move(other); }
  DbConnection& operator=(DbConnection&& other) noexcept;
  DbConnection(const DbConnection&) = delete;
  DbConnection& operator=(const DbConnection&) = delete;
  ~DbConnection() { close(); }

  // Opens a SQLite file with the read-write, create, URI and no-mutex flags.
  static Result<DbConnection> open_file(const std::string& path, std::string folder);
  // Opens an existing SQLite file that this connection only reads (read-only, no-mutex flags).
  static Result<DbConnection> open_read_only(const std::string& path, std::string folder);

  // The folder that holds the database file.
  const std::string& folder() const { return folder_; }
  sqlite3* handle() const { return db_; }
  bool is_open() const { return db_ != nullptr; }
  // Tells this connection from every other the process opened, also from one opened later at
  // the same address; 0 for none.
  std::uint64_t serial() const { return serial_; }
  // Whether the main database is open only for reading.
  bool read_only() const;
  // SQLite's count of commits made through other connections (PRAGMA data_version): the same
  // number twice on this connection means no one else changed the file in between.
  Result<std::int64_t> data_version();

  // Finalizes every statement and closes the handle; later use fails.
  void close();

  void set_cache_capacity(std::size_t n);
  std::size_t cached_statement_count() const { return cache_.size(); }

  // Through the cache, by exact SQL text.
  Result<Statement> prepare_cached(Sql sql);
  // Not cached: statements that run once.
  Result<Statement> prepare(Sql sql);

  // Runs a text of several statements one by one; rows are ignored; the first failure ends it.
  Status execute_batch(Sql sql);
  // "PRAGMA name=value" run as a batch; the value is written as a literal.
  Status pragma_update(std::string_view name, std::int64_t value);

  // A cached statement with bound values, stepped to completion; gives the number of changed rows.
  template <typename... Args>
  Result<std::int64_t> execute(Sql sql, const Args&... args) {
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(args...); !b) return std::unexpected(b.error());
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
    }
    return changes();
  }

  // First row mapped by fn(const Row&); a missing row is an error.
  template <typename Fn, typename... Args>
  auto query_row(Sql sql, Fn&& fn, const Args&... args)
      -> Result<std::invoke_result_t<Fn, const Row&>> {
    auto opt = query_optional(sql, std::forward<Fn>(fn), args...);
    if (!opt) return std::unexpected(opt.error());
    if (!*opt) return std::unexpected(Error("Query returned no rows"));
    return std::move(**opt);
  }

  // First row mapped by fn, or none.
  template <typename Fn, typename... Args>
  auto query_optional(Sql sql, Fn&& fn, const Args&... args)
      -> Result<std::optional<std::invoke_result_t<Fn, const Row&>>> {
    using T = std::invoke_result_t<Fn, const Row&>;
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(args...); !b) return std::unexpected(b.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return std::optional<T>();
    return std::optional<T>(fn(st->row()));
  }

  // Every row mapped by fn.
  template <typename Fn, typename... Args>
  auto query_all(Sql sql, Fn&& fn, const Args&... args)
      -> Result<std::vector<std::invoke_result_t<Fn, const Row&>>> {
    using T = std::invoke_result_t<Fn, const Row&>;
    auto st = prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(args...); !b) return std::unexpected(b.error());
    std::vector<T> out;
    for (;;) {
      auto has = st->step();
      if (!has) return std::unexpected(has.error());
      if (!*has) break;
      out.push_back(fn(st->row()));
    }
    return out;
  }

  // "BEGIN DEFERRED"; the guard rolls back unless committed. Inside an open transaction it
  // is a savepoint instead, so a store's own transaction can sit inside a caller's.
  Result<Transaction> transaction();

  std::int64_t changes() const;
  bool in_transaction() const;

  // The current SQLite failure as an error value ("<message>").
  Error last_error() const;

  // While the binding lives, a statement of this connection ends with "interrupted" once
  // `stop` is requested, so a request whose budget ran out does not keep the database.
  StopBinding stop_on(std::stop_token stop);

 private:
  friend class Statement;
  friend class Transaction;
  // A batch whose text this layer builds itself (savepoint names, pragma values).
  Status run_batch(std::string_view sql);
  static Result<DbConnection> open_with(const std::string& path, std::string folder, int flags);
  void give_back(std::string sql, sqlite3_stmt* stmt);
  static std::uint64_t next_serial();
  void finalize_cache();

  friend class StopBinding;
  std::string folder_;
  sqlite3* db_ = nullptr;
  std::uint64_t serial_ = 0;
  // Read by the progress handler; on the heap so that it stays put when the connection moves.
  std::unique_ptr<std::stop_token> stop_;
  std::uint64_t savepoints_ = 0;  // names the next nested transaction
  std::size_t capacity_ = kDefaultCacheCapacity;
  // Least recently used at the front.
  std::list<std::pair<std::string, sqlite3_stmt*>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, sqlite3_stmt*>>::iterator> cache_;
};

class StopBinding {
 public:
  StopBinding(DbConnection* db, std::stop_token previous) : db_(db), previous_(std::move(previous)) {}
  StopBinding(StopBinding&& other) noexcept : db_(std::exchange(other.db_, nullptr)), previous_(std::move(other.previous_)) {}
  StopBinding& operator=(StopBinding&&) = delete;
  StopBinding(const StopBinding&) = delete;
  ~StopBinding();

 private:
  DbConnection* db_;
  std::stop_token previous_;
};

class Transaction {
 public:
  explicit Transaction(DbConnection* db, std::string savepoint = {}) : db_(db), savepoint_(std::move(savepoint)) {}
  Transaction(Transaction&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), savepoint_(std::move(other.savepoint_)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { (void)rollback(); }

  Status commit();
  Status rollback();

 private:
  DbConnection* db_;
  std::string savepoint_;  // empty for the outermost transaction
};

// A statement's outcome without the count of rows it changed.
inline Status status_of(Result<std::int64_t> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace host::db
