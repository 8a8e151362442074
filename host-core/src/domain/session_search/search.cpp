/*
 * Finds sessions by text and then shows the surroundings of one found message. Both searches rely
 * on an SQL function registered on the connection first, because the statements call it by name.
 * The session search lets SQL filter, count and page, then fetches up to two snippets for each hit
 * with matching messages. The context search confirms the message in the database, locates it in
 * the transcript and reads a window by position there, while the neighbouring matches come from
 * the database again.
 */
#include "domain/session_search/search.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/message_phrase.hpp"
#include "domain/session_search/text_match.hpp"
#include "domain/sessions/message_views.hpp"
#include "domain/sessions/summary.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/index.hpp"

namespace host::session_search {
namespace {

using nlohmann::json;

// NULL text counts as empty, so a session without a project yields 0 for the project's name and
// path instead of failing the query. Other non-text values raise an SQL error.
void contains_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
  std::string_view text;
  switch (sqlite3_value_type(argv[0])) {
    case SQLITE_NULL:
      break;
    case SQLITE_TEXT:
      // The text is fetched before its byte count, since sqlite3_value_text may convert the value
      // and so change its length; braces keep this left-to-right order.
      text = {reinterpret_cast<const char*>(sqlite3_value_text(argv[0])),
              static_cast<std::size_t>(sqlite3_value_bytes(argv[0]))};
      break;
    default:
      sqlite3_result_error(ctx, "kiv_search_contains: text must be TEXT or NULL", -1);
      return;
  }
  if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    sqlite3_result_error(ctx, "kiv_search_contains: needle must be TEXT", -1);
    return;
  }
  std::string_view needle{reinterpret_cast<const char*>(sqlite3_value_text(argv[1])),
                          static_cast<std::size_t>(sqlite3_value_bytes(argv[1]))};
  if (!base::is_valid_utf8(text) || !base::is_valid_utf8(needle)) {
    sqlite3_result_error(ctx, "kiv_search_contains: invalid UTF-8", -1);
    return;
  }
  sqlite3_result_int(ctx, contains_folded(text, needle) ? 1 : 0);
}

// Builds a quoted full-text phrase in which inner quotes are doubled, so the words are not read as
// query operators: say "hi" becomes "say ""hi""".
std::string phrase(std::string_view q) {
  std::string out = "\"";
  for (char c : q) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Parameters are ?1 the query, ?2 the phrase, ?3 the offset and ?4 the row limit. Filter is
// spliced into the message subquery, so it narrows message matches but not title or project
// matches. The left join keeps sessions found by metadata alone, with a count of 0. The id breaks
// ties between equal update times, which keeps the order of pages definite.
template <db::SqlPiece Filter>
constexpr db::Sql session_sql = db::sql_join<
    "WITH matched AS (SELECT m.session_id, COUNT(*) AS count FROM messages m "
    "WHERE m.role IN ('user', 'assistant') AND kiv_search_contains(m.text, ?1) ",
    Filter,
    // Columns 0 to 17 are those of the session list select, so its row reader applies.
    "GROUP BY m.session_id) "
    "SELECT s.id, s.title, s.last_seq, p.path, s.model_id, s.provider_id, s.mode, s.thinking_level, "
    "s.permission_mode, s.updated_at, s.created_at, s.vode_mode, "
    "EXISTS (SELECT 1 FROM task_runs r WHERE r.session_id = s.id) AS scheduled_run, "
    "EXISTS (SELECT 1 FROM side_chats sc WHERE sc.side_chat_id = s.id) AS side_chat, "
    "s.project_group_id, s.execution_kind, s.execution_host_key, s.execution_working_dir, "
    "p.name, COALESCE(matched.count, 0), "
    "(kiv_search_contains(s.title, ?1) OR kiv_search_contains(p.name, ?1) OR kiv_search_contains(p.path, ?1)) "
    "AS metadata_match "
    "FROM sessions s LEFT JOIN projects p ON p.id = s.project_id "
    "LEFT JOIN matched ON matched.session_id = s.id "
    "WHERE s.deleted_at IS NULL AND (matched.count > 0 OR metadata_match) "
    "ORDER BY s.updated_at DESC, s.id ASC LIMIT ?4 OFFSET ?3">;

// Reads by column position: 18 is the project name, 19 the message count and 20 the metadata
// match. Changing the select list means changing these numbers too. The match list starts empty
// and is filled in later by search_sessions.
Result<SessionMatch> map_session_row(const db::Row& r) {
  auto summary = sessions::read_summary_row(r);
  if (!summary) return std::unexpected(summary.error());
  return SessionMatch{std::move(*summary), r.opt_text(18), r.boolean(20), r.int64(19), {}};
}

// Finds the nearest matching message by seq on one side. The comparison is strict, so the message
// itself is never its own neighbour, and the sort order makes LIMIT 1 take the closest one.
Result<std::optional<std::string>> neighbour_match(db::DbConnection& db, const std::string& session_id,
                                                   const std::string& message_id, const std::string& query,
                                                   bool next) {
  const db::Sql sql =
      next ? db::Sql("SELECT id FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') AND "
                     "kiv_search_contains(text, ?2) AND seq > (SELECT seq FROM messages WHERE id = ?3) ORDER BY seq ASC "
                     "LIMIT 1")
           : db::Sql("SELECT id FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') AND "
                     "kiv_search_contains(text, ?2) AND seq < (SELECT seq FROM messages WHERE id = ?3) ORDER BY seq DESC "
                     "LIMIT 1");
  return db.query_optional(sql, [](const db::Row& r) { return r.text(0); }, session_id, query, message_id);
}

}  // namespace

