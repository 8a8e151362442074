/*
 * Answers a plug-in's requests to rename, title, trash or purge stored sessions. Each request
 * checks the payload bounds first, then reads its members, and only then goes to the database, so
 * a malformed request ends before anything is stored. Renaming and deleting look the session up
 * through its origin row, and one the plug-in did not import reads as not found; the two titling
 * requests skip that lookup and ask only for a plug-in id that is not blank. Failures travel as
 * the error of a Result, and the first one ends the request.
 */
#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"
#include "domain/sessions/title_context.hpp"
#include "domain/sessions/titles.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::plugin_sessions {
namespace {

// A missing, non-text or blank sessionId gives the same error: text_member turns the first two
// into empty text, and required_text refuses that.
Result<std::string> session_id_param(const Json& params) {
  return required_text(text_member(params, "sessionId"), "sessionId", 128);
}

// Automatic titling works on every session, but only for a caller that names itself.
Status require_plugin_id(std::string_view plugin_id) {
  if (base::trim(plugin_id).empty()) return std::unexpected(invalid("pluginId is required"));
  return {};
}

// Absent or not a text means trash.
Result<bool> read_purge_mode(const Json& params) {
  // On a Json that is not an object find returns end(), so that case falls back to trash too. Any
  // other text is refused, so a mistyped "purge" is not quietly taken as trash.
  auto it = params.find("mode");
  if (it == params.end() || !it->is_string()) return false;
  const auto& mode = it->get_ref<const std::string&>();
  if (mode == "purge") return true;
  if (mode == "trash") return false;
  return std::unexpected(invalid("mode must be trash or purge"));
}

}  // namespace

// Unlike load_imported_session this has no condition on deleted_at, so delete_session can still
// purge a session that already lies in the trash.
Result<bool> query_is_imported_session(db::DbConnection& db, std::string_view plugin_id,
                                       std::string_view session_id) {
  auto found = db.query_optional(
      "SELECT EXISTS(SELECT 1 FROM sessions s JOIN session_import_origins oi ON oi.session_id = s.id "
      "WHERE oi.plugin_id = ?1 AND s.id = ?2)",
      [](const db::Row& r) { return r.boolean(0); }, plugin_id, session_id);
  if (!found) return std::unexpected(found.error());
  return found->value_or(false);
}

Result<Json> rename_session(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  auto id = session_id_param(params);
  if (!id) return std::unexpected(id.error());
  auto title = required_text(text_member(params, "title"), "title", 200);
  if (!title) return std::unexpected(title.error());
  // The lookup skips trashed rows, so a trashed session cannot be renamed. set_live_title is not
  // given the plug-in id, so ownership has to be settled here first.
  auto owned = load_imported_session(area.db, plugin_id, *id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return std::unexpected(not_found("session not found"));
  auto changed = db::sessions_table::set_live_title(area.db, *id, *title);
  if (!changed) return std::unexpected(changed.error());
  return records::encode(records::PluginUpdatedAnswer{true});
}

Result<Json> auto_title_context(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  if (auto st = require_plugin_id(plugin_id); !st) return std::unexpected(st.error());
  auto id = session_id_param(params);
  if (!id) return std::unexpected(id.error());
  auto context = sessions::load_title_context(area.db, *id);
  if (!context) return std::unexpected(context.error());
  // Having no context is a normal outcome, answered with JSON null and not with an error.
  if (!*context) return Json(nullptr);
  return sessions::serialize_title_request(**context);
}

Result<Json> set_auto_title(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  if (auto st = require_plugin_id(plugin_id); !st) return std::unexpected(st.error());
  auto id = session_id_param(params);
  if (!id) return std::unexpected(id.error());
  auto expected = required_text(text_member(params, "expectedTitle"), "expectedTitle", 200);
  if (!expected) return std::unexpected(expected.error());
  auto title = required_text(text_member(params, "title"), "title", 200);
  if (!title) return std::unexpected(title.error());
  auto updated = sessions::set_generated_title(area.db, *id, *expected, *title);
  if (!updated) return std::unexpected(updated.error());
  // When nothing was updated the answer carries false; only a failed call becomes an error.
  return records::encode(records::PluginUpdatedAnswer{*updated});
}

Result<Json> delete_session(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  auto id = session_id_param(params);
  if (!id) return std::unexpected(id.error());
  auto purge = read_purge_mode(params);
  if (!purge) return std::unexpected(purge.error());
  auto owned = query_is_imported_session(area.db, plugin_id, *id);
  if (!owned) return std::unexpected(owned.error());
  if (!*owned) return std::unexpected(not_found("session not found"));

  if (!*purge) {
    // This branch returns before the cache and file steps below, which belong to purging alone.
    auto trashed = db::sessions_table::trash_plugin_import(area.db, *id, plugin_id, base::now_ms());
    if (!trashed) return std::unexpected(trashed.error());
    return records::encode(records::PluginDeletedAnswer{true});
  }
  // The foreign keys take every row that hangs on the session, its origin row included.
  auto removed = db::sessions_table::delete_plugin_import(area.db, *id, plugin_id);
  if (!removed) return std::unexpected(removed.error());
  // The rows go before the files: a delete that fails or matches no row returns while the
  // transcript files are still in place.
  if (*removed == 0) return std::unexpected(not_found("session not found"));
  sessions::evict_transcript_index(*id);
  transcripts::remove_session_files(area.data_dir, *id);
  return records::encode(records::PluginDeletedAnswer{true});
}

}  // namespace host::plugin_sessions
