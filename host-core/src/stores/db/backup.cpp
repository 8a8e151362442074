// The verified copy made before every migration step, and the archive of pre-v7 files.

#include <filesystem>

#include "core/base/utf8.hpp"
#include "stores/db/migrations.hpp"
#include "core/logging/logging.hpp"

namespace host::db::migrations {
namespace {

// 4 MiB, the most that one read of the copy asks for, so memory use does not grow with the
// database.
constexpr std::uint64_t kCopyChunk = 4u << 20;

// Replaces the part of the file name after its last dot; a name without one gains the suffix.
std::string with_extension(const std::string& path, const std::string& ext) {
  // The dot must lie after the last slash, or a dot in a folder name would be cut. With "bak",
  // "/d/app.db" gives "/d/app.bak", while "/d.x/app" gives "/d.x/app.bak".
  auto slash = path.find_last_of('/');
  std::size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.find_last_of('.');
  // A dot that opens the name (".kiv") does not start an extension.
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot + 1) + ext;
  return path + "." + ext;
}

// The size is read once, so bytes added to the source later are not copied. The sync before the
// close puts the data on disk before the caller renames the copy into place.
Status copy_file(fs::Filesystem& fs, const std::string& from, const std::string& to) {
  auto info = fs.stat(from);
  if (!info.exists) return fail("no such file: " + from);
  auto out = fs.open_write(to, true);
  if (!out) return std::unexpected(out.error());
  // Advances by what was actually read, so a short read is simply continued. A 10 MiB file takes
  // reads of 4, 4 and 2 MiB when each is full. An empty chunk has to be an error, as the offset
  // would then never move.
  for (std::uint64_t off = 0; off < info.size;) {
    auto chunk = fs.read_range(from, off, std::min(kCopyChunk, info.size - off));
    if (!chunk) return std::unexpected(chunk.error());
    if (chunk->empty()) return fail("unexpected end of file: " + from);
    if (auto st = (*out)->append(*chunk); !st) return st;
    off += chunk->size();
  }
  if (auto st = (*out)->sync(); !st) return st;
  return (*out)->close();
}

// Opens the copy as a real database and asks SQLite about it, so the copy has to be complete and
// closed by now. The connection is local and closes on return, before the caller renames or
// removes the file.
Status verify_copy(const std::string& tmp, std::int64_t version) {
  auto opened = DbConnection::open_file(tmp, fs::parent_of(tmp));
  if (!opened) return std::unexpected(std::move(opened.error()).context("open migration backup " + tmp));
  DbConnection copy = std::move(*opened);

  // Each lambda finalizes its statement before returning and lets its caller add the context to
  // any error.
  auto read_version = [&]() -> Result<std::int64_t> {
    auto st = copy.prepare("PRAGMA user_version");
    if (!st) return std::unexpected(st.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return fail("Query returned no rows");
    return st->row().int64(0);
  };
  auto v = read_version();
  if (!v) return std::unexpected(std::move(v.error()).context("read migration backup version " + tmp));
  // The version is stored inside the database file, so a mismatch shows that the copy is not the
  // schema the caller is about to migrate.
  if (*v != version) {
    return fail("migration backup " + tmp + " has schema version " + std::to_string(*v) + ", expected " +
                std::to_string(version));
  }

  auto check = [&]() -> Result<std::string> {
    auto st = copy.prepare("PRAGMA integrity_check");
    if (!st) return std::unexpected(st.error());
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return fail("Query returned no rows");
    return st->row().text(0);
  };
  auto verdict = check();
  if (!verdict) return std::unexpected(std::move(verdict.error()).context("check migration backup integrity " + tmp));
  if (*verdict != "ok") return fail("migration backup " + tmp + " failed integrity check: " + *verdict);
  return {};
}

}  // namespace

// For "/d/host.db" and version 12 this gives "/d/host.sqlite.v12.bak", so each schema version has
// its own backup.
std::string backup_path_for(const std::string& db_path, std::int64_t version) {
  return with_extension(db_path, "sqlite.v" + std::to_string(version) + ".bak");
}

// The order matters: empty the log, copy to a temporary name, verify, and only then replace an
// earlier backup. A failed copy or check thus leaves the earlier backup in place.
Result<std::string> backup_before_migration(DbConnection& db, const std::string& db_path, std::int64_t version,
                                            fs::Filesystem& fs) {
  const std::string n = std::to_string(version);
  {
    // Only the main file is copied, so transactions still in the write-ahead log must be moved
    // into it first. The block ends the statement before the copy starts.
    auto st = db.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    // Folds a failed prepare into the same result as a failed step, so one test handles both.
    Result<bool> has = st ? st->step() : Result<bool>(std::unexpected(st.error()));
    if (!has) return std::unexpected(std::move(has.error()).context("checkpoint database before v" + n + " backup"));
    if (!*has) {
      return std::unexpected(Error("Query returned no rows").context("checkpoint database before v" + n + " backup"));
    }
    // The first column is SQLite's busy flag: when it is not 0 the checkpoint could not finish,
    // and a copy could miss committed data.
    if (st->row().int64(0) != 0) return fail("database WAL is busy; cannot create v" + n + " migration backup");
  }

  const std::string backup = backup_path_for(db_path, version);
  const std::string tmp = backup + ".tmp";
  if (!base::is_valid_utf8(std::filesystem::path(backup).filename().string())) {
    return fail("migration backup path is not valid UTF-8");
  }

  // A run that was cut short can leave this file behind.
  if (fs.stat(tmp, false).exists) {
    if (auto st = fs.unlink(tmp); !st) {
      return std::unexpected(std::move(st.error()).context("remove stale migration backup " + tmp));
    }
  }

  if (auto st = copy_file(fs, db_path, tmp); !st) {
    (void)fs.unlink(tmp);
    return std::unexpected(std::move(st.error())
                               .context("copy schema v" + n + " database " + db_path + " to temporary backup " + tmp));
  }

  // The errors from verify_copy already name the file and the step, so no context is added here.
  if (auto st = verify_copy(tmp, version); !st) {
    (void)fs.unlink(tmp);
    return std::unexpected(st.error());
  }

  if (fs.stat(backup, false).exists) {
    if (auto st = fs.unlink(backup); !st) {
      return std::unexpected(std::move(st.error()).context("replace existing migration backup " + backup));
    }
  }
  // Both names are in the same folder, so the rename moves no data and the backup name never shows
  // a half-written file.
  if (auto st = fs.rename(tmp, backup); !st) {
    (void)fs.unlink(tmp);
    return std::unexpected(std::move(st.error()).context("install migration backup " + backup + " from " + tmp));
  }
  // The step that follows changes the live file; make the new name durable first (best effort).
  (void)fs.sync_dir(fs::parent_of(backup));
  return backup;
}

// Moves the old database aside so that a new one can start at its path. The archive name is fixed;
// version is used only in the log message. wal_merged must be true only if the log's content is
// already in the main file, since the log is then deleted.
Status archive_pre_v7_database(const std::string& db_path, std::int64_t version, bool wal_merged,
                               fs::Filesystem& fs) {
  const std::string archive = with_extension(db_path, "sqlite.v6.bak");
  (void)fs.unlink(archive);
  // A log left beside an earlier archive would be replayed into the new one.
  (void)fs.unlink(archive + "-wal");
  (void)fs.unlink(archive + "-shm");
  // The main file goes first: if this fails, its log is still beside it and nothing has been
  // separated.
  if (auto st = fs.rename(db_path, archive); !st) {
    return std::unexpected(std::move(st.error()).context("archive " + db_path + " -> " + archive));
  }
  // SQLite finds these files by adding the suffix to the database name, so they have to take the
  // archive's name to stay part of it.
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string side = db_path + suffix;
    if (wal_merged) {
      (void)fs.unlink(side);
      continue;
    }
    // The log still holds committed transactions of the archived file: keep it with the archive.
    if (!fs.stat(side, false).exists) continue;
    if (auto st = fs.rename(side, archive + suffix); !st) {
      // Left in place, it would be replayed into the new database.
      return std::unexpected(std::move(st.error()).context("archive " + side + " -> " + archive + suffix));
    }
  }
  logging::get(logging::kHostTarget)->warn("pre-v7 database archived; starting fresh (D119 transcript-file reset) from_version={}", version);
  return {};
}

}  // namespace host::db::migrations
