/*
 * Imports one plugin session: it is validated, looked up by its origin, written as a transcript
 * file and then stored as rows in one transaction. The origin, made of plugin, source and external
 * id, decides whether a conversation is already present, in which case the answer names the
 * existing session. Files are written before the rows and removed again when storing fails. The
 * batch import shares the lookup and the row insertion.
 */
#include "core/base/ids.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"
#include "domain/plugin_sessions/validate.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::plugin_sessions {
namespace {

records::PluginImportAnswer skipped(const std::string& session_id) { return {false, session_id, true}; }

// The session row, its message index rows and its origin row; the caller holds the transaction.
Status insert_rows(db::DbConnection& db, std::string_view plugin_id, const std::string& source,
                   const std::optional<std::string>& source_label, const PreparedImportSession& s) {
  // Stored with the session row and used as the loop bound below, so the recorded count matches
  // the index rows. The texts run parallel to the records and must have an entry for each of them.
  const auto count = static_cast<std::int64_t>(s.messages.records.size());
  auto st = db::sessions_table::insert_plugin_import(db, s.session_id, s.title, s.project_id, source, count,
                                                     s.created_at_ms, s.updated_at_ms);
  if (!st) return st;
  for (std::int64_t i = 0; i < count; ++i) {
    const auto at = static_cast<std::size_t>(i);
    st = sessions::insert_message(db, s.session_id, i, std::nullopt, s.messages.records[at], s.messages.texts[at]);
    if (!st) return st;
  }
  // A plain insert on purpose of the key: a second row for the same plugin, source and external id
  // fails with a UNIQUE error, which insert_imported_session relies on to notice a concurrent
  // import.
  return db::status_of(db.execute(
      "INSERT INTO session_import_origins (plugin_id, source_id, external_id, session_id, source_label, origin_json, "
      "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      std::string(plugin_id), source, s.external_id, s.session_id, source_label, s.origin_json, s.created_at_ms));
}

// Drops any cached index for this id before the file is written, so that later reads do not use an
// entry older than the transcript.
Status write_files(DataArea& area, const PreparedImportSession& s) {
  sessions::evict_transcript_index(s.session_id);
  return transcripts::write_transcript(area.data_dir, s.session_id, s.created_at_text, s.messages.records, {});
}

}  // namespace

// All three parts form the key, so the same external id under another source or plugin is a
// different conversation.
Result<std::optional<std::string>> find_imported_session(db::DbConnection& db, std::string_view plugin_id,
                                                         std::string_view source, std::string_view external_id) {
  return db.query_optional(
      "SELECT session_id FROM session_import_origins WHERE plugin_id = ?1 AND source_id = ?2 AND external_id = ?3",
      [](const db::Row& r) { return r.text(0); }, plugin_id, source, external_id);
}

// On a known origin the row is pointed at the given session and its label and origin data are
// replaced; created_at keeps its first value.
Status upsert_import_origin(db::DbConnection& db, const std::string& plugin_id, const std::string& source,
                            const std::string& external_id, const std::string& session_id,
                            const std::string& source_label, const std::string& origin_json,
                            std::int64_t created_at) {
  return db::status_of(db.execute(
      "INSERT INTO session_import_origins (plugin_id, source_id, external_id, session_id, source_label, "
      "origin_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
      "ON CONFLICT (plugin_id, source_id, external_id) DO UPDATE SET session_id = excluded.session_id, "
      "source_label = excluded.source_label, origin_json = excluded.origin_json",
      plugin_id, source, external_id, session_id, source_label, origin_json, created_at));
}

// Repeating an import is not an error: the answer has imported false, skipped true and the id of
// the session already there. The stored session is not updated with the new content.
Result<records::PluginImportAnswer> insert_imported_session(DataArea& area, std::string_view plugin_id,
                                                            const std::string& source,
                                                            const std::optional<std::string>& source_label,
                                                            const Json& session) {
  if (auto st = check_payload_limits(session); !st) return std::unexpected(st.error());
  auto prepared = validate_session(area, session, base::new_random_uuid());
  if (!prepared) return std::unexpected(prepared.error());
  // Finds the common duplicate before any file is written. An import that slips in after this
  // lookup is caught by the UNIQUE constraint further down.
  auto existing = find_imported_session(area.db, plugin_id, source, prepared->external_id);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return skipped(**existing);

  if (auto st = write_files(area, *prepared); !st) {
    // A failed write may leave a partial transcript, and no row refers to it yet.
    transcripts::remove_session_files(area.data_dir, prepared->session_id);
    return std::unexpected(st.error());
  }
  // The lambda confines the transaction to its own scope, so it has ended before the clean-up and
  // the second lookup below run.
  Status stored = [&]() -> Status {
    auto tx = area.db.transaction();
    if (!tx) return std::unexpected(tx.error());
    if (auto st = insert_rows(area.db, plugin_id, source, source_label, *prepared); !st) return st;
    return tx->commit();
  }();
  if (!stored) {
    transcripts::remove_session_files(area.data_dir, prepared->session_id);
    sessions::evict_transcript_index(prepared->session_id);
    // Another import of the same conversation won the race: answer with its session.
    if (stored.error().chain().find("UNIQUE constraint failed") != std::string::npos) {
      // The UNIQUE error may stem from another table, so the origin is looked up again. If it is
      // found, the other import's session is the answer; if not, the original error is returned.
      auto again = find_imported_session(area.db, plugin_id, source, prepared->external_id);
      if (!again) return std::unexpected(again.error());
      if (*again) return skipped(**again);
    }
    return std::unexpected(stored.error());
  }
  return records::PluginImportAnswer{true, prepared->session_id, false};
}

// One transaction spans all sessions: if the third of five fails, the commit is not reached for
// the first two either. Files are left to the caller, which has to write them before and remove
// them on failure.
Status insert_prepared_sessions(db::DbConnection& db, std::string_view plugin_id, const std::string& source,
                                const std::optional<std::string>& source_label,
                                const std::vector<PreparedImportSession>& prepared) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  for (const auto& s : prepared)
    if (auto st = insert_rows(db, plugin_id, source, source_label, s); !st) return st;
  return tx->commit();
}

Result<Json> import_session(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  auto source = required_text(text_member(params, "source"), "source", 128);
  if (!source) return std::unexpected(source.error());
  auto label = read_source_label(params);
  if (!label) return std::unexpected(label.error());
  // Here the parameters are themselves the session object, with source and label beside its
  // fields; in a batch those two sit outside the list.
  auto answer = insert_imported_session(area, plugin_id, *source, *label, params);
  if (!answer) return std::unexpected(answer.error());
  return records::encode(*answer);
}

}  // namespace host::plugin_sessions
