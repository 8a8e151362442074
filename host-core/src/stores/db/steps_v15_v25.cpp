// Steps from schema 15 to 25, one version each.
#include "stores/db/schema.hpp"
#include "stores/db/steps.hpp"

namespace host::db::migrations {
namespace {

// Each step hands run_step_frame a body that moves the schema up one version; the frame makes the
// backup, opens the transaction and writes the version, so a body only changes tables and returns
// its first error. Several bodies look at the schema first, so a column that is already there is
// left alone. The step from 18 to 19 cannot use the frame, because it has to switch foreign keys
// off before the transaction opens. A "{}" in a commit text is filled with the backup's path.
StepTexts commit_only(std::int64_t from, std::int64_t to) {
  StepTexts t;
  t.commit = "commit schema v" + std::to_string(from) + " to v" + std::to_string(to) + " migration; backup {} remains";
  return t;
}

// One column decides for the whole batch, which may hold more than that column's ALTER. A failed
// lookup is returned as an error and not taken for "missing": SQLite refuses to add a column
// twice.
Status run_if_missing(DbConnection& db, std::string_view table, std::string_view column, Sql sql) {
  auto has = column_exists(db, table, column);
  if (!has) return std::unexpected(has.error());
  if (*has) return {};
  return db.execute_batch(sql);
}

// The copy names its columns, so the old table's column order does not matter, but a column left
// out of the lists is lost with the old table. DROP TABLE takes the indexes along, hence the three
// made again at the end. Other tables refer to sessions by name, so their references fit again
// after the rename.
constexpr std::string_view kSessionsV19 = R"(
CREATE TABLE sessions_v19 (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL DEFAULT '',
  project_id INTEGER REFERENCES projects(id) ON DELETE SET NULL,
  provider_id TEXT,
  model_id TEXT,
  mode TEXT NOT NULL DEFAULT 'agent',
  thinking_level TEXT NOT NULL DEFAULT 'off' CHECK (thinking_level IN ('off', 'minimal', 'low', 'medium', 'high', 'xhigh', 'max', 'omit')),
  permission_mode TEXT NOT NULL DEFAULT 'inherit' CHECK (permission_mode IN ('inherit', 'ask', 'accept-edits', 'auto')),
  source TEXT,
  deleted_at INTEGER,
  pinned INTEGER NOT NULL DEFAULT 0,
  last_seq INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
INSERT INTO sessions_v19 (id, title, project_id, provider_id, model_id, mode, thinking_level, permission_mode, source, deleted_at, pinned, last_seq, created_at, updated_at)
  SELECT id, title, project_id, provider_id, model_id, mode, thinking_level, permission_mode, source, deleted_at, pinned, last_seq, created_at, updated_at FROM sessions;
DROP TABLE sessions;
ALTER TABLE sessions_v19 RENAME TO sessions;
CREATE INDEX idx_sessions_updated ON sessions(updated_at DESC);
CREATE INDEX idx_sessions_project ON sessions(project_id) WHERE project_id IS NOT NULL;
CREATE INDEX idx_sessions_deleted ON sessions(deleted_at) WHERE deleted_at IS NOT NULL;
)";

}  // namespace

Status migrate_v15_to_v16(DbConnection& db, const StepContext& ctx) {
  StepTexts t;
  t.commit = "commit session collaboration migration";
  return run_step_frame(db, ctx, 15, 16, t, [](DbConnection& db) -> Status {
    if (auto st = db.execute_batch(StepSql::of(schema::kSessionCollaborationBatch)); !st) return st;
    return run_if_missing(db, "turn_queue", "session_message_id",
                          "ALTER TABLE turn_queue ADD COLUMN session_message_id TEXT;");
  });
}

Status migrate_v16_to_v17(DbConnection& db, const StepContext& ctx) {
  StepTexts t;
  t.commit = "commit plugin provider ownership migration";
  return run_step_frame(db, ctx, 16, 17, t, [](DbConnection& db) -> Status {
    if (auto st = run_if_missing(db, "providers", "owner_plugin_id",
                                 "ALTER TABLE providers ADD COLUMN owner_plugin_id TEXT;");
        !st)
      return st;
    // Runs even when the column was already there, hence IF NOT EXISTS; it must follow the ALTER,
    // since the index names the new column.
    return db.execute_batch(
        "CREATE INDEX IF NOT EXISTS idx_providers_owner ON providers(owner_plugin_id) WHERE owner_plugin_id IS NOT NULL;");
  });
}

Status migrate_v17_to_v18(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 17, 18, commit_only(17, 18), [](DbConnection& db) -> Status {
    auto table = table_exists(db, "turn_queue");
    if (!table) return std::unexpected(table.error());
    auto column = column_exists(db, "turn_queue", "priority");
    if (!column) return std::unexpected(column.error());
    // Without turn_queue there is nothing to extend, and ALTER TABLE would fail; the version still
    // moves to 18.
    if (!*table || *column) return {};
    return db.execute_batch("ALTER TABLE turn_queue ADD COLUMN priority INTEGER;");
  });
}

