#pragma once
// Edit and regenerate: a session cut back to a message, its running turn aborted and the
// cut-off branch kept as a revision of the user message it began with.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/revisions.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::sessions {

using records::RevisionResult;
using records::RevisionRootSummary;

// abortedTurnId and revision are written as null when absent.
nlohmann::json serialize_revision_result(const RevisionResult& result);

// Cuts at the message `from_message_id` (trimmed; blank counts as absent) or at position
// `truncate_before`. Failures are coded texts ("NOT_FOUND: …", "INVALID_PARAMS: …",
// "PERMISSION_DENIED: …") or the failing step's own.
Result<RevisionResult> truncate_from_message(StoreContext& ctx, const std::string& session_id,
                                             const std::optional<std::string>& from_message_id,
                                             std::optional<std::int64_t> truncate_before);

}  // namespace host::sessions
