#pragma once
// Provenance of messages delivered by another session (the "sessionMessage" member): it is
// written only from the delivery a turn really claimed, and no rewrite may forge or alter it.
#include <optional>
#include <string>
#include <vector>

#include "core/error/error.hpp"
#include "core/records/messages.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::sessions {

// The message to store, its provenance set from the turn's delivery or removed; or a
// PERMISSION_DENIED refusal.
Result<records::UiMessage> verify_delivery_provenance(db::DbConnection& db, const std::string& session_id,
                                                      records::UiMessage message,
                                                      const std::optional<std::string>& turn_id);

// Refuses a new message list that adds a provenance or changes a delivered message.
Status guard_transcript_rewrite(StoreContext& ctx, const std::string& session_id,
                                const std::vector<records::UiMessage>& messages);

}  // namespace host::sessions
