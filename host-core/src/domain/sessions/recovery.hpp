#pragma once
// Bringing sessions back after a crash: rows re-created from transcripts whose row was
// lost, and replies left in in-flight checkpoints finished exactly once.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/messages.hpp"
#include "core/records/transcript.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::sessions {

inline constexpr std::size_t kRecoveredTitleChars = 48;

// The first user message's text, white space collapsed, cut to 48 characters; or
// "Recovered session".
std::string recovered_title(const std::vector<records::MessageRecord>& messages);

Status insert_recovered_session(db::DbConnection& db, const std::string& session_id, const std::string& title,
                                std::int64_t message_count, std::int64_t created_at, std::int64_t updated_at);

// True when the rows were re-created; false when the row exists or there is no transcript.
Result<bool> recreate_session_from_transcript(StoreContext& ctx, const std::string& session_id);

// Re-creates every session that has a transcript but no row; gives how many.
Result<std::int64_t> restore_orphaned_session(StoreContext& ctx);

// Indexes the last transcript message of each of these sessions, when live, that the index
// lacks: the host stopped between writing its line and committing its row. Gives how many.
Result<std::int64_t> index_unindexed_tails(StoreContext& ctx, const std::vector<std::string>& session_ids);

// Whether the transcript's record of that id is an assistant reply still marked streaming.
Result<bool> transcript_message_is_streaming(StoreContext& ctx, const std::string& session_id,
                                             std::string_view message_id);

// Turns the session's checkpoint into a finished message ("complete" when its turn
// completed, else "aborted"). Without `force` a completed turn's checkpoint is left alone.
// The checkpoint is removed only after the message was written, or when the session row
// is truly gone, or when the message was already finished by other means.
Result<std::optional<records::UiMessage>> finish_inflight_reply(StoreContext& ctx, const std::string& session_id,
                                                                bool force);

using RecoveredReplies = std::vector<std::pair<std::string, records::UiMessage>>;
// Finishes every checkpoint; a failing one is logged and skipped.
Result<RecoveredReplies> recover_inflight_reply(StoreContext& ctx, bool force);

// Records that the host stopped with every transcript line indexed, as the state of the
// sessions folder at that moment. Called last at an orderly stop; a crash leaves no mark.
Status mark_clean_stop(StoreContext& ctx);

// Removes the mark; true only when it was there, whole, and the sessions folder has had no
// file added, replaced or removed since. Any doubt (no mark, a damaged one, a failed
// removal) gives false.
bool take_clean_stop_mark(StoreContext& ctx);

// The start-up sweeps (orphaned rows, unindexed last messages, in-flight replies): failures
// are logged as warnings, never fatal. After a clean stop the two transcript sweeps have
// nothing to find and are skipped; the in-flight sweep always runs.
void run_startup_recovery(StoreContext& ctx);

}  // namespace host::sessions
