#pragma once
// Turn boundaries of a session message: the turn that delivers it claims it in the same
// transaction that records the turn, and the turn's end settles it and queues a completion
// receipt into the sender's inbox. Callers hold the HostState lock.
#include <optional>
#include <string>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/collaboration.hpp"

namespace host::session_collaboration {

// The new running turn's id.
Result<std::string> claim_message_for_turn(db::DbConnection& db, const std::string& session_id,
                                           const std::string& message_id, const std::optional<std::string>& provider_id,
                                           const std::optional<std::string>& model_id);

}  // namespace host::session_collaboration

namespace host::session_collaboration::settlement {

inline constexpr std::size_t kResultChars = 12000;

// None when the turn delivered no message, has not ended, or no receipt applies.
Result<std::optional<records::CollaborationMessage>> settle_turn_message(db::DbConnection& db,
                                                                         const std::string& turn_id);
// Inside the caller's transaction; the stored receipt when one exists already.
Result<std::optional<records::CollaborationMessage>> queue_completion_receipt(
    db::DbConnection& db, const records::CollaborationMessage& message);
// At start-up: running messages, and queued ones whose queued turn is gone, end "interrupted".
Status interrupt_after_restart(db::DbConnection& db);

}  // namespace host::session_collaboration::settlement
