#pragma once
// One session object of an import checked and turned into what is stored.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/plugin_sessions/plugin_sessions.hpp"
#include "core/records/imports.hpp"
#include "core/records/messages.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::plugin_sessions {

struct PreparedImportSession {
  std::string session_id;
  std::string title;
  std::string external_id;
  std::optional<std::int64_t> project_id;
  std::string created_at_text;
  std::int64_t created_at_ms = 0;
  std::int64_t updated_at_ms = 0;
  sessions::RecordsAndTexts messages;
  std::string origin_json;
};

// What the checks of one session carry from message to message.
struct MessageState {
  std::optional<std::int64_t> previous_ms;
  std::map<std::string, std::string> call_ids;  // the plug-in's tool call id -> the host's
};

Result<Json> sanitize_json_field(const Json& value, std::string_view name);
Result<records::UiMessage> validate_messages(const records::PluginMessageInput& in, MessageState& state);
Result<PreparedImportSession> validate_session(DataArea& area, const Json& session, std::string session_id);

// The rows of every prepared session (files already written), in one transaction.
Status insert_prepared_sessions(db::DbConnection& db, std::string_view plugin_id, const std::string& source,
                                const std::optional<std::string>& source_label,
                                const std::vector<PreparedImportSession>& prepared);

}  // namespace host::plugin_sessions
