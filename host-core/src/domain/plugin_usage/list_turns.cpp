/*
 * Answers one page of completed turns as JSON. The parameters are first checked and given defaults
 * in a Query, which then fills the placeholders of a single SQL statement; each row becomes a
 * record, and the last row handed out becomes the next cursor. A cursor holds a position only, so
 * a caller that wants the same window and filters on every page must send them again each time.
 */
#include <limits>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/plugin_usage/plugin_usage.hpp"

namespace host::plugin_usage {
namespace {

constexpr std::int64_t kDefaultWindowMs = 30LL * 24 * 60 * 60 * 1000;
// A span of exactly this length still passes. The error texts spell out 365 days and 500 rows, so
// they must change together with these constants.
constexpr std::int64_t kMaxWindowMs = 365LL * 24 * 60 * 60 * 1000;
constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 500;

Error invalid(std::string_view message) { return Error::invalid_params("INVALID_PARAMS: " + std::string(message)); }

// The member, or nothing when it is absent or null.
const Json* given(const Json& params, std::string_view name) {
  // Parameters that are not an object count as all absent, so they give the default query. The
  // returned pointer looks into params and lives no longer than it.
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() || it->is_null() ? nullptr : &*it;
}

// A whole JSON number in the signed 64-bit range; fractions and other kinds give nothing.
std::optional<std::int64_t> whole_number(const Json& v) {
  // The library also calls unsigned values integers, so this test must come first:
  // 9223372036854775808 would otherwise wrap to a negative number in the signed read below.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Two levels of result: an error means a bad value, while an empty optional means the member was
// not given and the caller picks the default.
Result<std::optional<std::int64_t>> non_negative(const Json& params, std::string_view name) {
  const Json* v = given(params, name);
  if (!v) return std::optional<std::int64_t>();
  auto n = whole_number(*v);
  if (!n || *n < 0) return std::unexpected(invalid(std::string(name) + " must be a non-negative integer"));
  return n;
}

struct Query {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::optional<std::string> session_id;
  std::optional<std::int64_t> project_id;
  std::int64_t limit = kDefaultLimit;
  std::optional<TurnCursor> cursor;
};

Result<Query> read_query(const Json& params) {
  Query q;
  auto to = non_negative(params, "toMs");
  if (!to) return std::unexpected(to.error());
  q.to_ms = to->value_or(base::now_ms());
  auto from = non_negative(params, "fromMs");
  if (!from) return std::unexpected(from.error());
  // The default start hangs on toMs, not on the clock: a request with only toMs gets the 30 days
  // before that moment.
  q.from_ms = from->value_or(q.to_ms - kDefaultWindowMs);
  if (q.to_ms < q.from_ms) return std::unexpected(invalid("toMs must be >= fromMs"));
  if (q.to_ms - q.from_ms > kMaxWindowMs) return std::unexpected(invalid("time window must span at most 365 days"));
  if (const Json* v = given(params, "sessionId")) {
    if (!v->is_string()) return std::unexpected(invalid("sessionId must be a string"));
    // Trimming serves the blank check only; the id is stored and compared untrimmed.
    if (base::trim(v->get_ref<const std::string&>()).empty())
      return std::unexpected(invalid("sessionId must be a non-empty string"));
    q.session_id = v->get<std::string>();
  }
  if (const Json* v = given(params, "projectId")) {
    // Negative project ids pass, unlike the two times.
    q.project_id = whole_number(*v);
    if (!q.project_id) return std::unexpected(invalid("projectId must be an integer"));
  }
  if (const Json* v = given(params, "limit")) {
    auto n = whole_number(*v);
    if (!n || *n < 1 || *n > kMaxLimit) return std::unexpected(invalid("limit must be an integer between 1 and 500"));
    q.limit = *n;
  }
  if (const Json* v = given(params, "cursor")) {
    if (!v->is_string()) return std::unexpected(invalid("cursor must be a string"));
    q.cursor = decode_turn_cursor(v->get_ref<const std::string&>());
    if (!q.cursor) return std::unexpected(invalid("cursor is invalid"));
  }
  return q;
}

}  // namespace

std::int64_t usage_token_count(const std::optional<std::string>& usage_json, std::string_view member) {
  if (!usage_json) return 0;
  // With exceptions off, broken JSON yields a discarded value, which is no object and so counts as
  // 0.
  const Json usage = Json::parse(*usage_json, nullptr, false);
  if (!usage.is_object()) return 0;
  auto it = usage.find(member);
  if (it == usage.end()) return 0;
  return whole_number(*it).value_or(0);
}

// Columns are read by position, so the SELECT list in list_turns and these indexes must change
// together. An empty title is left unset, like a null one.
records::PluginUsageTurn read_turn_row(const db::Row& row) {
  records::PluginUsageTurn turn;
  turn.turnId = row.text(0);
  turn.sessionId = row.text(1);
  auto title = row.opt_text(2);
  if (title && !title->empty()) turn.sessionTitle = std::move(title);
  turn.projectId = row.opt_int64(3);
  turn.providerId = row.opt_text(4);
  turn.modelId = row.opt_text(5);
  turn.startedAt = row.int64(6);
  turn.endedAt = row.int64(7);
  turn.inputTokens = row.opt_int64(8).value_or(0);
  turn.outputTokens = row.opt_int64(9).value_or(0);
  const auto usage = row.opt_text(10);
  turn.cacheReadTokens = usage_token_count(usage, "cacheReadTokens");
  turn.cacheWriteTokens = usage_token_count(usage, "cacheWriteTokens");
  turn.reasoningTokens = usage_token_count(usage, "reasoningTokens");
  return turn;
}

Result<Json> list_turns(db::DbConnection& db, const Json& params) {
  auto q = read_query(params);
  if (!q) return std::unexpected(q.error());
  // Both stay empty on the first page, for the query's "?1 IS NULL" branch. After a cursor (100,
  // "b") the next rows may be (100, "c") or (101, "a"), but not (100, "a").
  std::optional<std::int64_t> after_end;
  std::optional<std::string> after_id;
  if (q->cursor) {
    after_end = q->cursor->ended_at;
    after_id = q->cursor->turn_id;
  }
  // Keyset paging on (ended_at, id): a page starts strictly after the last row handed out.
  auto rows = db.query_all(
      "SELECT t.id, t.session_id, s.title, s.project_id, t.provider_id, t.model_id, t.started_at, t.ended_at, "
      "t.input_tokens, t.output_tokens, t.usage_json FROM turns t JOIN sessions s ON s.id = t.session_id "
      "WHERE s.deleted_at IS NULL AND t.status = 'completed' AND t.ended_at IS NOT NULL "
      "AND (?1 IS NULL OR t.ended_at > ?1 OR (t.ended_at = ?1 AND t.id > ?2)) "
      "AND t.ended_at >= ?3 AND t.ended_at <= ?4 AND (?5 IS NULL OR t.session_id = ?5) "
      "AND (?6 IS NULL OR s.project_id = ?6) ORDER BY t.ended_at ASC, t.id ASC LIMIT ?7",
      [](const db::Row& r) { return read_turn_row(r); }, after_end, after_id, q->from_ms, q->to_ms, q->session_id,
      q->project_id, q->limit + 1);
  if (!rows) return std::unexpected(rows.error());
  Json turns = Json::array();
  Json next = nullptr;
  const auto limit = static_cast<std::size_t>(q->limit);
  for (std::size_t i = 0; i < rows->size() && i < limit; ++i) {
    turns.push_back(records::encode((*rows)[i]));
  }
  // The query asks for one row more than the page holds, to learn whether another page exists.
  // With limit 200, a 201st row sets the cursor to row 200, the last one returned; exactly 200
  // rows leave nextCursor null. The index is valid because limit is at least 1.
  if (rows->size() > limit) {
    const auto& last = (*rows)[limit - 1];
    next = encode_turn_cursor({last.endedAt, last.turnId});
  }
  return Json{{"nextCursor", std::move(next)}, {"turns", std::move(turns)}};
}

}  // namespace host::plugin_usage
