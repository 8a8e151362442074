#pragma once
// One message between sessions as seen from one of its two sides.
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/records/collaboration.hpp"

namespace host::sessions {

// {createdAt, direction, kind, messageId, peer {available, sessionId, title}, preview, status};
// the preview is the first 240 characters of the content.
nlohmann::json build_exchange_view(const records::CollaborationMessage& message, const std::string& viewed_session_id,
                                   const std::set<std::string>& live_ids);

}  // namespace host::sessions
