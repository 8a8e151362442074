#pragma once
// Token usage of finished turns across every live session, for plug-ins such as cost
// dashboards: a time window, optional session and project filters, keyset pages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/plugin_session_views.hpp"

namespace host::plugin_usage {

using Json = nlohmann::json;

// Position after the last row of a page: its end time and its turn id.
struct TurnCursor {
  std::int64_t ended_at = 0;
  std::string turn_id;
};

std::string encode_turn_cursor(const TurnCursor& cursor);
// Only the canonical text that encode_turn_cursor writes reads back; anything else gives none.
std::optional<TurnCursor> decode_turn_cursor(std::string_view text);

// One of cacheReadTokens, cacheWriteTokens or reasoningTokens of a turn's usage document:
// the member when it is a whole number in the signed 64-bit range, else 0.
std::int64_t usage_token_count(const std::optional<std::string>& usage_json, std::string_view member);

records::PluginUsageTurn read_turn_row(const db::Row& row);

// {turns, nextCursor}; parameter failures are "INVALID_PARAMS: ..." texts.
Result<Json> list_turns(db::DbConnection& db, const Json& params);

}  // namespace host::plugin_usage
