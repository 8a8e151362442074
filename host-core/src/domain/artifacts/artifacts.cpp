/*
 * Keeps artifact rows in the database, one per session and path. Writing and merging both rely on
 * the conflict key (session_id, path), so a known path is updated in place instead of added twice.
 * Listing joins the sessions table for the title and turns the stored milliseconds into RFC 3339
 * text.
 */
#include "domain/artifacts/artifacts.hpp"

#include <algorithm>

#include "core/base/clock.hpp"

namespace host::artifacts {
namespace {

// Reads by position, so both queries in list_artifacts must select these five columns in this
// order.
ArtifactRecord read_row(const db::Row& r) {
  return {r.text(0), r.opt_text(1), r.text(2), r.text(3), base::format_rfc3339_ms(r.int64(4))};
}

}  // namespace

Status upsert_artifact(db::DbConnection& db, const std::string& session_id, const std::string& path,
                       const std::string& op, const std::optional<std::string>& turn_id) {
  auto done = db.execute(
      "INSERT INTO artifacts (session_id, path, op, turn_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(session_id, path) DO UPDATE SET op = excluded.op, "
      "turn_id = COALESCE(excluded.turn_id, artifacts.turn_id), updated_at = excluded.updated_at",
      session_id, path, op, turn_id, base::now_ms());
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<std::vector<ArtifactRecord>> list_artifacts(db::DbConnection& db, const std::optional<std::string>& session_id,
                                                   std::int64_t limit) {
  // A limit of 0 or -5 becomes 1, and 10000 becomes 500.
  limit = std::clamp<std::int64_t>(limit, 1, kMaxListLimit);
  if (session_id) {
    return db.query_all(
        "SELECT a.session_id, s.title, a.path, a.op, a.updated_at FROM artifacts a JOIN sessions s "
        "ON s.id = a.session_id WHERE a.session_id = ?1 ORDER BY a.updated_at DESC LIMIT ?2",
        read_row, *session_id, limit);
  }
  return db.query_all(
      "SELECT a.session_id, s.title, a.path, a.op, a.updated_at FROM artifacts a JOIN sessions s "
      "ON s.id = a.session_id ORDER BY a.updated_at DESC LIMIT ?1",
      read_row, limit);
}

// Matches the whole path, in every session; paths that merely begin with it stay.
Status relocate_artifact_path(db::DbConnection& db, const std::string& old_path, const std::string& new_path) {
  return db::status_of(db.execute("UPDATE artifacts SET path = ?1 WHERE path = ?2", new_path, old_path));
}

Status merge_artifacts(db::DbConnection& db, const std::string& from, const std::string& to) {
  // The rows of `from` stay where they are. If `from` has a path at time 50 and `to` has it at 80,
  // the row keeps 80 but takes the op of the copy.
  auto copied = db.execute(
      "INSERT INTO artifacts (session_id, path, op, turn_id, updated_at) SELECT ?2, path, op, turn_id, updated_at "
      "FROM artifacts WHERE session_id = ?1 ON CONFLICT(session_id, path) DO UPDATE SET op = excluded.op, "
      "turn_id = COALESCE(excluded.turn_id, artifacts.turn_id), "
      "updated_at = MAX(artifacts.updated_at, excluded.updated_at)",
      from, to);
  if (!copied) return std::unexpected(copied.error());
  return {};
}

nlohmann::json serialize_artifact(const ArtifactRecord& record) { return records::encode(record); }

}  // namespace host::artifacts
