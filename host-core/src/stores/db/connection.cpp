/*
 * Wraps SQLite handles so that statements, transactions and stop requests clean up after
 * themselves. A connection hands out statements; a cached one leaves the cache while in use and
 * returns when dropped. Transactions and stop bindings are guards that act on the connection
 * through a plain pointer, so it must outlive them and stay at its address. SQLite failures become
 * error values, whose message is read before any call that could replace it.
 */
#include "stores/db/connection.hpp"

#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>

namespace host::db {
namespace {

// How many virtual-machine steps run between two looks at the stop token.
constexpr int kStepsBetweenStopChecks = 1000;

// SQLite calls this from inside a running statement; a result other than 0 makes that statement
// fail as interrupted.
int stop_requested(void* token) { return static_cast<std::stop_token*>(token)->stop_requested() ? 1 : 0; }

// SQLite counts every allocation under one process-wide mutex unless told not to; with many
// readers at once that mutex is where they queue. It must be said before the library starts.
void configure_library_once() {
  // A static local is initialized once even when several threads open connections together. The
  // result is ignored: if SQLite was already initialized, the setting is refused and opening goes
  // on.
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)done;
}

// The handle's message says more than the code's general text, which serves only when there is no
// handle.
Error sqlite_error(sqlite3* db, int rc) {
  if (db) return Error(sqlite3_errmsg(db));
  return Error(sqlite3_errstr(rc));
}

}  // namespace

// ---- Row ----

bool Row::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
// NULL reads as 0 here; use opt_int64 where the difference matters.
std::int64_t Row::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Row::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Row::text(int col) const {
  // The text is fetched before its length, because fetching may convert the value and change its
  // byte count. Using that length keeps any NUL bytes inside the text.
  const auto* p = sqlite3_column_text(stmt_, col);
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Row::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Row::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  // The current statement is released before the new one is taken over. The source loses its
  // pointer, so its destructor does nothing.
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    sql_ = std::move(other.sql_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    cached_ = other.cached_;
  }
  return *this;
}

