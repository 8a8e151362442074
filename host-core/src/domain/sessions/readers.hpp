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

struct TitleModel {
  std::string title;
  std::string source;
  std::optional<std::string> providerId;
  std::optional<std::string> modelId;
};

Result<std::string> query_running_turn_id(db::DbConnection& db, std::string_view session_id);
Result<TitleModel> query_session_title_model(db::DbConnection& db, std::string_view session_id);
Result<bool> query_session_exists(db::DbConnection& db, std::string_view session_id);
// Every session's id, deleted ones too.
Result<std::vector<std::string>> query_all_session_ids(db::DbConnection& db);
Result<bool> query_live_session_exists(db::DbConnection& db, std::string_view session_id);
// Whether the message is in the session and no message of a running turn stands at or before it.
Result<bool> query_anchor_message_valid(db::DbConnection& db, std::string_view session_id,
                                        std::string_view anchor_id);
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
