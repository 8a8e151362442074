#pragma once
// Side chats: sessions bound to an owner session at one of its messages, with a label number,
// an expiry that activity pushes forward, and their cleanup and closing.
// It owns the side_chats rows (and reads artifacts); every call takes the read-write
// connection, so callers hold the HostState lock. A side chat is never its own owner.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/side_chats.hpp"

namespace host::side_chats {

using records::SideChatRecord;

inline constexpr std::int64_t kMinTtlMs = 60'000;
inline constexpr std::int64_t kMaxTtlMs = 86'400'000;
inline constexpr std::int64_t kDefaultTtlMs = 3'600'000;

// A given TTL held between one minute and one day; none gives one hour.
std::int64_t effective_ttl(std::optional<std::int64_t> ttl_ms);

SideChatRecord read_side_chat_row(const db::Row& row);
nlohmann::json serialize_side_chat(const SideChatRecord& record);

Result<std::optional<SideChatRecord>> get_side_chat(db::DbConnection& db, const std::string& id);
Result<std::vector<SideChatRecord>> list_owner_side_chats(db::DbConnection& db, const std::string& owner,
                                                          bool include_closed);
Result<std::vector<SideChatRecord>> list_open_side_chats(db::DbConnection& db);
Result<std::vector<std::string>> list_side_chat_ids(db::DbConnection& db);
Result<std::vector<std::string>> list_expired_side_chats(db::DbConnection& db, const std::string& owner);

// One transaction; the ordinal is one above the owner's highest (closed ones count).
Result<SideChatRecord> create_side_chat(db::DbConnection& db, const std::string& id, const std::string& owner,
                                        const std::string& anchor, const std::optional<std::string>& title,
                                        std::int64_t expires_at);

// The guarded changes: each returns the record when its guard let the row change.
Result<std::optional<SideChatRecord>> touch_side_chat(db::DbConnection& db, const std::string& id,
                                                      std::int64_t expires_at);
Result<std::optional<SideChatRecord>> mark_prompt_injected(db::DbConnection& db, const std::string& id);
Result<std::optional<SideChatRecord>> expire_side_chat(db::DbConnection& db, const std::string& id);
// These return the row as it now reads, changed or not.
Result<std::optional<SideChatRecord>> mark_side_chat_unavailable(db::DbConnection& db, const std::string& id);
Status mark_cleanup_started(db::DbConnection& db, const std::string& id);
Result<std::optional<SideChatRecord>> mark_cleanup_failed(db::DbConnection& db, const std::string& id,
                                                          const std::string& code);
Result<std::optional<SideChatRecord>> close_side_chat(db::DbConnection& db, const std::string& id,
                                                      const std::string& reason);

// Expires the started side chats whose expiry passed, then resets every cleanup in progress.
Result<std::vector<SideChatRecord>> expire_due_side_chats(db::DbConnection& db);

// Copies the side chat's artifact rows into the owner; the later time wins on a shared path.
Status merge_artifacts_into_owner(db::DbConnection& db, const std::string& side_chat_id, const std::string& owner_id);

}  // namespace host::side_chats
