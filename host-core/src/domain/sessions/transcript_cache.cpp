/*
 * Searches message text and builds the JSON of hits and message pages, and passes transcript index
 * lookups and evictions on to the transcript store. A search picks one of three statements by the
 * length of the trimmed query: a substring scan for short ones, the full-text index for the rest,
 * with an extra check of the whole phrase for long ones. All three give the same six columns in
 * the same order, so one loop reads any of them.
 */
#include "domain/sessions/transcript_cache.hpp"

#include <utility>

#include "core/base/utf8.hpp"
#include "stores/db/message_phrase.hpp"
#include "domain/sessions/summary.hpp"

#include "core/base/clock.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/line_text.hpp"

namespace host::sessions {
namespace {

// The inner select picks at most ?2 hits, and a snippet is made only for those. The match is
// repeated there because the snippet function works on a full-text query's current row, which the
// outer select does not have.
constexpr db::Sql kPhraseSearch =
    "WITH hits AS (SELECT m.id, m.mid, m.session_id, s.title, m.role, m.created_at FROM messages_fts "
    "JOIN messages m ON m.mid = messages_fts.rowid JOIN sessions s ON s.id = m.session_id "
    "WHERE messages_fts MATCH ?1 ORDER BY m.created_at DESC LIMIT ?2) "
    "SELECT hits.id, hits.session_id, hits.title, hits.role, hits.created_at, "
    "(SELECT kiv_snippet(messages_fts) FROM messages_fts "
    "WHERE messages_fts MATCH ?1 AND messages_fts.rowid = hits.mid) FROM hits";

// A phrase longer than the index's probe: the probe finds the messages, kiv_phrase_in keeps
// those that hold the whole phrase.
constexpr db::Sql kLongPhraseSearch =
    "WITH hits AS (SELECT m.id, m.mid, m.session_id, s.title, m.role, m.created_at FROM messages_fts "
    "JOIN messages m ON m.mid = messages_fts.rowid JOIN sessions s ON s.id = m.session_id "
    "WHERE messages_fts MATCH ?1 AND kiv_phrase_in(m.text, ?3) ORDER BY m.created_at DESC LIMIT ?2) "
    "SELECT hits.id, hits.session_id, hits.title, hits.role, hits.created_at, "
    "(SELECT kiv_snippet(messages_fts) FROM messages_fts "
    "WHERE messages_fts MATCH ?1 AND messages_fts.rowid = hits.mid) FROM hits";

// The first 160 characters of the message take the snippet's place here, as no full-text match
// exists to cut one from.
constexpr db::Sql kSubstringSearch =
    "SELECT m.id, m.session_id, s.title, m.role, m.created_at, substr(m.text, 1, 160) FROM messages m "
    "JOIN sessions s ON s.id = m.session_id WHERE m.text LIKE '%' || ?1 || '%' ESCAPE '\\' "
    "ORDER BY m.created_at DESC LIMIT ?2";

}  // namespace

Result<IndexHandle> get_transcript_index(const std::string& data_dir, std::string_view session_id,
                                             fs::Filesystem& fs) {
  return transcripts::cached_index(data_dir, session_id, fs);
}

// Must accompany the removal of a session's files, or a later lookup could be answered from the
// entry of a deleted transcript.
void evict_transcript_index(std::string_view session_id) { transcripts::evict_cached_index(session_id); }

Result<std::vector<MessageSearchHit>> search_messages(db::DbConnection& db, std::string_view query,
                                                      std::int64_t limit) {
  std::vector<MessageSearchHit> hits;
  const std::string_view trimmed = base::trim(query);
  if (trimmed.empty()) return hits;
  // Neither the index's query language nor LIKE can carry a NUL.
  if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(Error::invalid_params("query contains a NUL character"));
  // A limit of 0 or below becomes 1, and 500 becomes 100.
  limit = std::clamp<std::int64_t>(limit, 1, 100);

  std::string param;
  db::Sql sql = kSubstringSearch;
  const std::size_t chars = char_count(trimmed);
  const bool long_phrase = chars > db::kProbeChars;
  if (chars >= 3) {
    // One quoted phrase: the query can never form full-text operators.
    param.push_back('"');
    // Quotes inside the query are doubled to stay part of the phrase: say "hi" is bound as "say
    // ""hi""".
    for (char c : long_phrase ? db::phrase_probe(trimmed) : trimmed) {
      if (c == '"') param += '"';
      param += c;
    }
    param += '"';
    sql = long_phrase ? kLongPhraseSearch : kPhraseSearch;
  } else {
    for (char c : trimmed) {
      // Escapes LIKE's wildcards and the escape character itself, so they match literally: 5% is
      // bound as 5\% and does not match every text with a 5.
      if (c == '\\' || c == '%' || c == '_') param += '\\';
      param += c;
    }
    sql = kSubstringSearch;
  }
  auto stmt = db.prepare_cached(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Only the long-phrase statement has a ?3. It gets the whole trimmed query without added quotes,
  // because it is compared with the message text and not parsed as a full-text query.
  auto bound = long_phrase ? stmt->bind(param, limit, trimmed) : stmt->bind(param, limit);
  if (!bound) return std::unexpected(bound.error());
  for (;;) {
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto row = stmt->row();
    if (row.is_null(5)) return std::unexpected(Error("search row has no snippet"));
    // The values follow the hit's field order, not the select's: session id and title come before
    // the message id, and the snippet before the time.
    hits.push_back(MessageSearchHit{row.text(1), row.text(2), row.text(0), row.text(3), row.text(5),
                                    base::format_rfc3339_ms(row.int64(4))});
  }
  return hits;
}

nlohmann::json serialize_search_hit(const MessageSearchHit& hit) { return records::encode(hit); }

// Takes the page by value because its messages are emptied on the way. Summary members and page
// members end up side by side in one object, and on an equal name the page's value, written last,
// wins.
nlohmann::json serialize_message_page(MessagePage page) {
  nlohmann::json out = serialize_session_summary(page.summary);
  nlohmann::json messages = nlohmann::json::array();
  // Each message is let go once written, so a whole transcript is not held twice.
  for (auto& m : page.messages) messages.push_back(serialize_ui_message(std::exchange(m, {})));
  out["messages"] = std::move(messages);
  nlohmann::json rest = records::encode(page);
  for (auto& [name, value] : rest.items()) out[name] = std::move(value);
  return out;
}

}  // namespace host::sessions