std::optional<Direction> parse_direction(std::string_view text) {
  if (text == "around") return Direction::around;
  if (text == "before") return Direction::before;
  if (text == "after") return Direction::after;
  return std::nullopt;
}

// The deterministic flag tells SQLite that equal arguments give equal results, which holds because
// the callback uses nothing but its two arguments. The registration belongs to this connection
// alone.
Status register_search_function(db::DbConnection& db) {
  const int rc = sqlite3_create_function_v2(db.handle(), "kiv_search_contains", 2,
                                            SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                            contains_function, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(db.last_error());
  return {};
}

// A blank query returns an empty page without touching the database. A negative offset becomes 0,
// and the limit is held between 1 and kMaxLimit.
Result<SessionSearchPage> search_sessions(db::DbConnection& db, std::string_view query, std::int64_t offset,
                                          std::int64_t limit) {
  const std::string q(base::trim(query));
  SessionSearchPage page;
  if (q.empty()) return page;
  offset = std::max<std::int64_t>(offset, 0);
  limit = std::clamp<std::int64_t>(limit, 1, kMaxLimit);
  if (auto st = register_search_function(db); !st) return std::unexpected(st.error());

  // The index only narrows the messages down, kiv_search_contains decides: its probe will do.
  const db::Sql sql = full_text_applies(q)
                          ? session_sql<"AND m.mid IN (SELECT rowid FROM messages_fts WHERE messages_fts MATCH ?2) ">
                          : session_sql<"AND ?2 IS NOT NULL ">;
  // One row more than the limit is requested to learn whether another page exists. With offset 60
  // and limit 30, 31 rows mean the last is dropped and the next offset is 90; 30 rows or fewer
  // leave it unset.
  auto rows = db.query_all(sql, map_session_row, q, phrase(db::phrase_probe(q)), offset,
                           limit + 1);
  if (!rows) return std::unexpected(rows.error());
  for (auto& row : *rows) {
    if (!row) return std::unexpected(row.error());
    page.hits.push_back(std::move(*row));
  }
  if (static_cast<std::int64_t>(page.hits.size()) > limit) {
    page.hits.resize(static_cast<std::size_t>(limit));
    // The comparison is made by subtraction so that the addition cannot overflow; an offset too
    // close to the maximum yields the maximum.
    page.next_offset = offset > std::numeric_limits<std::int64_t>::max() - limit ? std::numeric_limits<std::int64_t>::max()
                                                                               : offset + limit;
  }
  // Sessions found by title or project alone have no messages to show. The others get their two
  // newest matches, while message_count keeps the full number, so 7 matching messages still show 2
  // snippets.
  for (auto& hit : page.hits) {
    if (hit.message_count <= 0) continue;
    auto matches = db.query_all(
        "SELECT id, role, created_at, text FROM messages WHERE session_id = ?1 AND role IN ('user', 'assistant') "
        "AND kiv_search_contains(text, ?2) ORDER BY created_at DESC, seq DESC, id ASC LIMIT 2",
        [&q](const db::Row& r) {
          return MessageMatch{r.text(0), r.text(1), base::format_rfc3339_ms(r.int64(2)),
                              sentence_snippet(r.text(3), q, kSentenceSnippetChars)};
        },
        hit.session.id, q);
    if (!matches) return std::unexpected(matches.error());
    hit.matches = std::move(*matches);
  }
  return page;
}

// Only the found message in an "around" window is cut near its match. The rest get an empty query,
// which makes make_snippet keep the text from its beginning.
std::vector<ContextMessage> context_message_view(const std::vector<records::MessageRecord>& entries,
                                                 std::string_view message_id, std::string_view query,
                                                 Direction direction) {
  std::vector<ContextMessage> out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    const bool focus = entry.id == message_id && direction == Direction::around;
    out.push_back({entry.id, entry.role, entry.createdAt, entry.toolName,
                   make_snippet(sessions::message_text(entry), focus ? query : std::string_view(),
                                kContextContentChars)});
  }
  return out;
}

