#pragma once
// One-row reads of the session store. Each runs one cached statement and takes its first
// row; a statement without a row gives the no-rows failure, which callers read as absent.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/sessions.hpp"

namespace host::sessions {

// The failure of a statement that yielded no row.
bool is_no_rows(const Error& error);

struct TitleAndSource {
  std::string title;
  std::string source;
};
struct TitleModel {
  std::string title;
  std::string source;
  std::optional<std::string> providerId;
  std::optional<std::string> modelId;
};
struct FirstUserMessage {
  std::int64_t seq = 0;
  std::optional<std::string> turnId;
  std::string text;
};

Result<std::optional<std::string>> query_turn_usage_json(db::DbConnection& db, std::string_view turn_id);
Result<std::string> query_session_mode(db::DbConnection& db, std::string_view session_id);
Result<std::string> query_message_session_id(db::DbConnection& db, std::string_view message_id);
Result<std::string> query_turn_session_id(db::DbConnection& db, std::string_view turn_id);
Result<std::string> query_running_turn_id(db::DbConnection& db, std::string_view session_id);
Result<std::string> query_next_assistant_text(db::DbConnection& db, std::string_view session_id, std::int64_t after_seq,
                                              const std::optional<std::string>& turn_id);
Result<TitleAndSource> query_session_title_and_source(db::DbConnection& db, std::string_view session_id);
Result<TitleModel> query_session_title_model(db::DbConnection& db, std::string_view session_id);
Result<FirstUserMessage> query_first_user_message(db::DbConnection& db, std::string_view session_id);
Result<bool> query_session_exists(db::DbConnection& db, std::string_view session_id);
// Every session's id, deleted ones too.
Result<std::vector<std::string>> query_all_session_ids(db::DbConnection& db);
Result<bool> query_live_session_exists(db::DbConnection& db, std::string_view session_id);
Result<bool> query_turn_is_running(db::DbConnection& db, std::string_view turn_id);
// Whether the message is in the session and no message of a running turn stands at or before it.
Result<bool> query_anchor_message_valid(db::DbConnection& db, std::string_view session_id,
                                        std::string_view anchor_id);
Result<std::int64_t> query_session_count(db::DbConnection& db);
Result<std::int64_t> query_session_row_count(db::DbConnection& db, std::string_view session_id);
Result<std::int64_t> query_message_mid(db::DbConnection& db, std::string_view message_id, std::string_view session_id);
Result<std::int64_t> query_session_created_at(db::DbConnection& db, std::string_view session_id);
Result<std::int64_t> query_next_revision_index(db::DbConnection& db, std::string_view session_id,
                                               std::string_view root_user_id);
Result<std::int64_t> query_revision_count(db::DbConnection& db, std::string_view session_id,
                                          std::string_view root_user_id);

// The summaries as the shell lists them, leaving out the given ids.
std::vector<nlohmann::json> session_list_views(const std::vector<records::SessionSummary>& sessions,
                                               const std::set<std::string>& hidden);

// True for a usage member beyond the six token counts.
bool is_extra_usage_member(std::string_view name);

}  // namespace host::sessions
