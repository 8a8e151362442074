#pragma once
// Session search: a page of sessions whose messages, title or project contain a text, and a
// window of one session's messages around a found message.
// Read-only over messages, messages_fts, sessions and projects; it runs on a read-pool
// connection without the HostState lock and never writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/search.hpp"
#include "core/records/sessions.hpp"
#include "core/records/transcript.hpp"

namespace host::session_search {

inline constexpr std::size_t kMaxQueryChars = 500;
inline constexpr std::int64_t kDefaultLimit = 30;
inline constexpr std::int64_t kMaxLimit = 500;
inline constexpr std::size_t kContextContentChars = 65536;

using records::ContextMessage;
using records::MessageMatch;
using records::SearchContext;
using records::SessionMatch;
using records::SessionSearchPage;

enum class Direction { around, before, after };
std::optional<Direction> parse_direction(std::string_view text);

// Registers kiv_search_contains(text, needle) on the connection (replacing an earlier one).
Status register_search_function(db::DbConnection& db);

Result<SessionSearchPage> search_sessions(db::DbConnection& db, std::string_view query, std::int64_t offset,
                                          std::int64_t limit);
// Nothing when the message is not in that live session's rows or transcript.
Result<std::optional<SearchContext>> search_context(db::DbConnection& db, const std::string& data_dir,
                                                    const std::string& session_id, const std::string& message_id,
                                                    Direction direction, std::string_view query);

std::vector<ContextMessage> context_message_view(const std::vector<records::MessageRecord>& entries,
                                                 std::string_view message_id, std::string_view query,
                                                 Direction direction);

nlohmann::json serialize_search_page(const SessionSearchPage& page);
nlohmann::json serialize_search_context(const SearchContext& context);

}  // namespace host::session_search
