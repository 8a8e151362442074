/*
 * Writes titles only over ones that may still be replaced. Both functions validate the new title
 * first and store the validated text, then give the table's update the title they expect to find.
 * A false result means that no row was changed, while an error means that the title was rejected
 * or the database failed.
 */
#include "domain/sessions/titles.hpp"

#include <string>
#include <utility>

#include "domain/sessions/vocabulary.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {

Result<bool> set_generated_title(db::DbConnection& db, std::string_view session_id, std::string_view expected,
                                 std::string_view title) {
  auto checked = validate_session_title(title);
  if (!checked) return std::unexpected(checked.error());
  auto n = db::sessions_table::set_generated_title(db, session_id, expected, *checked);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<bool> refresh_default_title(db::DbConnection& db, std::string_view session_id, std::string_view title) {
  auto checked = validate_session_title(title);
  if (!checked) return std::unexpected(checked.error());
  auto stored = db.query_optional(
      "SELECT title, title_source FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
      [](const db::Row& r) { return std::pair(r.text(0), r.text(1)); }, session_id);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) return false;
  const auto& [old_title, source] = **stored;
  // The source alone does not decide: the stored title must also be one of the default titles, or
  // it is kept.
  if (source != "default" || !is_default_title(old_title)) return false;
  // Passing on the title just read ties the write to it, so a title changed since that read is not
  // replaced.
  auto n = db::sessions_table::refresh_default_title(db, session_id, old_title, *checked);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace host::sessions
