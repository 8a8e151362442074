// Opening kiv.sqlite: folder, connection settings, then by stored version a fresh schema, the
// archive of a pre-v7 file, the ladder, or a refusal; then the walk and the housekeeping.
#include <filesystem>

#include "stores/db/database.hpp"
#include "stores/db/message_phrase.hpp"
#include "stores/db/message_snippet.hpp"
#include "stores/db/migrations.hpp"
#include "stores/db/schema.hpp"
#include "stores/db/steps.hpp"

namespace host::db::repositories {
namespace {

constexpr std::string_view kConnectionPragmas =
    "PRAGMA journal_mode = WAL;"
    "PRAGMA synchronous = NORMAL;"
    "PRAGMA foreign_keys = ON;"
    "PRAGMA busy_timeout = 5000;"
    "PRAGMA temp_store = MEMORY;"
    "PRAGMA cache_size = -16000;"
    "PRAGMA trusted_schema = ON;";

Result<std::int64_t> query_count(DbConnection& db, Sql sql) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto has = st->step();
  if (!has) return std::unexpected(has.error());
  if (!*has) return fail("Query returned no rows");
  return st->row().int64(0);
}

Status create_fresh_schema(DbConnection& db) {
  // Must precede the first table and WAL, or a new file silently stays without auto-vacuum.
  if (auto st = db.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !st) return st;
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  for (auto batch : schema::fresh_batches()) {
    if (auto st = db.execute_batch(migrations::StepSql::of(batch)); !st) return st;
  }
  if (auto st = db.pragma_update("user_version", kSchemaVersion); !st) return st;
  return tx->commit();
}

// A file with tables but no version is not ours; a version past ours belongs to a newer program.
Status refuse_untouchable(DbConnection& db, const std::string& path, std::int64_t version) {
  if (version == 0) {
    auto tables = count_tables(db);
    if (!tables) return std::unexpected(tables.error());
    if (*tables > 0) return fail("database " + path + " has tables but no schema version; refusing to touch it");
  } else if (version < 0 || version > kSchemaVersion) {
    return fail("database schema version " + std::to_string(version) + " is newer than supported " +
                std::to_string(kSchemaVersion));
  }
  return {};
}

// The database holds the user's conversations. SQLite makes a new file 0644 whatever its
// folder and gives the -wal and -shm files the database's mode, so the file is made private
// before the open (an empty file is a new database), and one an older host left open is closed.
void make_database_private(const std::string& path, fs::Filesystem& fs) {
  if (!fs.stat(path, false).exists) {
    if (auto made = fs.create_new(path)) {
      (void)(*made)->close();
      (void)fs.set_mode(path, 0600);
    }
    return;
  }
  for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
    const auto info = fs.stat(file, false);
    if (info.exists && !info.is_symlink && (info.mode & 077) != 0) (void)fs.set_mode(file, info.mode & ~077u);
  }
}

Result<DbConnection> open_once(const std::string& path, const OpenOptions& options, fs::Filesystem& fs,
                               bool archived_already) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  std::string folder = ".";
  if (!parent.empty()) {
    if (auto st = fs::create_dirs(fs, parent); !st) return std::unexpected(st.error());
    folder = parent;
  }

  make_database_private(path, fs);
  auto opened = DbConnection::open_file(path, folder);
  if (!opened) return std::unexpected(std::move(opened.error()).context("open sqlite"));
  DbConnection db = std::move(*opened);

  // Files we refuse are judged before the connection settings, which would rewrite the header.
  if (auto early = read_user_version(db)) {
    if (auto st = refuse_untouchable(db, path, *early); !st) return std::unexpected(st.error());
  }
  // A new file gets incremental auto-vacuum before WAL is switched on: afterwards SQLite
  // silently keeps a fresh file at auto_vacuum 0.
  if (auto objects = query_count(db, "SELECT COUNT(*) FROM sqlite_master"); objects && *objects == 0) {
    (void)db.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;");
  }
  if (auto st = db.execute_batch(kConnectionPragmas); !st) return std::unexpected(st.error());
  if (auto st = register_message_snippet(db); !st) return std::unexpected(st.error());
  if (auto st = register_message_phrase(db); !st) return std::unexpected(st.error());
  db.set_cache_capacity(DbConnection::kDefaultCacheCapacity);

  auto version = read_user_version(db);
  if (!version) return std::unexpected(version.error());

  migrations::StepContext ctx{path, &fs, &options.services};
  std::int64_t v = *version;
  if (auto st = refuse_untouchable(db, path, v); !st) return std::unexpected(st.error());
  if (v == 0) {
    if (auto st = create_fresh_schema(db); !st) return std::unexpected(st.error());
  } else if (v >= 1 && v <= 6) {
    if (archived_already) {
      return fail("database " + path + " is still at schema version " + std::to_string(v) + " after its archive");
    }
    bool merged = false;
    if (auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE);")) {
      auto has = st->step();
      merged = has && *has && st->row().int64(0) == 0;
    }
    db.close();
    if (auto st = migrations::archive_pre_v7_database(path, v, merged, fs); !st) return std::unexpected(st.error());
    return open_once(path, options, fs, true);
  } else if (v >= 7 && v <= 34) {
    if (auto st = migrations::run_ladder(db, v, ctx); !st) return std::unexpected(st.error());
  }

  if (auto st = migrations::walk(db, ctx); !st) return std::unexpected(st.error());
  if (auto st = migrations::run_startup_housekeeping(db, options.services); !st) return std::unexpected(st.error());
  if (options.services.interrupt_collaboration_messages) {
    if (auto st = options.services.interrupt_collaboration_messages(db); !st) return std::unexpected(st.error());
  }
  return db;
}

}  // namespace

Result<DbConnection> open_database(const std::string& path) { return open_database(path, OpenOptions{}); }

Result<DbConnection> open_database(const std::string& path, const OpenOptions& options) {
  fs::Filesystem& fs = options.fs ? *options.fs : fs::real();
  return open_once(path, options, fs, false);
}

Result<std::int64_t> count_tables(DbConnection& db) {
  return query_count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'");
}

Result<std::int64_t> read_user_version(DbConnection& db) { return query_count(db, "PRAGMA user_version"); }

Result<std::int64_t> count_skill_evolution_tables(DbConnection& db) {
  return query_count(db,
                     "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table'\n"
                     "             AND name IN ('skill_evolution_attempts','skill_evolution_suggestions')");
}

}  // namespace host::db::repositories