void Statement::release() {
  if (!stmt_) return;
  // Once the connection is closed there is no cache to return to, and the statement is finalized
  // instead. The check reads through owner_, so a cached statement must be dropped before its
  // connection object is destroyed.
  if (cached_ && owner_ && owner_->db_) {
    owner_->give_back(std::move(sql_), stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// SQLite treats a parameter that was never bound as NULL, so a forgotten argument would go
// unnoticed without this check. A number used twice counts once: SQL with ?1, ?1 and ?2 needs two
// values.
Status Statement::check_count(int given) {
  int needed = parameter_count();
  if (given != needed) {
    return fail("Wrong number of parameters passed to query. Got " + std::to_string(given) + ", needed " +
                std::to_string(needed));
  }
  return {};
}

// Also the way an empty optional is bound.
Status Statement::bind_one(int idx, std::nullptr_t) {
  int rc = sqlite3_bind_null(stmt_, idx);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

// SQLite refuses to bind to a statement that has been stepped and not reset. This class offers no
// public reset, so each run takes a fresh statement from prepare or prepare_cached.
Status Statement::bind_one(int idx, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_, idx, v);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

Status Statement::bind_one(int idx, double v) {
  int rc = sqlite3_bind_double(stmt_, idx, v);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

Status Statement::bind_one(int idx, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes now, so the view may end right after this call. A
  // view whose data pointer is null binds NULL, not "".
  int rc = sqlite3_bind_text64(stmt_, idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

Status Statement::bind_one(int idx, TextRef v) {
  const std::string& text = v.text();
  // A length of -1 tells SQLite the text ends in a terminator; one with a NUL inside needs
  // its length.
  const bool whole = text.size() < static_cast<std::size_t>(INT_MAX) && !std::memchr(text.data(), 0, text.size());
  int rc = whole ? sqlite3_bind_text(stmt_, idx, text.c_str(), -1, SQLITE_STATIC)
                 : sqlite3_bind_text64(stmt_, idx, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(sqlite3_db_handle(stmt_), rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The message is taken before the reset, which ends the failed run so that it holds no locks.
  Error err = sqlite_error(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

// ---- DbConnection ----

DbConnection& DbConnection::operator=(DbConnection&& other) noexcept {
  if (this != &other) {
    // Closing first removes the progress handler while the old token still exists; the assignment
    // to stop_ below would otherwise free it too early.
    close();
    folder_ = std::move(other.folder_);
    db_ = std::exchange(other.db_, nullptr);
    serial_ = std::exchange(other.serial_, 0);
    stop_ = std::move(other.stop_);
    savepoints_ = other.savepoints_;
    capacity_ = other.capacity_;
    // Moving a list keeps its iterators valid, so the ones stored in cache_ still point at the
    // right entries.
    lru_ = std::move(other.lru_);
    cache_ = std::move(other.cache_);
    other.lru_.clear();
    other.cache_.clear();
  }
  return *this;
}

// SQLITE_OPEN_NOMUTEX means SQLite does not lock the connection itself, so two threads must not
// use it at the same time.
Result<DbConnection> DbConnection::open_file(const std::string& path, std::string folder) {
  return open_with(path, std::move(folder),
                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

// Without the create flag a missing file is an error, not a new database.
Result<DbConnection> DbConnection::open_read_only(const std::string& path, std::string folder) {
  return open_with(path, std::move(folder), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Result<DbConnection> DbConnection::open_with(const std::string& path, std::string folder, int flags) {
  // Absolute, so a name that begins with "file:" is never read as a URI.
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  const std::string target = ec ? path : absolute.string();
  configure_library_once();
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(target.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still gives a handle, which holds the message and must be closed.
    // Closing a null handle does nothing.
    Error err = sqlite_error(handle, rc);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(err));
  }
  sqlite3_extended_result_codes(handle, 1);
  return DbConnection(std::move(folder), handle);
}

std::uint64_t DbConnection::next_serial() {
  static std::atomic<std::uint64_t> last{0};
  // The first serial is 1, which leaves 0 free to mean no connection.
  return last.fetch_add(1) + 1;
}

bool DbConnection::read_only() const { return db_ != nullptr && sqlite3_db_readonly(db_, "main") == 1; }

Result<std::int64_t> DbConnection::data_version() {
  return query_row("PRAGMA data_version", [](const Row& r) { return r.int64(0); });
}

// Statements out on loan are not in the list and are left for their holders to finalize.
void DbConnection::finalize_cache() {
  for (auto& [sql, stmt] : lru_) sqlite3_finalize(stmt);
  lru_.clear();
  cache_.clear();
}

// Can be called again without effect. The cached statements go first, since any left open would
// keep the handle alive.
void DbConnection::close() {
  if (!db_) return;
  finalize_cache();
  sqlite3_progress_handler(db_, 0, nullptr, nullptr);  // its token goes with this connection
  // close_v2 defers the close while a statement handed out is still alive.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void DbConnection::set_cache_capacity(std::size_t n) {
  capacity_ = n;
  while (lru_.size() > capacity_) {
    // The map entry is erased before the list entry because its key is read from there. A capacity
    // of 0 empties the cache and makes give_back finalize every statement.
    sqlite3_finalize(lru_.front().second);
    cache_.erase(lru_.front().first);
    lru_.pop_front();
  }
}

Result<Statement> DbConnection::prepare_cached(Sql sql) {
  if (!db_) return fail("database connection is closed");
  std::string key(sql.text());
  if (auto it = cache_.find(key); it != cache_.end()) {
    // A cached statement is taken out of the cache, so no one else can reset or rebind it while it
    // is in use. Asking for the same text meanwhile compiles a second one.
    sqlite3_stmt* stmt = it->second->second;
    lru_.erase(it->second);
    cache_.erase(it);
    return Statement(this, std::move(key), stmt, true);
  }
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is compiled; several in one text need execute_batch. The
  // persistent flag tells SQLite that this one will be kept for long.
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                              nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  // Empty text or a lone comment compiles without error but gives no statement.
  if (!stmt) return fail("statement text holds no SQL");
  return Statement(this, std::move(key), stmt, true);
}

Result<Statement> DbConnection::prepare(Sql sql) {
  if (!db_) return fail("database connection is closed");
  sqlite3_stmt* stmt = nullptr;
  std::string_view text = sql.text();
  int rc = sqlite3_prepare_v2(db_, text.data(), static_cast<int>(text.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  if (!stmt) return fail("statement text holds no SQL");
  return Statement(this, std::string(text), stmt, false);
}

void DbConnection::give_back(std::string sql, sqlite3_stmt* stmt) {
  // The reset ends the read that an unfinished statement keeps open. Clearing the bindings drops
  // pointers to TextRef strings, which may be gone before the next use.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (capacity_ == 0) {
    sqlite3_finalize(stmt);
    return;
  }
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // The same text was checked out twice; keep the one already cached.
    sqlite3_finalize(stmt);
    return;
  }
  lru_.emplace_back(sql, stmt);
  cache_.emplace(std::move(sql), std::prev(lru_.end()));
  // One entry was added, so removing one is enough. With capacity 2 and A, B cached, returning C
  // finalizes A.
  if (lru_.size() > capacity_) {
    sqlite3_finalize(lru_.front().second);
    cache_.erase(lru_.front().first);
    lru_.pop_front();
  }
}

Status DbConnection::execute_batch(Sql sql) { return run_batch(sql.text()); }

// Statements that ran before a failure keep their effect unless the caller has a transaction open.
Status DbConnection::run_batch(std::string_view sql) {
  if (!db_) return fail("database connection is closed");
  const char* tail = sql.data();
  const char* end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* stmt = nullptr;
    const char* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &stmt, &next);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    // SQLite reports where the compiled statement ended, so semicolons inside strings or triggers
    // need no parsing here.
    tail = next;
    if (!stmt) continue;  // white space or a comment
    do {
      rc = sqlite3_step(stmt);
    } while (rc == SQLITE_ROW);
    if (rc != SQLITE_DONE) {
      Error err = sqlite_error(db_, rc);
      sqlite3_finalize(stmt);
      return std::unexpected(std::move(err));
    }
    sqlite3_finalize(stmt);
  }
  return {};
}

Status DbConnection::pragma_update(std::string_view name, std::int64_t value) {
  std::string sql = "PRAGMA ";
  sql += name;
  sql += "=";
  sql += std::to_string(value);
  return run_batch(sql);
}

Result<Transaction> DbConnection::transaction() {
  // SQLite does not allow BEGIN inside a transaction. The counter gives each savepoint its own
  // name, such as nested_1 and then nested_2.
  if (in_transaction()) {
    std::string name = "nested_" + std::to_string(++savepoints_);
    if (auto st = run_batch("SAVEPOINT " + name); !st) return std::unexpected(st.error());
    return Transaction(this, std::move(name));
  }
  if (auto st = execute_batch("BEGIN DEFERRED"); !st) return std::unexpected(st.error());
  return Transaction(this);
}

// The count belongs to the last INSERT, UPDATE or DELETE; a SELECT does not set it back to 0.
std::int64_t DbConnection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }
bool DbConnection::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
Error DbConnection::last_error() const { return db_ ? Error(sqlite3_errmsg(db_)) : Error("database connection is closed"); }

StopBinding DbConnection::stop_on(std::stop_token stop) {
  if (!db_) return StopBinding(nullptr, {});
  // The handler is installed once and always reads the same heap token; later calls only swap the
  // token's value.
  if (!stop_) {
    stop_ = std::make_unique<std::stop_token>();
    sqlite3_progress_handler(db_, kStepsBetweenStopChecks, stop_requested, stop_.get());
  }
  // The binding keeps the previous token and puts it back at its end, so nested bindings must end
  // in reverse order.
  return StopBinding(this, std::exchange(*stop_, std::move(stop)));
}

StopBinding::~StopBinding() {
  if (db_ && db_->stop_) *db_->stop_ = std::move(previous_);
}

// ---- Transaction ----

Status Transaction::commit() {
  if (!db_) return fail("transaction already finished");
  // Cleared before the work, so the destructor does not roll back after a commit, whether that
  // succeeded or failed.
  DbConnection* db = std::exchange(db_, nullptr);
  // Releasing a savepoint only merges its changes into the enclosing transaction, and a rollback
  // there still undoes them.
  if (!savepoint_.empty()) return db->run_batch("RELEASE " + savepoint_);
  auto st = db->execute_batch("COMMIT");
  // A failed COMMIT can leave the transaction open (busy); end it so nothing half-done lingers.
  if (!st && db->in_transaction()) (void)db->execute_batch("ROLLBACK");
  return st;
}

Status Transaction::rollback() {
  if (!db_) return {};
  DbConnection* db = std::exchange(db_, nullptr);
  if (!db->in_transaction()) return {};  // SQLite may already have rolled back on an error
  // ROLLBACK TO undoes the changes but leaves the savepoint open; RELEASE then removes it.
  if (!savepoint_.empty()) return db->run_batch("ROLLBACK TO " + savepoint_ + "; RELEASE " + savepoint_);
  return db->execute_batch("ROLLBACK");
}

}  // namespace host::db
