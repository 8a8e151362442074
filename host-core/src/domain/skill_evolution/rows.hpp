#pragma once
// Reading suggestion rows and the one expiry statement the store's steps share.
#include <string>
#include <string_view>
#include <vector>

#include "stores/db/connection.hpp"
#include "domain/skill_evolution/store.hpp"

namespace host::skill_evolution {

// The 19 columns in the order read_suggestion_row reads them.
inline constexpr db::SqlPiece kColumns =
    "id, skill_name, action, summary, rationale, confidence, source_session_id, attempt_id, "
    "source_request_ids_json, review_score, skill_file_hash, written_file_hash, status, reason, "
    "evolution_session_id, evolution_turn_id, created_at, updated_at, expires_at";

// A row whose action is neither "create" nor "update" cannot be read.
Result<SkillEvolutionSuggestion> read_suggestion_row(const db::Row& row);

// "SELECT <columns> FROM skill_evolution_suggestions <tail>".
template <db::SqlPiece Tail>
inline constexpr db::Sql suggestions_where = db::sql_join<"SELECT ", kColumns, " FROM skill_evolution_suggestions ", Tail>;

// The suggestions a statement of suggestions_where selects, with its parameters.
template <typename... Args>
Result<std::vector<SkillEvolutionSuggestion>> select_suggestions(db::DbConnection& db, db::Sql sql,
                                                                 const Args&... args) {
  auto rows = db.query_all(sql, read_suggestion_row, args...);
  if (!rows) return std::unexpected(rows.error());
  std::vector<SkillEvolutionSuggestion> out;
  for (auto& r : *rows) {
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// Sets a row still in one of the `guard` statuses (a JSON array text) to "expired" with `reason`.
Status expire(db::DbConnection& db, const std::string& id, std::string_view guard, std::string_view reason,
              std::int64_t now);

// Adds `id` to `list` unless it is already there.
void add_once(std::vector<std::string>& list, const std::string& id);

}  // namespace host::skill_evolution
