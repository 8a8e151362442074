#pragma once
// Conversations that plug-ins bring in from other tools, kept as ordinary sessions and tied to
// the importing plug-in by an origin row; the plug-in reads and lists only its own.
// It writes sessions and session_import_origins on the read-write connection, so callers hold
// the HostState lock. It never lets a plug-in reach a session another origin owns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/plugin_session_answers.hpp"
#include "core/records/transcript.hpp"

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

// ---- request members: bounds, texts, times, pages ----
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
// A page size: a JSON integer without sign or fraction in 1..maximum, the fallback when absent.
Result<std::int64_t> read_page_limit(const Json& params, std::string_view name, std::int64_t fallback,
                                     std::int64_t maximum);
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
// The member as text when it is a JSON string, else the empty text.
std::string text_member(const Json& object, std::string_view name);

// ---- import ----
Result<std::optional<std::string>> find_imported_session(db::DbConnection& db, std::string_view plugin_id,
                                                         std::string_view source, std::string_view external_id);
Result<records::PluginImportAnswer> insert_imported_session(DataArea& area, std::string_view plugin_id,
                                                            const std::string& source,
                                                            const std::optional<std::string>& source_label,
                                                            const Json& session);
Result<Json> import_session(DataArea& area, std::string_view plugin_id, const Json& params);
// Ties an already stored session to the plug-in's key for it, moving the key when it pointed at
// another session (the agent import re-runs over the same conversations).
Status upsert_import_origin(db::DbConnection& db, const std::string& plugin_id, const std::string& source,
                            const std::string& external_id, const std::string& session_id,
                            const std::string& source_label, const std::string& origin_json,
                            std::int64_t created_at);
// Up to 100 sessions: mode "skip" imports each on its own, mode "fail" all or none.
Result<Json> import_batch(DataArea& area, std::string_view plugin_id, const Json& params);

// ---- reading ----
// One of the plug-in's live imported sessions.
struct ImportedSessionRow {
  std::string title;
  std::string source;
  std::string externalId;
  std::int64_t lastSeq = 0;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::optional<std::int64_t> projectId;
  std::optional<std::string> originJson;
};
Result<std::optional<ImportedSessionRow>> load_imported_session(db::DbConnection& db, std::string_view plugin_id,
                                                                std::string_view session_id);
Result<Json> list_sessions(DataArea& area, std::string_view plugin_id, const Json& params);
Result<Json> get_session(DataArea& area, std::string_view plugin_id, const Json& params);
// The messages of the session's transcript, a page at a time, oldest or newest first.
Result<Json> list_messages(DataArea& area, std::string_view plugin_id, const Json& params);
// A transcript message as plug-ins see it, its text cut to `content_limit` characters.
Json message_to_plugin_json(records::MessageRecord record, std::uint64_t content_limit);

// ---- management ----
// Whether the plug-in imported the session, trashed or not.
Result<bool> query_is_imported_session(db::DbConnection& db, std::string_view plugin_id,
                                       std::string_view session_id);
Result<Json> rename_session(DataArea& area, std::string_view plugin_id, const Json& params);
// The first exchange of a session that still has its default title, for a title generator.
Result<Json> auto_title_context(DataArea& area, std::string_view plugin_id, const Json& params);
// Stores a generated title while the title is still the one handed out and still the default.
Result<Json> set_auto_title(DataArea& area, std::string_view plugin_id, const Json& params);
// Mode "trash" sets the trash time; "purge" removes the session with its rows and files.
Result<Json> delete_session(DataArea& area, std::string_view plugin_id, const Json& params);

}  // namespace host::plugin_sessions
