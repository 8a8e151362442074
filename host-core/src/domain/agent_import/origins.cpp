/*
 * Ties each imported object, keyed by source, unit and external id, to the target it became.
 * record_origin does its writes inside one transaction and commits only when the last has
 * succeeded; for a session it also stores an origin on the plug-in side. list_origins reads the
 * keys of one source back as JSON.
 */
#include "domain/agent_import/agent_import.hpp"
#include "core/base/clock.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"

namespace host::agent_import {

Status record_origin(db::DbConnection& db, const OriginInput& o) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  const std::int64_t now = base::now_ms();
  // One target has one origin: an older key that pointed at it goes first.
  auto st = db::status_of(db.execute("DELETE FROM import_object_origins WHERE target_kind = ?1 AND target_id = ?2",
                                     o.targetKind, o.targetId));
  if (!st) return st;
  // created_at is missing from the update list, so a repeated import keeps the time of the first
  // one while the target, fingerprint, job and updated_at are replaced.
  st = db::status_of(db.execute(
      "INSERT INTO import_object_origins (source_id, unit, external_id, target_kind, target_id, fingerprint, job_id, "
      "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
      "ON CONFLICT (source_id, unit, external_id) DO UPDATE SET target_kind = excluded.target_kind, "
      "target_id = excluded.target_id, fingerprint = excluded.fingerprint, job_id = excluded.job_id, "
      "updated_at = excluded.updated_at",
      o.sourceId, o.unit, o.externalId, o.targetKind, o.targetId, o.fingerprint, o.jobId, now));
  if (!st) return st;
  if (o.targetKind == "session") {
    // The session then reads as one that the agent import brought in, for the plug-in requests.
    std::string label = o.sourceId;
    // The prefix is 8 characters long: "builtin.abc" gives the label "abc", any other source id is
    // the label as it stands.
    if (label.starts_with("builtin.")) label.erase(0, 8);
    const std::string origin = Json{{"fingerprint", o.fingerprint}, {"jobId", o.jobId}}.dump();
    st = plugin_sessions::upsert_import_origin(db, std::string(kAgentImportPluginId), o.sourceId, o.externalId,
                                               o.targetId, label, origin, now);
    if (!st) return st;
  }
  return tx->commit();
}

Result<Json> list_origins(db::DbConnection& db, std::string_view source_id) {
  auto rows = db.query_all(
      "SELECT unit, external_id FROM import_object_origins WHERE source_id = ?1",
      [](const db::Row& r) { return records::ImportOriginRow{r.text(0), r.text(1)}; }, std::string(source_id));
  if (!rows) return std::unexpected(rows.error());
  return records::encode(*rows);
}

}  // namespace host::agent_import
