// The ladder driver, the walk that runs every step still due, and the frame of one step.
#include "stores/db/schema.hpp"
#include "stores/db/steps.hpp"

namespace host::db::migrations {
namespace {

Status wrap(Status st, const std::optional<std::string>& text, const std::string& backup) {
  if (st || !text) return st;
  return std::unexpected(std::move(st.error()).context(fill_backup(*text, backup)));
}

}  // namespace

std::string fill_backup(const std::string& text, const std::string& backup) {
  auto at = text.find("{}");
  if (at == std::string::npos) return text;
  return text.substr(0, at) + backup + text.substr(at + 2);
}

Status run_in_transaction(DbConnection& db, std::int64_t to, const std::string& backup, const StepTexts& texts,
                          const std::function<Status(DbConnection&)>& body) {
  auto tx = db.transaction();
  if (!tx) return wrap(std::unexpected(tx.error()), texts.apply, backup);
  if (auto st = body(db); !st) return wrap(std::move(st), texts.apply, backup);
  if (auto st = db.pragma_update("user_version", to); !st) {
    return texts.version_write_bare ? st : wrap(std::move(st), texts.apply, backup);
  }
  return wrap(tx->commit(), texts.commit, backup);
}

Status run_step_frame(DbConnection& db, const StepContext& ctx, std::int64_t from, std::int64_t to,
                      const StepTexts& texts, const std::function<Status(DbConnection&)>& body) {
  auto backup = backup_before_migration(db, ctx.db_path, from, *ctx.fs);
  if (!backup) return std::unexpected(backup.error());
  return run_in_transaction(db, to, *backup, texts, body);
}

Status run_step(DbConnection& db, std::int64_t from, const StepContext& ctx) {
  switch (from) {
    case 7: return migrate_v7_to_v8(db, ctx);
    case 8: case 9: case 10: case 11: case 12: case 13: case 14: return migrate_catch_up_to_v15(db, from, ctx);
    case 15: return migrate_v15_to_v16(db, ctx);
    case 16: return migrate_v16_to_v17(db, ctx);
    case 17: return migrate_v17_to_v18(db, ctx);
    case 18: return migrate_v18_to_v19(db, ctx);
    case 19: return migrate_v19_to_v20(db, ctx);
    case 20: return migrate_v20_to_v21(db, ctx);
    case 21: return migrate_v21_to_v22(db, ctx);
    case 22: return migrate_v22_to_v23(db, ctx);
    case 23: return migrate_v23_to_v24(db, ctx);
    case 24: return migrate_v24_to_v25(db, ctx);
    case 25: return migrate_v25_to_v26(db, ctx);
    case 26: return migrate_v26_to_v27(db, ctx);
    case 27: return migrate_v27_to_v28(db, ctx);
    case 28: return migrate_v28_to_v29(db, ctx);
    case 29: return migrate_v29_to_v30(db, ctx);
    case 30: return migrate_v30_to_v31(db, ctx);
    case 31: return migrate_v31_to_v32(db, ctx);
    case 32: return migrate_v32_to_v33(db, ctx);
    case 33: return migrate_v33_to_v34(db, ctx);
    case 34: return migrate_v34_to_v35(db, ctx);
    default: return fail("no migration step from schema version " + std::to_string(from));
  }
}

Status run_ladder(DbConnection& db, std::int64_t version, const StepContext& ctx) {
  if (version == 7) {
    auto backup = backup_before_migration(db, ctx.db_path, 7, *ctx.fs);
    if (!backup) return std::unexpected(backup.error());
    if (auto st = migrate_v7_to_v8(db, ctx); !st) {
      return std::unexpected(
          std::move(st.error()).context("apply schema v7 to v8 migration; backup " + *backup + " remains"));
    }
    return run_step(db, 8, ctx);
  }
  if (version >= 8 && version <= 34) return run_step(db, version, ctx);
  return fail("no migration step from schema version " + std::to_string(version));
}

Status walk(DbConnection& db, const StepContext& ctx) {
  auto version = repositories::read_user_version(db);
  if (!version) return std::unexpected(version.error());
  std::int64_t v = *version;
  for (std::int64_t n = 15; n <= 34; ++n) {
    if (v != n) continue;
    if (auto st = run_step(db, n, ctx); !st) return st;
    if (n == 34) break;
    auto again = repositories::read_user_version(db);
    if (!again) return std::unexpected(again.error());
    v = *again;
  }

  auto skill_tables = repositories::count_skill_evolution_tables(db);
  if (!skill_tables) return std::unexpected(skill_tables.error());
  if (*skill_tables < 2) return db.execute_batch(StepSql::of(schema::kSkillEvolutionBatch));
  return {};
}

Result<bool> column_exists(DbConnection& db, std::string_view table, std::string_view column) {
  // The table name is always a constant of this module; only the column is a parameter.
  std::string sql = "SELECT EXISTS(SELECT 1 FROM pragma_table_info('" + std::string(table) + "') WHERE name = ?1)";
  return db.query_row(StepSql::of(sql), [](const Row& r) { return r.boolean(0); }, column);
}

Result<bool> table_exists(DbConnection& db, std::string_view table) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
                      [](const Row& r) { return r.boolean(0); }, table);
}

Status add_column_if_missing(DbConnection& db, std::string_view table, std::string_view column,
                             std::string_view definition) {
  auto exists = column_exists(db, table, column);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};
  return db.execute_batch(StepSql::of("ALTER TABLE " + std::string(table) + " ADD COLUMN " + std::string(definition)));
}

}  // namespace host::db::migrations
