/*
 * Lists the live sessions a plug-in has imported and shows one of them in detail. Both requests
 * join sessions with session_import_origins on the plug-in id and leave out trashed rows. The
 * listing pages by offset and takes optional filters on source and update time; the detail view
 * adds the project path and the stored origin. load_imported_session is also the ownership check
 * for renaming and for reading messages, so a change to its condition reaches those requests too.
 */
#include <limits>

#include "core/base/clock.hpp"
#include "stores/db/projects.hpp"
#include "domain/plugin_sessions/plugin_sessions.hpp"
#include "core/records/plugin_session_views.hpp"

namespace host::plugin_sessions {
namespace {

// Shared by the list and the detail view, so both report a session the same way: the first flag
// tells whether it has a project, the second is false here.
records::PluginSessionBound bound_of(const std::optional<std::int64_t>& project_id) {
  return {project_id.has_value(), false};
}

// SQLite offsets are signed: one past that range gives an empty page anyway.
std::int64_t sql_offset(std::uint64_t offset) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Cast directly, 2^63 would turn negative, and SQLite treats a negative offset as zero, so the
  // first page would come back again.
  return static_cast<std::int64_t>(std::min(offset, kMax));
}

}  // namespace

// There are two layers to test: the outer Result fails on a database error, while an empty
// optional means no such session for this plug-in, or a trashed one.
Result<std::optional<ImportedSessionRow>> load_imported_session(db::DbConnection& db, std::string_view plugin_id,
                                                                std::string_view session_id) {
  return db.query_optional(
      "SELECT s.title, s.source, oi.external_id, s.last_seq, s.created_at, s.updated_at, s.project_id, "
      "oi.origin_json FROM sessions s JOIN session_import_origins oi ON oi.session_id = s.id "
      "WHERE oi.plugin_id = ?1 AND s.id = ?2 AND s.deleted_at IS NULL",
      [](const db::Row& r) {
        // The fields are filled by position, so the column order of the SELECT, these indexes and
        // the members of ImportedSessionRow must change together.
        return ImportedSessionRow{r.text(0),   r.text(1),   r.text(2),         r.int64(3),
                                  r.int64(4), r.int64(5), r.opt_int64(6), r.opt_text(7)};
      },
      plugin_id, session_id);
}

Result<Json> list_sessions(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  // Parameters that are not an object, such as null, list with the defaults. p is const, and
  // operator[] on a const Json must not be given a missing key, hence the contains test before
  // each read.
  const Json p = params.is_object() ? params : Json::object();
  auto lim = read_page_limit(p, "limit", 50, 200);
  if (!lim) return std::unexpected(lim.error());
  auto offset = read_offset_cursor(p.contains("cursor") ? &p["cursor"] : nullptr);
  if (!offset) return std::unexpected(offset.error());
  std::optional<std::string> source;
  if (p.contains("source")) {
    if (!p["source"].is_string()) return std::unexpected(invalid("source must be a string"));
    auto s = required_text(p["source"].get_ref<const std::string&>(), "source", 128);
    if (!s) return std::unexpected(s.error());
    source = std::move(*s);
  }
  std::optional<std::int64_t> updated_after;
  // An updatedAfter that is not a text is ignored, whereas a source of the wrong type above is an
  // error.
  if (p.contains("updatedAfter") && p["updatedAfter"].is_string()) {
    auto t = parse_timestamp(p["updatedAfter"].get_ref<const std::string&>(), "updatedAfter");
    if (!t) return std::unexpected(t.error());
    updated_after = t->ms;
  }

  // Absent filters bind as NULL and drop out of the one statement.
  auto rows = area.db.query_all(
      "SELECT s.id, s.title, s.source, oi.external_id, s.project_id, s.last_seq, s.created_at, s.updated_at "
      "FROM sessions s JOIN session_import_origins oi ON oi.session_id = s.id "
      "WHERE oi.plugin_id = ?1 AND s.deleted_at IS NULL AND (?2 IS NULL OR oi.source_id = ?2) "
      "AND (?3 IS NULL OR s.updated_at > ?3) ORDER BY s.updated_at DESC, s.id DESC LIMIT ?4 OFFSET ?5",
      [](const db::Row& r) {
        const auto project_id = r.opt_int64(4);
        return records::PluginSessionItem{r.text(0),
                                          r.text(1),
                                          r.text(2),
                                          r.text(3),
                                          project_id,
                                          r.int64(5),
                                          "imported",
                                          bound_of(project_id),
                                          base::format_rfc3339_ms(r.int64(6)),
                                          base::format_rfc3339_ms(r.int64(7))};
      },
      plugin_id, source, updated_after, *lim, sql_offset(*offset));
  if (!rows) return std::unexpected(rows.error());
  // A full page is taken as a sign that more may follow, which saves a count query. With exactly
  // 50 sessions and a limit of 50, the first page hands out "50" and the next one is empty and has
  // no cursor.
  const bool full = rows->size() == static_cast<std::size_t>(*lim);
  records::PluginSessionPage page{std::move(*rows), std::nullopt};
  if (full) page.nextCursor = std::to_string(saturating_add(*offset, static_cast<std::uint64_t>(*lim)));
  return records::encode(page);
}

Result<Json> get_session(DataArea& area, std::string_view plugin_id, const Json& params) {
  if (auto st = check_payload_limits(params); !st) return std::unexpected(st.error());
  auto id = required_text(text_member(params, "sessionId"), "sessionId", 128);
  if (!id) return std::unexpected(id.error());
  auto row = load_imported_session(area.db, plugin_id, *id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(not_found("session not found"));
  // s refers into row, so row has to stay alive and unmoved until the view is filled.
  const ImportedSessionRow& s = **row;
  records::PluginSessionView view;
  view.sessionId = std::move(*id);
  view.title = s.title;
  view.source = s.source;
  view.externalId = s.externalId;
  view.projectId = s.projectId;
  view.bound = bound_of(s.projectId);
  view.messageCount = s.lastSeq;
  view.createdAt = base::format_rfc3339_ms(s.createdAt);
  view.updatedAt = base::format_rfc3339_ms(s.updatedAt);
  if (s.projectId) {
    auto path = db::repositories::get_project_path(area.db, *s.projectId);
    if (!path) return std::unexpected(path.error());
    view.projectPath = std::move(*path);
  }
  // A stored origin that does not parse reads as one that names nothing.
  view.history = Json{{"modelId", nullptr}, {"projectPath", nullptr}, {"providerId", nullptr}};
  if (s.originJson) {
    // The last argument turns exceptions off, so broken text gives a discarded value. Text that
    // parses replaces the default object as a whole; the two are not merged.
    Json parsed = Json::parse(*s.originJson, nullptr, false);
    if (!parsed.is_discarded()) view.history = std::move(parsed);
  }
  return records::encode(view);
}

}  // namespace host::plugin_sessions
