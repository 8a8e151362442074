#pragma once
// Importing a session recorded elsewhere: its transcript, its row and its message index.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/records/messages.hpp"
#include "core/records/sessions.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {

// Where an imported session came from, read from its id ("import-<name>-…").
std::optional<std::string> import_source(std::string_view session_id);

// True when the session was created; false when a row with its id exists (deleted too).
Result<bool> import_external_session(StoreContext& ctx, const records::SessionSummary& summary,
                                     std::vector<records::UiMessage> messages);

struct ImportContext {
  db::DbConnection& db;
  const records::SessionSummary& summary;
  std::string mode;
  std::optional<std::string> vode_mode;
  const RecordsAndTexts& converted;
};
Status insert_imported_session(const ImportContext& ctx);

}  // namespace host::sessions
