#pragma once
// Message revisions: every continuation of an edited or regenerated user message (its
// root) is kept as a numbered revision, one row in message_revisions plus its payload in
// the session's revisions file; one of them is the live branch of the transcript.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/messages.hpp"
#include "core/records/revisions.hpp"
#include "core/records/transcript.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::sessions {

using records::RevisionInfo;
nlohmann::json serialize_revision_info(const RevisionInfo& info);

using records::RevisionState;
nlohmann::json serialize_revision_state(const RevisionState& state);

// Stores the messages as a new revision numbered one above the root's highest.
Result<RevisionInfo> save_revision(StoreContext& ctx, const std::string& session_id, const std::string& root_user_id,
                                   const std::vector<records::UiMessage>& messages, bool make_active);

// Ordered by revision number.
Result<std::vector<RevisionInfo>> list_revisions(db::DbConnection& db, std::string_view session_id,
                                                 std::string_view root_user_id);

// Stored roots that neither the excluded ids nor the messages name (by id, or by
// revisionRootId on a user message).
Result<std::vector<std::string>> list_revision_roots(db::DbConnection& db, std::string_view session_id,
                                                     const std::vector<records::UiMessage>& messages,
                                                     const std::vector<std::string>& excluded);

// The newest transcript record of that id, read backwards in windows of 64.
Result<std::optional<records::MessageRecord>> find_transcript_message(StoreContext& ctx, const std::string& session_id,
                                                                      std::string_view message_id);

// Replaces the session's whole message list: orphaned roots archived first, then the
// transcript (kept compactions only), then the index rows in one transaction.
Status reindex_session_messages(StoreContext& ctx, const std::string& session_id,
                                const std::vector<records::UiMessage>& messages,
                                const std::vector<std::string>& excluded_roots);

// Appends a new payload for an existing revision and sets its message count.
Result<RevisionInfo> update_revision_message_count(StoreContext& ctx, const std::string& session_id,
                                                   const std::string& root_user_id, std::int64_t revision_index,
                                                   const std::vector<records::UiMessage>& messages);

// Marks the transcript's current branch as the payload of that revision (created active
// when it has no row).
Result<RevisionInfo> record_live_revision(StoreContext& ctx, const std::string& session_id,
                                          const std::string& root_user_id, std::int64_t revision_index,
                                          std::int64_t message_count);

// Records the live branch of the last revised user message; none when there is none.
Result<std::optional<RevisionState>> reconcile_revisions(StoreContext& ctx, const std::string& session_id);

// Makes that revision the live branch and gives the session's new message list.
Result<std::vector<records::UiMessage>> activate_revision(StoreContext& ctx, const std::string& session_id,
                                                          const std::string& root_user_id,
                                                          std::int64_t revision_index,
                                                          const std::vector<records::UiMessage>& prefix);

// Archives the live branches (taken from the old list) of roots the new list drops.
Status archive_detached_revision_roots(StoreContext& ctx, const std::string& session_id,
                                       const std::vector<records::UiMessage>& old_list,
                                       const std::vector<records::UiMessage>& new_list,
                                       const std::vector<std::string>& excluded);

// Position of the root's message: its id, else the first user message naming it as root.
std::optional<std::size_t> find_root_message(const std::vector<records::UiMessage>& messages,
                                             std::string_view root_user_id);

// Stores the branch from the root's message to the end as the root's current revision
// (refreshed when one is picked, else a new active one). The branch start, or none when
// the root is not in the list.
Result<std::optional<std::size_t>> store_branch_revision(StoreContext& ctx, const std::string& session_id,
                                                         const std::string& root_user_id,
                                                         const std::vector<records::UiMessage>& messages);

Result<std::int64_t> count_revisions(db::DbConnection& db, std::string_view session_id, std::string_view root_user_id);

// The compactions whose anchors both lie in the records, the first kept at or before the through.
std::vector<records::CompactionRecord> keep_compactions(const std::vector<records::CompactionRecord>& compactions,
                                                        const std::vector<records::MessageRecord>& records);

}  // namespace host::sessions
