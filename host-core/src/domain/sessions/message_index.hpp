#pragma once
// The messages index: one row per transcript message, numbered per session, kept in step
// with the transcript when messages arrive (appends are safe to repeat).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/messages.hpp"
#include "core/records/transcript.hpp"

namespace host::sessions {

// What the session store works on: the one connection and the data directory's files.
struct StoreContext {
  db::DbConnection& db;
  std::string data_dir;
  fs::Filesystem& fs = fs::real();
};

// The session id, ":" and the message id: the stored id of a message whose own id is taken.
std::string scoped_message_id(std::string_view session_id, std::string_view message_id);

Status insert_message(db::DbConnection& db, std::string_view session_id, std::int64_t seq,
                      const std::optional<std::string>& turn_id, const records::MessageRecord& record,
                      const std::optional<db::TextRef>& text);

// The index half of a new message: the next sequence number and its row, in one transaction.
Status index_new_message(StoreContext& ctx, const std::string& session_id, const records::MessageRecord& record,
                         const std::optional<db::TextRef>& text, const std::optional<std::string>& turn_id);

// A message new to the session: transcript line first, then last_seq and the row in one transaction.
Status next_message_seq(StoreContext& ctx, const std::string& session_id, std::string_view created_at,
                        const records::MessageRecord& record, const std::optional<db::TextRef>& text,
                        const std::optional<std::string>& turn_id);

Result<std::optional<std::string>> get_message_session_id(db::DbConnection& db, std::string_view message_id);
Result<bool> message_is_indexed(db::DbConnection& db, std::string_view session_id, std::string_view message_id);
Result<std::map<std::string, std::string>> list_message_turn_ids(db::DbConnection& db, std::string_view session_id,
                                                                 const std::vector<records::UiMessage>& messages);

// Whether the message is still the assistant reply being streamed.
Result<bool> get_message_role_streaming(StoreContext& ctx, const std::string& session_id,
                                        std::string_view message_id);

Status append_message(StoreContext& ctx, const std::string& session_id, records::UiMessage message,
                      std::optional<std::string> turn_id);
Status append_compaction_record(StoreContext& ctx, const std::string& session_id,
                                const records::CompactionRecord& record);

// The session's creation time as time text; "session not found: <id>" without a row.
Result<std::string> session_created_at(db::DbConnection& db, std::string_view session_id);

}  // namespace host::sessions
