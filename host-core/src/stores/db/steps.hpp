#pragma once
// The migration steps, one function per from-version, and the frame they share.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "stores/db/migrations.hpp"

namespace host::db::migrations {

// SQL a step builds at run time, from table and column names it read from the schema itself;
// values are still bound. The one way past Sql's literal-only constructor.
struct StepSql {
  static Sql of(std::string_view text) { return Sql(Sql::Built{}, text); }
};

// How a step words its failures; "{}" in a text stands for the backup's path.
struct StepTexts {
  std::optional<std::string> apply;   // wraps failures before COMMIT; none: returned bare
  std::optional<std::string> commit;  // wraps a failed COMMIT; none: returned bare
  bool version_write_bare = false;    // the user_version write is reported without the apply text
};

// Backup of `from`, BEGIN, body, user_version = `to`, COMMIT.
Status run_step_frame(DbConnection& db, const StepContext& ctx, std::int64_t from, std::int64_t to,
                      const StepTexts& texts, const std::function<Status(DbConnection&)>& body);

// The same without the backup (the ladder makes the backup of version 7 itself).
Status run_in_transaction(DbConnection& db, std::int64_t to, const std::string& backup, const StepTexts& texts,
                          const std::function<Status(DbConnection&)>& body);

std::string fill_backup(const std::string& text, const std::string& backup);

Status migrate_v7_to_v8(DbConnection& db, const StepContext& ctx);
Status migrate_catch_up_to_v15(DbConnection& db, std::int64_t from, const StepContext& ctx);
Status migrate_v15_to_v16(DbConnection& db, const StepContext& ctx);
Status migrate_v16_to_v17(DbConnection& db, const StepContext& ctx);
Status migrate_v17_to_v18(DbConnection& db, const StepContext& ctx);
Status migrate_v18_to_v19(DbConnection& db, const StepContext& ctx);
Status migrate_v19_to_v20(DbConnection& db, const StepContext& ctx);
Status migrate_v20_to_v21(DbConnection& db, const StepContext& ctx);
Status migrate_v21_to_v22(DbConnection& db, const StepContext& ctx);
Status migrate_v22_to_v23(DbConnection& db, const StepContext& ctx);
Status migrate_v23_to_v24(DbConnection& db, const StepContext& ctx);
Status migrate_v24_to_v25(DbConnection& db, const StepContext& ctx);
Status migrate_v25_to_v26(DbConnection& db, const StepContext& ctx);
Status migrate_v26_to_v27(DbConnection& db, const StepContext& ctx);
Status migrate_v27_to_v28(DbConnection& db, const StepContext& ctx);
Status migrate_v28_to_v29(DbConnection& db, const StepContext& ctx);
Status migrate_v29_to_v30(DbConnection& db, const StepContext& ctx);
Status migrate_v30_to_v31(DbConnection& db, const StepContext& ctx);
Status migrate_v31_to_v32(DbConnection& db, const StepContext& ctx);
Status migrate_v32_to_v33(DbConnection& db, const StepContext& ctx);
Status migrate_v33_to_v34(DbConnection& db, const StepContext& ctx);
Status migrate_v34_to_v35(DbConnection& db, const StepContext& ctx);

}  // namespace host::db::migrations
