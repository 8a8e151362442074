#pragma once
// The session.collaboration.* requests: one agent session, acting through a plug-in, sends a
// message or a task to another, spawns worker sessions, and reads, cancels or fails
// deliveries, within the inbox, hop-chain, worker and permission limits. The dispatcher
// calls it while it holds the HostState lock.
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "error/error.hpp"
#include "records/collaboration.hpp"

namespace host::session_collaboration {

inline constexpr std::int64_t kInboxLimit = 8;
inline constexpr std::int64_t kHopBudget = 8;
inline constexpr std::int64_t kCoordinatorWorkers = 4;
inline constexpr std::int64_t kPluginWorkers = 16;
inline constexpr std::size_t kWorkerTitleChars = 80;

Result<nlohmann::json> handle_collaboration_request(db::DbConnection& db, const std::string& method,
                                                    const nlohmann::json& params);

// Stores a queued message from the params' sender to `target`, inside the caller's transaction;
// an identical earlier message under the same key is answered instead.
Result<records::CollaborationMessage> create_message(db::DbConnection& db, const nlohmann::json& params,
                                                     const std::string& target, const std::string& kind);

// The hop budget of a message the source sends now.
Result<std::int64_t> next_remaining_hops(db::DbConnection& db, const std::string& source,
                                         const std::optional<std::string>& source_turn_id);

}  // namespace host::session_collaboration
