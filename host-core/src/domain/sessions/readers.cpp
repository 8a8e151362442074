/*
 * Holds small queries on sessions, turns, messages and revisions, plus two helpers for shaping
 * output. The queries share the column readers below and pass a database failure on unchanged.
 * Those built on EXISTS or an aggregate yield a row even when nothing matches, so they answer
 * false or a number; the plain selects for a running turn or a title give the no-rows failure,
 * which is_no_rows recognises.
 */
#include "domain/sessions/readers.hpp"

#include <array>
#include <algorithm>

#include "domain/sessions/summary.hpp"

namespace host::sessions {
namespace {

// The text DbConnection::query_row gives a statement without a row.
constexpr std::string_view kNoRows = "Query returned no rows";

auto text_at(int col) {
  return [col](const db::Row& r) { return r.text(col); };
}
auto int_at(int col) {
  return [col](const db::Row& r) { return r.int64(col); };
}
auto bool_at(int col) {
  return [col](const db::Row& r) { return r.boolean(col); };
}

}  // namespace

// Compares the whole message, so an error whose text was extended on the way no longer counts as
// no rows.
bool is_no_rows(const Error& error) { return error.message == kNoRows; }

Result<std::string> query_running_turn_id(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT id FROM turns WHERE session_id = ?1 AND status = 'running'", text_at(0), session_id);
}

// A deleted session gives the no-rows failure, just like an unknown id.
Result<TitleModel> query_session_title_model(db::DbConnection& db, std::string_view session_id) {
  return db.query_row(
      "SELECT title, title_source, provider_id, model_id FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
      [](const db::Row& r) { return TitleModel{r.text(0), r.text(1), r.opt_text(2), r.opt_text(3)}; }, session_id);
}

// Deleted sessions count as existing here; query_live_session_exists leaves them out.
Result<bool> query_session_exists(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)", bool_at(0), session_id);
}

Result<std::vector<std::string>> query_all_session_ids(db::DbConnection& db) {
  return db.query_all("SELECT id FROM sessions", text_at(0));
}

Result<bool> query_live_session_exists(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1 AND deleted_at IS NULL)", bool_at(0),
                      session_id);
}

// If a running turn's first message has seq 5, an anchor at seq 4 is valid, while anchors at 5 and
// 7 are not. A message without a turn drops out of the join and blocks nothing.
Result<bool> query_anchor_message_valid(db::DbConnection& db, std::string_view session_id,
                                        std::string_view anchor_id) {
  return db.query_row(
      "SELECT EXISTS(SELECT 1 FROM messages anchor WHERE anchor.session_id = ?1 AND anchor.id = ?2 "
      "AND NOT EXISTS(SELECT 1 FROM messages m JOIN turns t ON t.id = m.turn_id "
      "WHERE m.session_id = ?1 AND t.status = 'running' AND m.seq <= anchor.seq))",
      bool_at(0), session_id, anchor_id);
}

// Built on the highest index, not on the count: revisions 1 and 3 give 4, and a root without
// revisions gives 1. Nothing is reserved, so two reads without an insert between them give the
// same number.
Result<std::int64_t> query_next_revision_index(db::DbConnection& db, std::string_view session_id,
                                               std::string_view root_user_id) {
  return db.query_row(
      "SELECT COALESCE(MAX(revision_index), 0) + 1 FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2",
      int_at(0), session_id, root_user_id);
}

Result<std::int64_t> query_revision_count(db::DbConnection& db, std::string_view session_id,
                                          std::string_view root_user_id) {
  return db.query_row("SELECT COUNT(*) FROM message_revisions WHERE session_id = ?1 AND root_user_id = ?2", int_at(0),
                      session_id, root_user_id);
}

// Keeps the order of the input.
std::vector<nlohmann::json> session_list_views(const std::vector<records::SessionSummary>& sessions,
                                               const std::set<std::string>& hidden) {
  std::vector<nlohmann::json> out;
  for (const auto& summary : sessions)
    if (!hidden.contains(summary.id)) out.push_back(session_value(summary));
  return out;
}

// The comparison is exact and case-sensitive.
bool is_extra_usage_member(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kCounts = {"inputTokens",      "outputTokens",    "cacheReadTokens",
                                                              "cacheWriteTokens", "reasoningTokens", "totalTokens"};
  return std::ranges::find(kCounts, name) == kCounts.end();
}

}  // namespace host::sessions
