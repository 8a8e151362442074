#include "domain/sessions/titles.hpp"

#include <string>
#include <utility>

#include "domain/sessions/vocabulary.hpp"

namespace host::sessions {

Result<bool> set_generated_title(db::DbConnection& db, std::string_view session_id, std::string_view expected,
                                 std::string_view title) {
  auto checked = validate_session_title(title);
  if (!checked) return std::unexpected(checked.error());
  auto n = db.execute(
      "UPDATE sessions SET title = ?1, title_source = ?2 WHERE id = ?3 AND title = ?4 AND title_source = ?5 "
      "AND deleted_at IS NULL",
      *checked, "generated", session_id, expected, "default");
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
  if (source != "default" || !is_default_title(old_title)) return false;
  auto n = db.execute(
      "UPDATE sessions SET title = ?1 WHERE id = ?2 AND title = ?3 AND title_source = 'default' "
      "AND deleted_at IS NULL",
      *checked, session_id, old_title);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

}  // namespace host::sessions
