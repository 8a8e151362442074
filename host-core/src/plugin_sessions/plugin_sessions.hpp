#pragma once
// Conversations that plug-ins bring in from other tools, kept as ordinary sessions and tied to
// the importing plug-in by an origin row; the plug-in reads and lists only its own.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "error/error.hpp"

namespace host::plugin_sessions {

using Json = nlohmann::json;

// The database connection and the data directory the requests work on.
struct DataArea {
  db::DbConnection& db;
  std::string data_dir;
};

// Failure texts: the code, a colon and a blank, then the message.
Error invalid(std::string_view message);
Error limit(std::string_view message);
Error conflict(std::string_view message);
Error not_found(std::string_view message);

// ---- shared helpers ----
Status check_payload_limits(const Json& params);
// The member's text, or the empty text when absent or not a string; trimmed and bounded.
Result<std::string> required_text(std::string_view text, std::string_view name, std::size_t maximum);
Result<std::optional<std::string>> optional_text(const std::optional<std::string>& text, std::string_view name,
                                                 std::size_t maximum);
struct Timestamp {
  std::string text;
  std::int64_t ms = 0;
};
Result<Timestamp> parse_timestamp(std::string_view text, std::string_view name);
Result<std::uint64_t> read_offset_cursor(const Json* cursor);
Result<std::optional<std::string>> read_source_label(const Json& params);
// The member as text when it is a JSON string, else the empty text.
std::string text_member(const Json& object, std::string_view name);

// ---- import ----
Result<std::optional<std::string>> find_imported_session(db::DbConnection& db, std::string_view plugin_id,
                                                         std::string_view source, std::string_view external_id);
Result<Json> insert_imported_session(DataArea& area, std::string_view plugin_id, const std::string& source,
                                     const std::optional<std::string>& source_label, const Json& session);
Result<Json> import_session(DataArea& area, std::string_view plugin_id, const Json& params);
// Up to 100 sessions: mode "skip" imports each on its own, mode "fail" all or none.
Result<Json> import_batch(DataArea& area, std::string_view plugin_id, const Json& params);

// ---- reading ----
Result<Json> list_sessions(DataArea& area, std::string_view plugin_id, const Json& params);
Result<Json> get_session(DataArea& area, std::string_view plugin_id, const Json& params);

}  // namespace host::plugin_sessions
