#pragma once
// Messages the shell sends again from its outbox: a delegation's final result replacing its
// running snapshot, and a replay that finds the transcript ahead of the index.
#include <string>

#include "core/error/error.hpp"
#include "core/records/transcript.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::sessions {

// Replaces a stored "Task" snapshot that is still running by the replayed final result.
Status check_delegation_snapshot(StoreContext& ctx, const std::string& session_id, const records::MessageRecord& record);

// True when the transcript held the message: its line is replaced and the index rebuilt.
Result<bool> reconcile_replayed_message(StoreContext& ctx, const std::string& session_id,
                                        const records::MessageRecord& record);

}  // namespace host::sessions
