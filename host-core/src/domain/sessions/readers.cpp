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

bool is_no_rows(const Error& error) { return error.message == kNoRows; }

Result<std::optional<std::string>> query_turn_usage_json(db::DbConnection& db, std::string_view turn_id) {
  return db.query_row("SELECT usage_json FROM turns WHERE id = ?1", [](const db::Row& r) { return r.opt_text(0); },
                      turn_id);
}

Result<std::string> query_session_mode(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT mode FROM sessions WHERE id = ?1", text_at(0), session_id);
}

Result<std::string> query_message_session_id(db::DbConnection& db, std::string_view message_id) {
  return db.query_row("SELECT session_id FROM messages WHERE id = ?1", text_at(0), message_id);
}

Result<std::string> query_turn_session_id(db::DbConnection& db, std::string_view turn_id) {
  return db.query_row("SELECT session_id FROM turns WHERE id = ?1", text_at(0), turn_id);
}

Result<std::string> query_running_turn_id(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT id FROM turns WHERE session_id = ?1 AND status = 'running'", text_at(0), session_id);
}

Result<std::string> query_next_assistant_text(db::DbConnection& db, std::string_view session_id, std::int64_t after_seq,
                                              const std::optional<std::string>& turn_id) {
  return db.query_row(
      "SELECT text FROM messages WHERE session_id = ?1 AND role = 'assistant' AND text IS NOT NULL AND seq > ?2 "
      "AND (?3 IS NULL OR turn_id = ?3) ORDER BY seq ASC LIMIT 1",
      text_at(0), session_id, after_seq, turn_id);
}

Result<TitleAndSource> query_session_title_and_source(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT title, title_source FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
                      [](const db::Row& r) { return TitleAndSource{r.text(0), r.text(1)}; }, session_id);
}

Result<TitleModel> query_session_title_model(db::DbConnection& db, std::string_view session_id) {
  return db.query_row(
      "SELECT title, title_source, provider_id, model_id FROM sessions WHERE id = ?1 AND deleted_at IS NULL",
      [](const db::Row& r) { return TitleModel{r.text(0), r.text(1), r.opt_text(2), r.opt_text(3)}; }, session_id);
}

Result<FirstUserMessage> query_first_user_message(db::DbConnection& db, std::string_view session_id) {
  return db.query_row(
      "SELECT seq, turn_id, text FROM messages WHERE session_id = ?1 AND role = 'user' AND text IS NOT NULL "
      "ORDER BY seq ASC LIMIT 1",
      [](const db::Row& r) { return FirstUserMessage{r.int64(0), r.opt_text(1), r.text(2)}; }, session_id);
}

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

Result<bool> query_turn_is_running(db::DbConnection& db, std::string_view turn_id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND status = 'running')", bool_at(0), turn_id);
}

Result<bool> query_anchor_message_valid(db::DbConnection& db, std::string_view session_id,
                                        std::string_view anchor_id) {
  return db.query_row(
      "SELECT EXISTS(SELECT 1 FROM messages anchor WHERE anchor.session_id = ?1 AND anchor.id = ?2 "
      "AND NOT EXISTS(SELECT 1 FROM messages m JOIN turns t ON t.id = m.turn_id "
      "WHERE m.session_id = ?1 AND t.status = 'running' AND m.seq <= anchor.seq))",
      bool_at(0), session_id, anchor_id);
}

Result<std::int64_t> query_session_count(db::DbConnection& db) {
  return db.query_row("SELECT COUNT(*) FROM sessions", int_at(0));
}

Result<std::int64_t> query_session_row_count(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT COUNT(*) FROM sessions WHERE id = ?1", int_at(0), session_id);
}

Result<std::int64_t> query_message_mid(db::DbConnection& db, std::string_view message_id, std::string_view session_id) {
  return db.query_row("SELECT mid FROM messages WHERE id = ?1 AND session_id = ?2", int_at(0), message_id, session_id);
}

Result<std::int64_t> query_session_created_at(db::DbConnection& db, std::string_view session_id) {
  return db.query_row("SELECT created_at FROM sessions WHERE id = ?1", int_at(0), session_id);
}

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

std::vector<nlohmann::json> session_list_views(const std::vector<records::SessionSummary>& sessions,
                                               const std::set<std::string>& hidden) {
  std::vector<nlohmann::json> out;
  for (const auto& summary : sessions)
    if (!hidden.contains(summary.id)) out.push_back(session_value(summary));
  return out;
}

bool is_extra_usage_member(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kCounts = {"inputTokens",      "outputTokens",    "cacheReadTokens",
                                                              "cacheWriteTokens", "reasoningTokens", "totalTokens"};
  return std::ranges::find(kCounts, name) == kCounts.end();
}

}  // namespace host::sessions