// An empty result means the message was not found, either in the live session's rows or in the
// transcript; an error means that a lookup or read failed.
Result<std::optional<SearchContext>> search_context(db::DbConnection& db, const std::string& data_dir,
                                                    const std::string& session_id, const std::string& message_id,
                                                    Direction direction, std::string_view query) {
  if (auto st = register_search_function(db); !st) return std::unexpected(st.error());
  auto found = db.query_optional(
      "SELECT 1 FROM sessions s JOIN messages m ON m.session_id = s.id WHERE s.id = ?1 AND m.id = ?2 "
      "AND s.deleted_at IS NULL",
      [](const db::Row&) { return true; }, session_id, message_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<SearchContext>();
  auto index = sessions::get_transcript_index(data_dir, session_id);
  if (!index) return std::unexpected(index.error());
  auto position = transcripts::find_message(data_dir, session_id, **index, message_id);
  if (!position) return std::unexpected(position.error());
  if (!*position) return std::optional<SearchContext>();

  const std::size_t p = **position;
  const std::size_t n = (*index)->message_offsets.size();
  std::size_t first = 0, last = 0;
  // The window is half open, from first up to but not including last. With p = 25 and n = 40,
  // "around" gives 15 to 36 (21 messages), "before" 5 to 25 and "after" 26 to 40. The two paging
  // directions leave out the message itself, which the client already named.
  switch (direction) {
    case Direction::around:
      first = p > 10 ? p - 10 : 0;
      last = std::min(p + 11, n);
      break;
    case Direction::before:
      first = p > 20 ? p - 20 : 0;
      last = p;
      break;
    case Direction::after:
      first = std::min(p + 1, n);
      last = std::min(p + 21, n);
      break;
  }
  SearchContext context;
  // Nothing is read for an empty window, such as "before" at position 0 or "after" at the last
  // message.
  if (last > first) {
    auto window = transcripts::read_message_window(data_dir, session_id, **index, first, true, last - first);
    if (!window) return std::unexpected(window.error());
    auto entries = sessions::dedupe_entries_by_id(std::move(window->messages));
    context.messages = context_message_view(entries, message_id, query, direction);
  }
  // These flags come from positions, not from the number of entries returned, which can be smaller
  // once duplicate ids are removed.
  context.has_more_before = first > 0;
  context.has_more_after = last < n;
  const std::string q(base::trim(query));
  // The neighbours are searched in the whole session, so their ids may lie outside the window. A
  // blank query leaves both unset.
  if (!q.empty()) {
    auto previous = neighbour_match(db, session_id, message_id, q, false);
    if (!previous) return std::unexpected(previous.error());
    auto next = neighbour_match(db, session_id, message_id, q, true);
    if (!next) return std::unexpected(next.error());
    context.previous_match_id = std::move(*previous);
    context.next_match_id = std::move(*next);
  }
  return std::optional<SearchContext>(std::move(context));
}

json serialize_search_page(const SessionSearchPage& page) { return records::encode(page); }

json serialize_search_context(const SearchContext& context) { return records::encode(context); }

}  // namespace host::session_search