Status migrate_v18_to_v19(DbConnection& db, const StepContext& ctx) {
  // The backup comes first, so a failure here returns with foreign_keys untouched. SQLite ignores
  // a change of foreign_keys inside an open transaction, so the switch has to stand outside
  // run_in_transaction, on both sides of it.
  auto backup = backup_before_migration(db, ctx.db_path, 18, *ctx.fs);
  if (!backup) return std::unexpected(backup.error());
  // Off while the old table is dropped, so rows that refer to sessions are neither cascaded nor nulled.
  if (auto st = db.pragma_update("foreign_keys", 0); !st) return st;
  auto migrated = run_in_transaction(db, 19, *backup, commit_only(18, 19),
                                     [](DbConnection& db) { return db.execute_batch(kSessionsV19); });
  auto restored = db.pragma_update("foreign_keys", 1);
  if (!migrated) return migrated;
  if (!restored) {
    return std::unexpected(std::move(restored.error()).context("restore foreign_keys after schema v18 to v19 migration"));
  }
  return {};
}

Status migrate_v19_to_v20(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 19, 20, commit_only(19, 20), [](DbConnection& db) -> Status {
    auto table = table_exists(db, "turn_queue");
    if (!table) return std::unexpected(table.error());
    if (!*table) return {};
    // Each column is checked by itself, so a table with only user_message_id still gets
    // voice_origin_json. Sql keeps a view of the joined string, a temporary that lives until
    // run_if_missing returns.
    for (const char* column : {"user_message_id", "voice_origin_json"}) {
      if (auto st = run_if_missing(db, "turn_queue", column,
                                   StepSql::of(std::string("ALTER TABLE turn_queue ADD COLUMN ") + column + " TEXT;"));
          !st)
        return st;
    }
    return {};
  });
}

Status migrate_v20_to_v21(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 20, 21, commit_only(20, 21), [](DbConnection& db) -> Status {
    // todo_revision stands for both columns: they always came together.
    if (auto st = run_if_missing(db, "sessions", "todo_revision",
                                 "ALTER TABLE sessions ADD COLUMN todo_revision INTEGER NOT NULL DEFAULT 0;"
                                 "ALTER TABLE sessions ADD COLUMN todo_updated_at INTEGER;");
        !st)
      return st;
    return db.execute_batch(StepSql::of(schema::kSessionTodoBatch));
  });
}

Status migrate_v21_to_v22(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 21, 22, commit_only(21, 22), [](DbConnection& db) {
    // With id in the index, rows of equal updated_at have a fixed order, and a sort on both
    // columns can be read straight from it.
    return db.execute_batch(
        "DROP INDEX IF EXISTS idx_sessions_updated;"
        "CREATE INDEX IF NOT EXISTS idx_sessions_updated_id ON sessions(updated_at DESC, id DESC);");
  });
}

Status migrate_v22_to_v23(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 22, 23, commit_only(22, 23), [](DbConnection& db) -> Status {
    auto has = column_exists(db, "sessions", "title_source");
    if (!has) return std::unexpected(has.error());
    // Returns before the UPDATE as well, so sources recorded earlier are not worked out again from
    // the titles.
    if (*has) return {};
    if (auto st = db.execute_batch(
            "ALTER TABLE sessions ADD COLUMN title_source TEXT NOT NULL DEFAULT 'legacy' "
            "CHECK (title_source IN ('legacy', 'default', 'manual', 'generated'));");
        !st)
      return st;
    // Overwrites the 'legacy' default in every existing row: '' or 'New chat' becomes 'default',
    // 'Fix login' becomes 'manual'. The match is exact, so 'new chat' counts as 'manual'.
    auto r = db.execute(
        "UPDATE sessions SET title_source = CASE WHEN title IN ('', 'New task', 'New chat', "
        "'\u65b0\u5efa\u4efb\u52a1', '\u65b0\u5bf9\u8bdd', '\u65b0\u5efa\u4efb\u52d9', '\u65b0\u5c0d\u8a71', "
        "'\uc0c8 \uc791\uc5c5', '\uc0c8 \ucc44\ud305', 'Tarefa sem t\u00edtulo', 'Nova conversa', "
        "'Yeni g\u00f6rev', 'Yeni sohbet') THEN 'default' ELSE 'manual' END");
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Status migrate_v23_to_v24(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 23, 24, commit_only(23, 24),
                        [](DbConnection& db) { return db.execute_batch(StepSql::of(schema::kSideChatsBatch)); });
}

// The batch text is shared through the schema namespace, so an edit there also changes what this
// step gives a database still at version 24.
Status migrate_v24_to_v25(DbConnection& db, const StepContext& ctx) {
  return run_step_frame(db, ctx, 24, 25, commit_only(24, 25),
                        [](DbConnection& db) { return db.execute_batch(StepSql::of(schema::kRemoteIngressBatch)); });
}

}  // namespace host::db::migrations
